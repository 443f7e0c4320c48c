/*
 * Switches the host to a repository, with an SMB session around it when the path needs one.
 * openConnection ends the old session, connects, and hands over to AttachRepository, which does
 * the steps that can fail first and then changes the connection, keys and token together under
 * host.mu. Functions ending in Locked expect the caller to hold that lock, while AttachRepository
 * takes it itself and must be called without it.
 */
#include "internal/spyglass/api/attach.h"

#include <sys/stat.h>

#include <cerrno>

#include "internal/base/unicode.h"
#include "internal/encryptionstore/encryptionstore.h"
#include "internal/repocrypto/keys.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/info.h"
#include "internal/retention/gc.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/state_file.h"
#include "internal/winpath/path.h"

namespace kv::spyglass::api {

namespace {

Result<> StatPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  return {};
}

// Puts fresh copies of the keys derived from `keys` into the reader; the caller
// holds mu exclusively.
void SetReaderKeysLocked(HostState& host, const repocrypto::Keys& keys) {
  repocrypto::Key32 object = repocrypto::ObjectKey(keys.Repository);
  repocrypto::Key32 metadata = repocrypto::MetadataKey(keys.Machine);
  // The old keys are wiped before assign, which may release their buffers.
  host.WipeReaderKeysLocked();
  host.reader.ObjectKey.assign(object.begin(), object.end());
  host.reader.MetadataKey.assign(metadata.begin(), metadata.end());
  // The derived keys also sit in these local arrays, so they are cleared once copied.
  Wipe(std::span<std::uint8_t>(object));
  Wipe(std::span<std::uint8_t>(metadata));
}

// This PC's keys when its slot needs no password: the registration, else the slot
// opened with the empty password. The caller holds mu exclusively.
void UnlockOwnMachineLocked(HostState& host) {
  // Cleared first, so that every early return below leaves the host locked and not holding keys of
  // the previous repository.
  host.WipeReaderKeysLocked();
  host.unlocked_machine.clear();
  auto info = repository::LoadInfo(host.reader.Root);
  if (!info) return;
  auto slot = repocrypto::Load(host.reader.Root, host.machine);
  if (!slot || slot->RequiresPassword()) return;
  auto keys = encryptionstore::Load(host.paths.Root, info->RepositoryID, host.machine);
  if (!keys) keys = slot->Unlock("");
  if (!keys) return;
  SetReaderKeysLocked(host, *keys);
  keys->Wipe();
  // Set last, so a machine is named as unlocked only once its keys are in the reader.
  host.unlocked_machine = host.machine;
}

}  // namespace

Result<> AttachRepository(HostState& host, const std::string& raw_path) {
  const std::string path(TrimSpace(raw_path));
  if (path.empty()) return Error("repository path is required");
  KV_ASSIGN_OR_RETURN(const std::string native, host.options.native_path(path),
                      "repository " + path);
  KV_TRY(StatPath(native));
  // Made before any host state changes, so a failure here leaves the old connection whole.
  auto token = newSessionToken();
  if (!token) {
    return Error("セッショントークンを生成できません: " + token.error().message(), token.error());
  }
  const exploreraccess::Mode mode =
      host.options.privileged
          ? exploreraccess::DetectMode(
                native, host.options.fs ? *host.options.fs : platform::LocalFileSystem())
          : exploreraccess::ModeUser;
  invalidateBrowseCaches(host);
  {
    std::lock_guard lock(host.mu);
    host.access = exploreraccess::Connection{.Path = path, .Mode = mode, .MachineID = host.machine};
    // root keeps the path as entered, while reader.Root gets the native form. The latter must be
    // set before the unlock, which loads the repository info and key slot from it.
    host.root = path;
    host.reader.Root = native;
    UnlockOwnMachineLocked(host);
    host.SetTokenLocked(std::move(*token));
  }
  saveRepository(host.paths, path);
  // The cleanup result is ignored: the repository is already attached and stays so.
  if (mode == exploreraccess::ModeAdmin) (void)retention::GCDisposableTemp(native);
  return {};
}

Result<exploreraccess::Connection> openConnection(HostState& host, const std::string& raw_path,
                                                  const std::string& domain,
                                                  const std::string& user,
                                                  const std::string& password) {
  const std::string path(TrimSpace(raw_path));
  if (path.empty()) return Error("repository path is required");
  std::function<void()> previous;
  {
    std::lock_guard lock(host.mu);
    // Taken out under the lock but called after its release, so the disconnect does not run with
    // mu held. A moved-from std::function has an unspecified value, hence the explicit nullptr.
    previous = std::move(host.smb_disconnect);
    host.smb_disconnect = nullptr;
  }
  if (previous) previous();

  std::function<void()> session;
  std::string attach_path = path;
  if (winpath::IsUNC(path) || path.starts_with("\\\\")) {
    auto connected = host.options.connect_smb(path, domain, user, password);
    if (!connected) return transport::FormatSMBError(connected.error());
    transport::Cleanup cleanup = connected->cleanup;
    session = [cleanup] { cleanup(); };
  }
  // The new session is not in the host yet, so a failed attach has to end it here.
  if (auto attached = AttachRepository(host, attach_path); !attached) {
    if (session) session();
    return attached.error();
  }
  std::lock_guard lock(host.mu);
  // Kept for the next openConnection to end; for a path that is not UNC this stores an empty
  // function.
  host.smb_disconnect = std::move(session);
  return host.access;
}

}  // namespace kv::spyglass::api
