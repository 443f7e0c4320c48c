/*
 * Carries out a client's request to change the settings. The permission and validity checks come
 * before the first write, so a refused request changes nothing. The credential, settings.json and
 * the commands file are then written in that order, and a failure undoes the earlier writes. The
 * settings in memory are replaced last, so until then they still hold the old values that the undo
 * needs.
 */
#include "internal/scheduler/settings_save.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "internal/base/native_file.h"
#include "internal/base/time.h"
#include "internal/base/wipe.h"
#include "internal/config/file.h"
#include "internal/scheduler/scheduler.h"

namespace kv::scheduler {
namespace {

// The old secret file as read before a new credential is stored, and the rule that
// puts it back when the save does not succeed. The bytes are wiped when it goes.
class SecretRollback {
 public:
  explicit SecretRollback(std::string blob_path) : blob_path_(std::move(blob_path)) {}
  ~SecretRollback() { Wipe(previous_); }
  // A copy would hold the old credential's bytes a second time and could restore the file on its
  // own.
  SecretRollback(const SecretRollback&) = delete;
  SecretRollback& operator=(const SecretRollback&) = delete;

  // Reads the current file; its absence is remembered, any other failure returned.
  Result<> Read() {
    auto bytes = ReadWholeFile(blob_path_);
    if (bytes) {
      previous_ = std::move(*bytes);
    } else if (IsNotFound(bytes.error())) {
      // previous_ stays empty here; the kept error lets RestoreBlob tell a missing file from an
      // empty one.
      read_error_ = bytes.error();
    } else {
      return bytes.error();
    }
    // Set only once the old state is known. Without a successful Read, Finish leaves the secret
    // file alone, which is the path of a save without a password.
    armed_ = true;
    return {};
  }

  // Puts the old file back when `reply` is not ok; a failure to do so is joined to
  // the reply's text.
  ipc::Response Finish(ipc::Response reply) {
    if (!armed_ || reply.OK) return reply;
    auto restored = secret::RestoreBlob(blob_path_, previous_, read_error_);
    if (restored) return reply;
    return ErrorReply(reply.Error + kSecretRestoreFailedSeparator + restored.error().message());
  }

 private:
  const std::string blob_path_;
  Bytes previous_;
  std::optional<Error> read_error_;
  bool armed_ = false;
};

ipc::Response Saved(const config::Settings& settings) {
  ipc::Response r = OkReply(kSettingsSavedType);
  r.Settings = settings;
  return r;
}

}  // namespace

ipc::Response SaveAuthorized(Scheduler& scheduler, const ipc::Context& ctx,
                             const ipc::Request& request, const SaveSettingsOptions& options) {
  return SaveWithAuthorization(scheduler, ipc::CanManageCommands(ctx), request, options);
}

ipc::Response SaveWithAuthorization(Scheduler& scheduler, bool privileged,
                                    const ipc::Request& request,
                                    const SaveSettingsOptions& options) {
  // Checked before the lock is taken, so an empty request does not wait for a save in progress.
  if (!request.Settings) return ErrorReply(kSettingsRequired);
  const appdata::Paths& paths = scheduler.paths();

  // Nothing below may call scheduler.Get() or ScheduleActivated(), which lock the same mutex and
  // would block this thread on itself.
  std::unique_lock lock(scheduler.settings_mutex());
  // This is a reference to the live settings, not a copy: every comparison with the old values
  // must come before settings_locked() is assigned at the end.
  const config::Settings& stored = scheduler.settings_locked();
  config::Settings next = *request.Settings;

  if (auto allowed = CheckCommandChange(privileged, next.Commands, stored.Commands); !allowed) {
    return ErrorReply(allowed.error().message());
  }
  // An empty password with PasswordProvided set is stored as a new, empty password; an empty one
  // without the flag keeps the old credential.
  const bool password_given = request.PasswordProvided || !request.Password.empty();
  const bool same_connection = config::SameConnection(next.Connection, stored.Connection);
  // The sources are compared as sent, before NormalizeSources, so a list that differs only in how
  // it is written already counts as a change.
  if (!privileged &&
      (!same_connection || password_given || next.SourcePath != stored.SourcePath ||
       next.SourcePaths != stored.SourcePaths || next.SourceExcludes != stored.SourceExcludes)) {
    return ErrorReply(kDestinationChangeNotPrivileged);
  }

  // This has to precede the comparison, or a differing activated_at alone would count as a new
  // schedule. If Thursday 09:00 is stored and sent again, the old activation time stays; if 10:00
  // is sent, it becomes now.
  next.Schedule.ActivatedAt = stored.Schedule.ActivatedAt;
  std::optional<Time> activated;
  if (next.Schedule != stored.Schedule) {
    activated = scheduler.clock().Now();
    next.Schedule.ActivatedAt = FormatRFC3339Nano(*activated);
  }

  // Normalising first means that validation sees the sources in the form that is written to disk.
  next.NormalizeSources();
  if (auto valid = next.ValidateForSave(); !valid) return ErrorReply(valid.error().message());

  next.Connection.ConnectionOK =
      same_connection && !password_given && stored.Connection.ConnectionOK;

  // Declared outside the password branch because the later writes can fail too. Each failure
  // return after the credential is stored must go through finish, or the new credential would stay
  // beside the old settings.
  SecretRollback rollback(paths.Secret);
  auto finish = [&rollback](ipc::Response reply) { return rollback.Finish(std::move(reply)); };

  if (!password_given) {
    next.Connection.PasswordConfigured = stored.Connection.PasswordConfigured;
  } else {
    // Returns without finish, as nothing has been stored yet.
    if (auto read = rollback.Read(); !read) return ErrorReply(read.error().message());
    secret::ConnectionSecret credential;  // wipes its password when it goes
    credential.profile_id = kSecretProfileID;
    credential.domain = next.Connection.Domain;
    credential.username = next.Connection.Username;
    credential.password = request.Password;
    platform::MachineProtect& protect =
        options.protect != nullptr ? *options.protect : platform::DefaultMachineProtect();
    RandomSource& random = options.random != nullptr ? *options.random : SecureRandom();
    auto saved = secret::Save(paths.MasterKey, paths.Secret, credential, protect, random);
    // A failed save goes through finish as well, so the old state is put back whether or not the
    // attempt touched the file.
    if (!saved) return finish(ErrorReply(saved.error().message()));
    next.Connection.PasswordConfigured = true;
  }

  if (auto written = config::Save(paths.Settings, next); !written) {
    return finish(ErrorReply(written.error().message()));
  }

  if (CommandsChanged(next.Commands, stored.Commands)) {
    auto commands_written = options.save_commands ? options.save_commands(paths.Root, next.Commands)
                                                  : SaveCommands(paths.Root, next.Commands);
    // Two undo steps follow: settings.json is rewritten from stored, which still has the old
    // values, and finish puts the old credential back.
    if (!commands_written) {
      (void)config::Save(paths.Settings, stored);
      return finish(ErrorReply(commands_written.error().message()));
    }
  }

  next.NormalizeSources();
  // Both fields change under one write lock, so a reader that holds settings_mutex sees a matching
  // pair.
  if (activated) scheduler.schedule_activated_locked() = *activated;
  scheduler.settings_locked() = std::move(next);
  scheduler.log().Info("settings saved", "component", "ipc", "password_changed", password_given);
  // next has been moved from, so the reply is built from the stored settings. finish passes an ok
  // reply through and keeps the new credential.
  return finish(Saved(scheduler.settings_locked()));
}

}  // namespace kv::scheduler
