// The Linux stand-in for WNetAddConnection2W and WNetCancelConnection2W: each
// connected share is a mount (kernel CIFS, else the FUSE client smbnetfs) whose
// mount point is registered for NativePath.

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/crypto.h"
#include "internal/base/native_file.h"
#include "internal/base/random.h"
#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/smb/net_connection.h"
#include "internal/platform/smb/shared_file.h"

namespace kv::platform {
namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

// The text of a NUL-terminated UTF-16 string; empty for null.
std::string Text(const char16_t* s) {
  if (s == nullptr) return {};
  return FromUtf16(std::u16string_view(s));
}

struct ShareName {
  std::string host;
  std::string share;
};

// "\\host\share" ("/" counting as "\"), or nothing when the text is not of that form.
std::optional<ShareName> ParseShareRoot(std::string_view root) {
  if (root.size() < 2 || !IsSep(root[0]) || !IsSep(root[1])) return std::nullopt;
  std::string_view rest = root.substr(2);
  std::size_t sep = rest.find_first_of("\\/");
  if (sep == std::string_view::npos) return std::nullopt;
  ShareName name{std::string(rest.substr(0, sep)), std::string(rest.substr(sep + 1))};
  if (name.host.empty() || name.share.empty() ||
      name.share.find_first_of("\\/") != std::string::npos) {
    return std::nullopt;
  }
  return name;
}

// "\\host" alone, or nothing.
std::optional<std::string> ParseServer(std::string_view name) {
  if (name.size() < 3 || !IsSep(name[0]) || !IsSep(name[1])) return std::nullopt;
  std::string_view host = name.substr(2);
  if (host.find_first_of("\\/") != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

// Runs `argv[0]` (looked up in a fixed PATH) with `argv` and `env`, its standard
// streams on /dev/null, and waits for it. Returns its exit status, or -1 when it
// could not be started or died of a signal.
int RunHelper(const std::vector<std::string>& argv, std::vector<std::string> env) {
  env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd = 0; fd <= 2; ++fd) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // posix_spawnp searches the PATH of this process; search the fixed one instead.
  std::string program;
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string candidate = std::string(dir) + "/" + argv[0];
    if (access(candidate.c_str(), X_OK) == 0) {
      program = candidate;
      break;
    }
  }
  int status = -1;
  pid_t pid = -1;
  if (!program.empty() &&
      posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), envp.data()) == 0) {
    int ws = 0;
    while (waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(ws)) status = WEXITSTATUS(ws);
  }
  posix_spawn_file_actions_destroy(&actions);
  for (auto& e : env) Wipe(e);
  return status;
}

// The numeric address of `host`, or nothing when it does not resolve.
std::optional<std::string> ResolveHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return std::nullopt;
  char buf[NI_MAXHOST];
  std::optional<std::string> out;
  if (getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) ==
      0) {
    out = buf;
  }
  freeaddrinfo(res);
  return out;
}

// The Windows result of a failed SMB access that set `err`.
std::uint32_t MapSmbErrno(int err) {
  switch (err) {
    case EACCES:
    case EPERM:
    case EKEYREJECTED:
      return ERROR_LOGON_FAILURE;
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
      return ERROR_BAD_NET_NAME;
    case EIO:
    case ECONNREFUSED:
    case ECONNRESET:
    case EHOSTUNREACH:
    case EHOSTDOWN:
    case ENETUNREACH:
    case ETIMEDOUT:
      return ERROR_BAD_NETPATH;
    default:
      return ERROR_UNEXP_NET_ERR;
  }
}

// Writes `text` as a new 0600 file.
bool WritePrivateFile(const std::string& path, std::string_view text) {
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return false;
  if (!WriteAll(fd->get(), AsBytes(text), path)) return false;
  return static_cast<bool>(fd->Close());
}

// Overwrites the file at `path` with zeros and removes it.
void WipeFile(const std::string& path) {
  auto fd = OpenFile(path, O_WRONLY);
  if (fd) {
    struct stat st {};
    if (fstat(fd->get(), &st) == 0 && st.st_size > 0) {
      Bytes zeros(static_cast<std::size_t>(st.st_size), 0);
      (void)WriteAll(fd->get(), zeros, path);
      (void)SyncFd(fd->get(), path);
    }
  }
  unlink(path.c_str());
}

// A double-quoted string of smbnetfs's configuration language.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool HasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

class SmbMounter final : public NetConnections {
 public:
  explicit SmbMounter(SmbMountOptions options) : options_(std::move(options)) {
    (void)SecureRandom().Fill(digest_key_);
  }

  std::uint32_t AddConnection2(const NetResource& resource, const char16_t* password,
                               const char16_t* user_name, std::uint32_t) override {
    if (resource.type != RESOURCETYPE_DISK || resource.remote_name == nullptr) {
      return ERROR_INVALID_PARAMETER;
    }
    std::string root = Text(resource.remote_name);
    auto name = ParseShareRoot(root);
    if (!name) return ERROR_BAD_NET_NAME;

    Credentials cred;
    cred.has_user = user_name != nullptr;
    std::string user = Text(user_name);
    // DOMAIN\user (or host\user for a local account of the server); user@domain
    // and a bare user go to the server as they are.
    if (std::size_t sep = user.find('\\'); sep != std::string::npos) {
      cred.domain = user.substr(0, sep);
      cred.user = user.substr(sep + 1);
    } else {
      cred.user = user;
    }
    SecretBytes pass;
    if (password != nullptr) {
      std::string p = Text(password);
      pass = SecretBytes(Bytes(p.begin(), p.end()));
      Wipe(p);
    }
    cred.digest = HmacSha256(digest_key_, pass.view());

    std::lock_guard lock(mu_);
    std::string key = FoldCase(root);
    // Another user name for a server this host is connected to conflicts; the same
    // user with a new password is connected anew with it.
    for (const auto& [k, c] : connections_) {
      if (!EqualFold(c.host, name->host)) continue;
      if (c.cred.user != cred.user || c.cred.domain != cred.domain ||
          c.cred.has_user != cred.has_user) {
        return ERROR_SESSION_CREDENTIAL_CONFLICT;
      }
    }
    std::optional<Connection> replaced;
    if (auto it = connections_.find(key); it != connections_.end()) {
      const bool same_password = ConstantTimeEqual(it->second.cred.digest, cred.digest);
      // The same credentials reuse the connection while it still answers; a mount
      // whose client has gone is replaced.
      if (same_password) {
        if (DIR* d = opendir(it->second.share_path.c_str())) {
          closedir(d);
          return ERROR_SUCCESS;
        }
        Unmount(it->second, true);
        UnregisterShare(key);
        RemoveTree(it->second.dir);
        connections_.erase(it);
      } else {
        // The old mount stays until the new one is in place, and stays for good
        // when the new password is refused.
        replaced = std::move(it->second);
        connections_.erase(it);
      }
    }
    // Puts a replaced connection back (a failed attempt) or gives it up (success).
    auto settle = [&](bool connected) {
      if (!replaced) return;
      if (!connected) {
        connections_.emplace(key, std::move(*replaced));
        return;
      }
      // Files still open on the old mount keep working until they are closed.
      if (replaced->fuse) {
        UnregisterServerShare(replaced->share_path);
        (void)RunHelper({"fusermount", "-u", "-z", "-q", replaced->mount_point}, {});
      } else {
        (void)umount2(replaced->mount_point.c_str(), MNT_DETACH);
      }
      RemoveTree(replaced->dir);
    };

    const std::uint32_t rc = Mount(root, *name, cred, pass, key);
    settle(rc == ERROR_SUCCESS);
    return rc;
  }

  std::uint32_t CancelConnection2(const char16_t* name, std::uint32_t, bool force) override {
    std::string text = Text(name);
    std::lock_guard lock(mu_);
    std::vector<std::string> keys;
    if (ParseShareRoot(text)) {
      if (connections_.contains(FoldCase(text))) keys.push_back(FoldCase(text));
    } else if (auto host = ParseServer(text)) {
      for (const auto& [k, c] : connections_) {
        if (EqualFold(c.host, *host)) keys.push_back(k);
      }
    }
    if (keys.empty()) return ERROR_NOT_CONNECTED;
    for (const auto& k : keys) {
      Connection& c = connections_.at(k);
      if (!Unmount(c, force)) return ERROR_OPEN_FILES;
      UnregisterShare(k);
      RemoveTree(c.dir);
      connections_.erase(k);
    }
    return ERROR_SUCCESS;
  }

 private:
  struct Credentials {
    bool has_user = false;
    std::string user;
    std::string domain;
    Digest32 digest{};
  };
  struct Connection {
    std::string host;
    std::string dir;          // private folder of this connection
    std::string mount_point;  // dir/mnt
    std::string share_path;   // the folder that holds the share's files
    bool fuse = false;
    Credentials cred;
  };

  // Mounts share `name` (root `root`) with `cred` and registers it as `key`; called
  // with mu_ held. On success, a connection of the same key registered before is
  // replaced in NativePath.
  std::uint32_t Mount(const std::string& root, const ShareName& name, const Credentials& cred,
                      const SecretBytes& pass, const std::string& key) {
    auto address = ResolveHost(name.host);
    if (!address) return ERROR_BAD_NETPATH;
    if (!PrivateBase()) return ERROR_ACCESS_DENIED;
    std::string dir_template = options_.mount_base + "/c.XXXXXX";
    if (mkdtemp(dir_template.data()) == nullptr) return ERROR_ACCESS_DENIED;
    Connection conn;
    conn.host = name.host;
    conn.dir = dir_template;
    conn.mount_point = conn.dir + "/mnt";
    conn.cred = cred;
    if (mkdir(conn.mount_point.c_str(), 0700) != 0) {
      RemoveTree(conn.dir);
      return ERROR_ACCESS_DENIED;
    }

    std::uint32_t rc = ERROR_NOT_SUPPORTED;
    bool mounted = false;
    if (options_.try_kernel) {
      rc = MountKernel(name, *address, cred, pass, conn, mounted);
    }
    if (!mounted && rc == ERROR_NOT_SUPPORTED) {
      rc = MountFuse(name, cred, pass, conn, mounted);
    }
    if (rc == ERROR_SUCCESS) {
      if (auto r = RegisterShare(root, conn.share_path); !r) rc = Win32CodeOf(r.error());
    }
    if (rc != ERROR_SUCCESS) {
      if (mounted) Unmount(conn, true);
      RemoveTree(conn.dir);
      return rc;
    }
    connections_.emplace(key, std::move(conn));
    return ERROR_SUCCESS;
  }

  std::uint32_t MountKernel(const ShareName& name, const std::string& address,
                            const Credentials& cred, const SecretBytes& pass, Connection& conn,
                            bool& mounted) {
    // The mount data separates options by commas; a comma in the password is
    // doubled, and user or domain names with one are left to the FUSE client.
    if (cred.user.find(',') != std::string::npos || cred.domain.find(',') != std::string::npos) {
      return ERROR_NOT_SUPPORTED;
    }
    std::string data = "ip=" + address + ",unc=\\\\" + name.host + "\\" + name.share;
    if (options_.port != 0) data += ",port=" + std::to_string(options_.port);
    if (cred.has_user) {
      data += ",user=" + cred.user;
      if (!cred.domain.empty()) data += ",domain=" + cred.domain;
      data += ",pass=";
      for (std::uint8_t b : pass.view()) {
        data.push_back(static_cast<char>(b));
        if (b == ',') data.push_back(',');
      }
    } else {
      data += ",guest";
    }
    std::string source = "//" + name.host + "/" + name.share;
    int rc = mount(source.c_str(), conn.mount_point.c_str(), "cifs", 0, data.c_str());
    int err = errno;
    Wipe(data);
    if (rc != 0) {
      // A kernel without CIFS (or a process that may not mount) leaves the share
      // to the FUSE client.
      if (err == ENODEV || err == EPERM) return ERROR_NOT_SUPPORTED;
      return MapSmbErrno(err);
    }
    mounted = true;
    conn.fuse = false;
    conn.share_path = conn.mount_point;
    return ERROR_SUCCESS;
  }

  std::uint32_t MountFuse(const ShareName& name, const Credentials& cred, const SecretBytes& pass,
                          Connection& conn, bool& mounted) {
    std::string home = conn.dir + "/home";
    std::string smb = home + "/.smb";
    std::string auth = smb + "/auth.conf";
    if (mkdir(home.c_str(), 0700) != 0 || mkdir(smb.c_str(), 0700) != 0) {
      return ERROR_ACCESS_DENIED;
    }
    std::string auth_text;
    if (cred.has_user) {
      std::string secret(pass.view().begin(), pass.view().end());
      if (HasControl(secret) || HasControl(cred.user) || HasControl(cred.domain)) {
        Wipe(secret);
        return ERROR_INVALID_PASSWORD;
      }
      std::string user = cred.domain.empty() ? cred.user : cred.domain + "/" + cred.user;
      auth_text = "auth " + Quoted(name.host) + " " + Quoted(user) + " " + Quoted(secret) + "\n";
      Wipe(secret);
    }
    bool written = WritePrivateFile(auth, auth_text);
    Wipe(auth_text);
    if (!written) return ERROR_ACCESS_DENIED;
    std::string conf = smb + "/smbnetfs.conf";
    if (!WritePrivateFile(smb + "/smb.conf", "[global]\n") ||
        !WritePrivateFile(conf, "include " + Quoted(auth) + "\n")) {
      return ERROR_ACCESS_DENIED;
    }
    std::string options = "config=" + conf + ",smb_query_browsers=false,smb_timeout=" +
                          std::to_string(options_.timeout_ms);
    int status =
        RunHelper({"smbnetfs", conn.mount_point, "-o", options}, {"HOME=" + home, "LANG=C.UTF-8"});
    if (status != 0) return ERROR_NOT_SUPPORTED;
    mounted = true;
    conn.fuse = true;
    std::string host_dir = name.host;
    if (options_.port != 0) host_dir += ":" + std::to_string(options_.port);
    conn.share_path = conn.mount_point + "/" + host_dir + "/" + name.share;
    // smbnetfs connects on first access; opening the share's folder is the logon.
    DIR* d = opendir(conn.share_path.c_str());
    if (d == nullptr) return MapSmbErrno(errno);
    closedir(d);
    // The FUSE client neither creates exclusively on the server nor locks there;
    // those operations reach the server directly for this folder.
    ServerShare server;
    server.host = name.host;
    server.port = options_.port;
    server.share = name.share;
    server.domain = cred.domain;
    server.user = cred.user;
    server.password = pass.Clone();
    server.timeout_ms = options_.timeout_ms;
    RegisterServerShare(conn.share_path, std::move(server));
    return ERROR_SUCCESS;
  }

  // Makes the mount base (0700) and checks that it is a folder of this user that
  // nobody else may write to, since the credential files live below it.
  bool PrivateBase() const {
    // The folders above the base stay reachable: the service's pipe folder may be
    // one of them, and the users' programs must reach it.
    const std::string parent = std::filesystem::path(options_.mount_base).parent_path().string();
    if (!parent.empty() && !MakeDirs(parent, 0755)) return false;
    if (!MakeDirs(options_.mount_base, 0700)) return false;
    struct stat st {};
    return lstat(options_.mount_base.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == geteuid() && (st.st_mode & 022) == 0;
  }

  // Unmounts `conn`; false when it stays mounted (busy and not forced).
  bool Unmount(const Connection& conn, bool force) {
    const bool gone = UnmountOnly(conn, force);
    if (gone && conn.fuse) UnregisterServerShare(conn.share_path);
    return gone;
  }

  bool UnmountOnly(const Connection& conn, bool force) {
    if (conn.fuse) {
      if (RunHelper({"fusermount", "-u", "-q", conn.mount_point}, {}) == 0) return true;
      if (!force) return false;
      return umount2(conn.mount_point.c_str(), MNT_DETACH) == 0 || errno == EINVAL;
    }
    if (umount2(conn.mount_point.c_str(), force ? MNT_FORCE : 0) == 0) return true;
    if (!force) return false;
    return umount2(conn.mount_point.c_str(), MNT_DETACH) == 0 || errno == EINVAL;
  }

  // Removes the private folder of a connection, wiping its credential file first.
  // A folder whose mount point is still mounted is left alone, so that no file of
  // the share is ever removed.
  static void RemoveTree(const std::string& dir) {
    WipeFile(dir + "/home/.smb/auth.conf");
    struct stat dir_st {
    }, mnt_st{};
    if (stat(dir.c_str(), &dir_st) == 0 && stat((dir + "/mnt").c_str(), &mnt_st) == 0 &&
        dir_st.st_dev != mnt_st.st_dev) {
      return;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  const SmbMountOptions options_;
  Digest32 digest_key_{};
  std::mutex mu_;
  // Guarded by mu_: the connected shares by their case-folded root.
  std::map<std::string, Connection> connections_;
};

}  // namespace

std::unique_ptr<NetConnections> NewSmbMounter(SmbMountOptions options) {
  return std::make_unique<SmbMounter>(std::move(options));
}

NetConnections& SystemNetConnections() {
  static NetConnections* const instance = NewSmbMounter().release();
  return *instance;
}

namespace {

// Whether `code` is one of the errors a file operation gets once the SMB client
// has lost its server, as errno or as the Windows code the layer maps it to.
bool LostConnectionCode(const std::error_code& code) {
  if (code.category() == std::generic_category() || code.category() == std::system_category()) {
    switch (code.value()) {
      case EIO:
      case ENOTCONN:
      case ECONNRESET:
      case ECONNABORTED:
      case ECONNREFUSED:
      case EHOSTDOWN:
      case EHOSTUNREACH:
      case ENETDOWN:
      case ENETUNREACH:
      case ENETRESET:
      case ETIMEDOUT:
      case ESHUTDOWN:
        return true;
      default:
        return false;
    }
  }
  if (code.category() == win32_category()) {
    switch (static_cast<std::uint32_t>(code.value())) {
      case ERROR_IO_DEVICE:
      case ERROR_CONNECTION_ABORTED:
      case ERROR_CONNECTION_REFUSED:
      case ERROR_HOST_UNREACHABLE:
      case ERROR_TIMEOUT:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Whether the share folder `folder` fails to answer as a lost server does. The
// folder itself may be answered from the FUSE client's cache, so a fresh name in it
// is looked up, which only the server can answer (with "not found").
bool ShareSilent(const std::string& folder) {
  struct stat st {};
  const std::string probe = folder + "/.kelvora-probe-" + std::to_string(RandomUint64());
  if (::stat(probe.c_str(), &st) == 0) return false;
  return LostConnectionCode(std::error_code(errno, std::generic_category()));
}

}  // namespace

Error SharedFileError(const Error& err) {
  bool lost = false;
  for (const Error* e = &err; e != nullptr && !lost; e = e->cause()) {
    const std::error_code code = e->code();
    if (code && LostConnectionCode(code)) lost = true;
  }
  // A database on the share fails its reads with an I/O error of its own kind,
  // without the errno behind it (SQLite's codes read as the generic I/O condition);
  // it is the share's only when the share no longer answers.
  const bool database_io = !lost && err.Has(std::errc::io_error);
  if ((!lost && !database_io) || Win32CodeOf(err) == ERROR_NETNAME_DELETED) return err;
  const std::vector<std::string> folders = RegisteredShareFolders();
  bool share = false;
  for (const std::string& f : folders) {
    if (lost && (err.message().find(f + "/") != std::string::npos || err.message().ends_with(f))) {
      share = true;
      break;
    }
  }
  if (!share) {
    for (const std::string& f : folders) {
      if (ShareSilent(f)) {
        share = true;
        break;
      }
    }
  }
  if (!share) return err;
  Error net = Win32Error(ERROR_NETNAME_DELETED);
  return Error(err.message() + ": " + net.message(), net);
}

}  // namespace kv::platform
