/*
 * Persists the two result commands as JSON in a root-only folder and reads them back through a
 * chain of checks. Loading goes from the folder's presence to its security, then to the file's
 * bytes, the decoding and the validation of each command; the first failure ends it. Saving
 * creates the folder, resets its protection and only then writes the file, so a folder that
 * loading refused can pass after the next save. Nothing is cached between calls: a save and a
 * later load meet only on disk.
 */
#include "internal/scheduler/commands_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "internal/appdata/files.h"
#include "internal/appdata/paths.h"
#include "internal/base/json.h"
#include "internal/base/native_file.h"
#include "internal/config/codec.h"
#include "internal/platform/core/win32.h"

namespace kv::scheduler {
namespace {

// The extended attributes in which Linux keeps a folder's POSIX ACLs.
constexpr const char* kAclXattrs[] = {"system.posix_acl_access", "system.posix_acl_default"};

// Takes errno from a failed xattr call. ENODATA means the attribute is not set, the other two that
// the file system does not offer it; both count as having no ACL.
bool NoAclSupport(int err) { return err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP; }

// Gives the open folder `fd` the protected security: no ACL, owner and group root,
// mode 0700. The ACLs go first, since removing an access ACL leaves its mask in the
// group bits, which the mode then overwrites.
Result<> ProtectFolder(int fd) {
  for (const char* name : kAclXattrs) {
    if (::fremovexattr(fd, name) != 0 && !NoAclSupport(errno)) {
      return platform::ErrorFromErrno(errno);
    }
  }
  if (::fchown(fd, kCommandDirectoryOwner, 0) != 0) return platform::ErrorFromErrno(errno);
  // Replaces all the permission bits, special ones included: 02755 becomes 0700, which the exact
  // comparison in ValidateCommandDirectorySecurity needs.
  if (::fchmod(fd, kCommandDirectoryMode) != 0) return platform::ErrorFromErrno(errno);
  return {};
}

}  // namespace

Commands DefaultCommands() { return config::Defaults().Commands; }

std::string CommandsDir(const std::string& data_dir) {
  return appdata::JoinPath(data_dir, kCommandsFolderName);
}

std::string CommandsPath(const std::string& data_dir) {
  return appdata::JoinPath(CommandsDir(data_dir), kCommandsFileName);
}

Result<FolderSecurity> ReadFolderSecurity(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return platform::ErrorFromErrno(errno, "GetNamedSecurityInfoW " + path);
  }
  FolderSecurity security;
  security.folder = S_ISDIR(st.st_mode);
  security.owner = st.st_uid;
  security.mode = st.st_mode & 07777;
  for (const char* name : kAclXattrs) {
    // A null buffer of size 0 asks only for the attribute's length, so an ACL is detected without
    // being read.
    if (::lgetxattr(path.c_str(), name, nullptr, 0) >= 0) {
      security.extended_acl = true;
    } else if (!NoAclSupport(errno)) {
      return platform::ErrorFromErrno(errno, "GetNamedSecurityInfoW " + path);
    }
  }
  return security;
}

Result<> ValidateCommandDirectorySecurity(const FolderSecurity& security) {
  const bool owner_ok = security.owner == kCommandDirectoryOwner;
  const bool dacl_ok =
      security.folder && security.mode == kCommandDirectoryMode && !security.extended_acl;
  // The mode must match exactly, not just be tight enough: 0500 is refused as well as 0740.
  if (!owner_ok || !dacl_ok) return ErrCommandDirectorySecurity;
  return {};
}

std::string EncodeCommands(const Commands& commands) {
  OrderedJson array = OrderedJson::array();
  for (const config::Command& c : commands) array.push_back(config::ToJson(c));
  return JsonIndentNoNewline(array);
}

Result<Commands> DecodeCommands(std::string_view text) {
  KV_ASSIGN_OR_RETURN(JsonValue json, ParseJson(text));
  // Starting from the defaults lets keys that an element omits keep their default:
  // [{"condition":"failure"}] gives slot 1 a time-out of 60, while slot 2 is cleared below.
  Commands commands = DefaultCommands();
  if (json.is_null()) return commands;
  if (!json.is_array()) return Error("json: expected an array");
  const auto& items = json.items();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i >= items.size()) {
      commands[i] =
          config::Command{.Condition = "", .Executable = "", .Arguments = "", .TimeoutSeconds = 0};
      continue;
    }
    if (auto r = config::FromJson(items[i], commands[i]); !r) {
      // The index counts from zero, so an error in slot 2 begins with "1".
      return r.error().Wrap(std::to_string(i));
    }
  }
  return commands;
}

Result<Commands> LoadCommands(const std::string& data_dir) {
  const std::string dir = CommandsDir(data_dir);
  struct stat st;
  // lstat sees a dangling link as present, so it goes on to the security check and fails there;
  // stat would report ENOENT and yield the defaults.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return DefaultCommands();
    return platform::ErrorFromErrno(errno, "stat " + dir);
  }
  KV_ASSIGN_OR_RETURN(FolderSecurity security, ReadFolderSecurity(dir));
  // Must come before the file is read, so that no command is taken from a folder others could have
  // changed.
  KV_TRY(ValidateCommandDirectorySecurity(security));

  auto bytes = ReadWholeFile(CommandsPath(data_dir));
  if (!bytes) {
    if (IsNotFound(bytes.error())) return DefaultCommands();
    return bytes.error();
  }
  const std::string text(bytes->begin(), bytes->end());
  KV_ASSIGN_OR_RETURN(Commands commands, DecodeCommands(text));
  for (const config::Command& c : commands) KV_TRY(c.Validate(false));
  return commands;
}

Result<> ApplyProtectedCommands(const std::string& data_dir, config::Settings& settings) {
  KV_ASSIGN_OR_RETURN(settings.Commands, LoadCommands(data_dir));
  return {};
}

Result<> SaveCommands(const std::string& data_dir, const Commands& commands) {
  return SaveCommands(data_dir, commands, platform::LocalFileSystem());
}

Result<> SaveCommands(const std::string& data_dir, const Commands& commands,
                      platform::FileSystem& fs) {
  const std::string dir = CommandsDir(data_dir);
  KV_TRY(MakeDirs(dir, kCommandDirectoryMode));
  {
    // Through a descriptor of the folder itself, so that a link put in its place
    // is refused rather than followed.
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return platform::ErrorFromErrno(errno).Wrap(kProtectCommandsContext);
    KV_TRY_CTX(ProtectFolder(fd.get()), kProtectCommandsContext);
  }
  const std::string text = EncodeCommands(commands);
  // Only this write goes through `fs`; the folder steps above call the system directly, so a fault
  // injected into `fs` cannot reach them.
  return appdata::AtomicWrite(CommandsPath(data_dir), AsBytes(text), kCommandsFileMode, fs);
}

bool CommandsChanged(const Commands& sent, const Commands& stored) { return sent != stored; }

Result<> CheckCommandChange(bool privileged, const Commands& sent, const Commands& stored) {
  // An unprivileged client may send the commands back unchanged, for instance along with other
  // settings.
  if (!privileged && CommandsChanged(sent, stored)) return ErrCommandChangeNotPrivileged;
  return {};
}

}  // namespace kv::scheduler
