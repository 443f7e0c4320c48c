/*
 * Starts backups and reports whether the destination is encrypted. StartBackup checks the
 * settings, probes an SMB destination, obtains this machine's keys through EncryptionKeys, ensures
 * a recovery slot, and then gives the job two derived keys. EncryptionKeys holds the SMB
 * connection while PrepareKeys opens the repository and chooses between a new slot, a local
 * registration and unlocking with the password. EncryptionStatus looks at the same repository
 * without creating keys or slots in it. The small helpers at the top let StartOptions replace the
 * platform's defaults.
 */
#include "internal/scheduler/backup_start.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "internal/base/scope_exit.h"
#include "internal/base/wipe.h"
#include "internal/config/file.h"
#include "internal/encryptionstore/encryptionstore.h"
#include "internal/identity/identity.h"
#include "internal/job/pipeline.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/windows_form_text.h"
#include "internal/platform/sys/host_info.h"
#include "internal/recovery/recovery.h"
#include "internal/repocrypto/repository_key.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/info.h"
#include "internal/repository/init.h"
#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/test_connection.h"
#include "internal/secret/secret.h"

namespace kv::scheduler {
namespace {

// Returns a reference, so an environment set in the options must outlive its use. StartBackup
// relies on this override to pass its deadline down.
const transport::Env& EnvOf(const StartOptions& options) {
  return options.env != nullptr ? *options.env : transport::DefaultEnv();
}

platform::MachineProtect& ProtectOf(const StartOptions& options) {
  return options.protect != nullptr ? *options.protect : platform::DefaultMachineProtect();
}

// The repository engine works on native folders: the destination's Windows path
// (a drive path, or a UNC path of a connected share) is mapped once here.
Result<std::string> NativeDestination(const std::string& windows_path,
                                      const StartOptions& options) {
  auto native =
      options.native_path ? options.native_path(windows_path) : platform::NativePath(windows_path);
  // The error names the path as configured, since that is the form the user knows.
  if (!native) return native.error().Wrap("destination " + windows_path);
  return native;
}

Result<repocrypto::InstallationSettings> Installation(const StartOptions& options) {
  return repocrypto::LoadInstallationSettings(options.installation_file.empty()
                                                  ? repocrypto::InstallationSettingsPath()
                                                  : options.installation_file);
}

Result<std::string> HostName(const StartOptions& options) {
  if (options.host_name) return options.host_name();
  KV_ASSIGN_OR_RETURN(const platform::MachineDescription* machine, platform::CurrentMachine());
  auto host = platform::NewLinuxHostInfo(*machine);
  KV_ASSIGN_OR_RETURN(std::string name,
                      host->GetComputerNameEx(platform::ComputerNamePhysicalDnsHostname),
                      "host name");
  return name;
}

// The first use of a repository by this machine: a new slot (sealing the
// repository key that other machines already share, when there is one), the
// repository key file when there was none, the slot, and this PC's registration.
Result<repocrypto::Keys> CreateSlot(const std::string& data_dir, const std::string& root,
                                    const std::string& repository_id, const std::string& machine_id,
                                    const std::string& password,
                                    const repocrypto::InstallationSettings& installation,
                                    platform::MachineProtect& protect) {
  // Stays empty when the repository has no key file yet; New then gets a null pointer instead of a
  // key to seal. Only a not-found error counts as that case. Any other read error stops here,
  // since going on would save a fresh key over one that other machines may share.
  std::optional<repocrypto::LoadedRepositoryKey> existing;
  if (auto loaded = repocrypto::LoadRepositoryKey(root, installation)) {
    existing.emplace();
    existing->repository_id = loaded->repository_id;
    existing->key = loaded->key;
  } else if (!IsNotFound(loaded.error())) {
    return loaded.error();
  }
  KV_ASSIGN_OR_RETURN(
      repocrypto::SlotAndKeys made,
      repocrypto::New(repository_id, machine_id, password, existing ? &existing->key : nullptr));
  if (!existing) {
    // The order lets a broken first use be picked up again. If the slot can't be saved, the next
    // start finds no slot, returns here and seals the key file just written. If only the local
    // registration fails, the next start finds the slot and goes through Unlock.
    KV_TRY(repocrypto::SaveRepositoryKey(root, repository_id, made.keys.Repository, installation));
  }
  KV_TRY(repocrypto::Save(root, made.slot));
  KV_TRY(encryptionstore::Save(data_dir, made.slot, made.keys, protect));
  return made.keys;
}

// The keys of this PC once the destination is reachable at the native `root`.
Result<repocrypto::Keys> PrepareKeys(const std::string& data_dir, const std::string& root,
                                     const std::string& machine_id, const std::string& password,
                                     const std::string& trigger,
                                     const repocrypto::InstallationSettings& installation,
                                     platform::MachineProtect& protect) {
  // Runs on each start, not just the first, and supplies the repository id that the slot and the
  // registration are tied to.
  KV_ASSIGN_OR_RETURN(const repository::Info info,
                      repository::Init(root, repository::kWriteModeAppendOnly));

  auto slot = repocrypto::Load(root, machine_id);
  if (!slot) {
    // Only a missing slot means first use. Other load errors are returned, so that an unreadable
    // slot isn't replaced by a new one.
    if (!slot.error().Is(repocrypto::ErrNoKeySlot)) return slot.error();
    // A scheduled first use without a password is refused here. A manual one with an empty
    // password goes on, and New receives the empty text.
    if (trigger == "schedule" && password.empty()) return Error(kScheduledFirstUse);
    return CreateSlot(data_dir, root, info.RepositoryID, machine_id, password, installation,
                      protect);
  }

  // With a slot and a registration that loads, the keys come from this PC alone and the password
  // argument isn't looked at. Any failure to load leads on to unlocking the slot.
  if (auto registered = encryptionstore::Load(data_dir, info.RepositoryID, machine_id, protect)) {
    (void)repocrypto::EnsureRepositoryKey(root, info.RepositoryID, registered->Repository,
                                          installation);
    // The result of the key file check above is dropped: the keys are already at hand, so the
    // backup can go on without it.
    return registered;
  }
  // A slot that needs no password is unlocked with whatever was passed, even an empty text.
  if (slot->RequiresPassword() && password.empty()) return Error(kReRegisterNeedsPassword);
  KV_ASSIGN_OR_RETURN(repocrypto::Keys keys, slot->Unlock(password));
  // Registers the unlocked keys on this PC, so that the next start takes the branch above and
  // needs no password.
  KV_TRY(encryptionstore::Save(data_dir, *slot, keys, protect));
  (void)repocrypto::EnsureRepositoryKey(root, info.RepositoryID, keys.Repository, installation);
  return keys;
}

}  // namespace

Result<repocrypto::Keys> EncryptionKeys(Scheduler& scheduler, const std::string& machine_id,
                                        const std::string& password, const std::string& trigger,
                                        const job::SMBAuth* auth, const config::Settings& settings,
                                        const StartOptions& options) {
  const std::string& data_dir = scheduler.paths().Root;
  platform::MachineProtect& protect = ProtectOf(options);
  // Declared outside the if block so that the share stays connected until the function returns,
  // past all the work in PrepareKeys. It stays empty when auth is null.
  std::optional<ScopeExit<transport::Cleanup>> disconnect;
  if (auth != nullptr) {
    auto connected = transport::ConnectSMB(auth->Path, auth->Domain, auth->Username, auth->Password,
                                           EnvOf(options));
    if (!connected) return transport::SMBUserError(connected.error());
    disconnect.emplace(connected->cleanup);
  }

  KV_ASSIGN_OR_RETURN(const repocrypto::InstallationSettings installation, Installation(options));
  // Mapped only after the connect, because a UNC path needs its share to be connected.
  KV_ASSIGN_OR_RETURN(const std::string root, NativeDestination(settings.Connection.Path, options));
  // The repository's failures name its files natively; the user reads them under
  // the destination as configured.
  auto keys = PrepareKeys(data_dir, root, machine_id, password, trigger, installation, protect);
  if (!keys) return platform::WindowsFormError(keys.error(), root, settings.Connection.Path);
  return keys;
}

ipc::Response StartBackup(Scheduler& scheduler, const std::string& trigger,
                          const std::string& password, const StartOptions& options) {
  const appdata::Paths& paths = scheduler.paths();
  // Taken before any work, so the reply budget checked at the end covers the probe, the key
  // preparation and the recovery slot.
  const Time began = scheduler.clock().Now();
  // One copy serves the whole start, so a settings change made meanwhile doesn't mix old and new
  // values. c refers into this copy.
  const config::Settings settings = scheduler.Get();
  const config::Connection& c = settings.Connection;

  if (auto valid = job::ValidateStart(paths.RestorePending, settings); !valid) {
    return ErrorReply(valid.error().message());
  }
  // This flag is also cleared below when the stored password can't be read, so later starts stop
  // here until it is set again.
  if (!c.ConnectionOK) return ErrorReply(kConnectionNotTested);
  auto machine_id = identity::Ensure(paths.MachineID);
  if (!machine_id) return ErrorReply(machine_id.error().message());

  // Every SMB wait of this start (the probe here, the connect of the key
  // preparation) ends by one deadline, so that the client hears the answer.
  transport::Env env = EnvOf(options);
  // A point in time, not a limit for each wait: with a budget of 20 seconds, a probe that takes 15
  // leaves 5 for the connect.
  env.deadline = env.clock->Now() + options.smb_budget;
  // bounded points at the local env and is valid only during this call. It goes to EncryptionKeys,
  // which makes the second connection.
  StartOptions bounded = options;
  bounded.env = &env;

  // Stays empty for other backends; EncryptionKeys and the job then get a null pointer.
  std::optional<job::SMBAuth> auth;
  if (c.Backend == "smb") {
    auto credential = secret::Load(paths.MasterKey, paths.Secret, ProtectOf(options));
    if (!credential) {
      // Only a password error discards the stored secret. Other failures are reported and leave
      // the secret and the settings as they were.
      if (!secret::IsPasswordError(credential.error())) {
        return ErrorReply(credential.error().message());
      }
      (void)secret::RemoveBlob(paths.Secret);
      {
        // The change goes to the scheduler's live settings, not to the copy above, and needs the
        // exclusive lock. The lock is held through the save, so the file is written from the state
        // just changed.
        std::unique_lock lock(scheduler.settings_mutex());
        config::Settings& stored = scheduler.settings_locked();
        stored.Connection.PasswordConfigured = false;
        stored.Connection.ConnectionOK = false;
        (void)config::Save(paths.Settings, stored);
      }
      return ErrorReply(kStoredPasswordUnreadable);
    }
    if (auto probed = transport::ProbeSMB(c.Path, c.Domain, c.Username, credential->password, env);
        !probed) {
      return ErrorReply(probed.error().message());
    }
    auth.emplace();
    auth->Path = c.Path;
    auth->Domain = c.Domain;
    auth->Username = c.Username;
    auth->Password = credential->password;
  }

  auto keys = EncryptionKeys(scheduler, *machine_id, password, trigger, auth ? &*auth : nullptr,
                             settings, bounded);
  if (!keys) return ErrorReply(keys.error().message());

  // From here on keys holds secret material, so each early return wipes it first; a new return
  // added before the final wipe must do the same. The path is mapped again because EncryptionKeys
  // doesn't hand out its root.
  auto root = NativeDestination(c.Path, options);
  if (!root) {
    keys->Wipe();
    return ErrorReply(root.error().message());
  }
  auto info = repository::LoadInfo(*root);
  if (!info) {
    keys->Wipe();
    return ErrorReply(platform::WindowsFormText(info.error().message(), *root, c.Path));
  }
  auto host = HostName(options);
  if (!host) {
    keys->Wipe();
    return ErrorReply(host.error().message());
  }
  auto installation = Installation(options);
  // A failure to load the installation settings is turned into a failed recovery result, so both
  // cases share one branch with the wipe and the message prefix.
  Result<recovery::Slot> recovered =
      installation
          ? recovery::Ensure(*root, info->RepositoryID, *machine_id, *host, *keys, *installation)
          : Result<recovery::Slot>(installation.error());
  if (!recovered) {
    keys->Wipe();
    return ErrorReply(kRecoveryInitFailed +
                      platform::WindowsFormText(recovered.error().message(), *root, c.Path));
  }

  // Both keys must be derived before the wipe below. The object key comes from the repository key,
  // which machines share; the metadata key comes from the Machine key.
  repocrypto::Key32 object_key = repocrypto::ObjectKey(keys->Repository);
  repocrypto::Key32 metadata_key = repocrypto::MetadataKey(keys->Machine);
  keys->Wipe();
  Result<> started;
  // Only manual starts are held to the budget. With a budget of 30 seconds, exactly 30 still
  // starts the job and 31 is refused without starting it.
  if (trigger == "manual" && scheduler.clock().Now() - began > options.reply_budget) {
    started = Error(kStartTookTooLong);
  } else {
    started = scheduler.jobs().Start(*machine_id, auth ? &*auth : nullptr, trigger, object_key,
                                     settings, metadata_key);
  }
  // Runs whether the job started, failed to start or was refused for time, which is why the result
  // is checked only afterwards.
  Wipe(object_key);
  Wipe(metadata_key);
  if (!started) return ErrorReply(started.error().message());

  scheduler.log().Info("backup accepted", "trigger", trigger);
  ipc::Response r = OkReply(kBackupAcceptedType);
  r.Message = kBackupStartedMessage;
  return r;
}

ipc::Response EncryptionStatus(Scheduler& scheduler, const StartOptions& options) {
  const appdata::Paths& paths = scheduler.paths();
  const config::Settings settings = scheduler.Get();
  const config::Connection& c = settings.Connection;
  auto machine_id = identity::Ensure(paths.MachineID);
  if (!machine_id) return ErrorReply(machine_id.error().message());

  // Keeps the share connected until the reply is complete, since the repository reads below need
  // it.
  std::optional<ScopeExit<transport::Cleanup>> disconnect;
  if (c.Backend == "smb") {
    auto credential = secret::Load(paths.MasterKey, paths.Secret, ProtectOf(options));
    if (!credential) return ErrorReply(credential.error().message());
    auto connected =
        transport::ConnectSMB(c.Path, c.Domain, c.Username, credential->password, EnvOf(options));
    if (!connected) return ErrorReply(connected.error().message());
    disconnect.emplace(connected->cleanup);
  }

  // Built early so that the not-found exits below can return it with its encryption flags
  // untouched.
  ipc::Response r = OkReply(kEncryptionStatusType);
  // A destination that leads nowhere (no such drive, no path yet) holds no
  // repository, as a missing repository.json.
  auto root = NativeDestination(c.Path, options);
  if (!root) {
    if (IsNotFound(root.error())) return r;
    return ErrorReply(root.error().message());
  }
  auto info = repository::LoadInfo(*root);
  if (!info) {
    if (IsNotFound(info.error())) return r;
    return ErrorReply(info.error().message());
  }
  // Tells whether this PC can load its own registration. Any load error counts as not configured
  // rather than failing the request.
  r.EncryptionConfigured =
      encryptionstore::Load(paths.Root, info->RepositoryID, *machine_id, ProtectOf(options))
          .has_value();
  auto has_key = repocrypto::HasRepositoryKey(*root);
  if (!has_key) return ErrorReply(has_key.error().message());
  r.RepositoryEncrypted = *has_key;
  // Slots are looked for only when there is no key file. A repository with key slots but no key
  // file is thus still reported as encrypted; with neither, it is not.
  if (!r.RepositoryEncrypted) {
    auto has_slots = repocrypto::HasKeySlots(*root);
    if (!has_slots) return ErrorReply(has_slots.error().message());
    r.RepositoryEncrypted = *has_slots;
  }
  return r;
}

}  // namespace kv::scheduler
