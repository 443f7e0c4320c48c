/*
 * Runs a connection test directly on the scheduler's live settings. Probe chooses the local or the
 * credential path and may clear a flag; TestConnection then sets the other flag, saves, and copies
 * that same object into the reply. A failed probe is an ordinary result and is still saved, while
 * a failed save replaces the result with an error reply.
 */
#include "internal/scheduler/test_connection.h"

#include <mutex>
#include <shared_mutex>

#include "internal/config/file.h"
#include "internal/scheduler/scheduler.h"
#include "internal/secret/secret.h"
#include "internal/transport/transport.h"

namespace kv::scheduler {
namespace {

// The test's outcome on the stored settings' destination; may clear
// password_configured in `settings`.
Result<> Probe(const appdata::Paths& paths, config::Settings& settings,
               const ConnectionTestOptions& options) {
  const config::Connection& c = settings.Connection;
  if (c.Backend == "local") {
    return transport::Probe(c.Path,
                            options.env != nullptr ? *options.env : transport::DefaultEnv());
  }
  platform::MachineProtect& protect =
      options.protect != nullptr ? *options.protect : platform::DefaultMachineProtect();
  auto credential = secret::Load(paths.MasterKey, paths.Secret, protect);
  if (!credential) {
    // Checked before the removal, so a fault outside the credential itself, such as a damaged
    // master key, does not cost the user the stored password.
    if (!secret::IsPasswordError(credential.error())) return credential.error();
    (void)secret::RemoveBlob(paths.Secret);
    settings.Connection.PasswordConfigured = false;
    return Error(kStoredPasswordUnreadable);
  }
  // The credential wipes its password when it goes.
  return options.probe_smb
             ? options.probe_smb(c.Path, c.Domain, c.Username, credential->password)
             : transport::ProbeSMB(c.Path, c.Domain, c.Username, credential->password);
}

}  // namespace

ipc::Response TestConnection(Scheduler& scheduler, const ConnectionTestOptions& options) {
  // Exclusive because the settings are edited in place. Nothing called below may lock this mutex
  // again, since standard mutexes are not recursive.
  std::unique_lock lock(scheduler.settings_mutex());
  config::Settings& settings = scheduler.settings_locked();

  Result<> outcome = Probe(scheduler.paths(), settings, options);
  settings.Connection.ConnectionOK = outcome.has_value();
  if (!outcome) {
    scheduler.log().Warn("connection test failed", "component", "ipc", "error",
                         outcome.error().message());
  }

  if (auto written = config::Save(scheduler.paths().Settings, settings); !written) {
    return ErrorReply(written.error().message());
  }

  ipc::Response r;
  r.Type = kConnectionTestResultType;
  r.OK = outcome.has_value();
  r.Message = outcome ? std::string(kConnectionOKMessage) : outcome.error().message();
  // Copied while the lock is held, so the reply matches what was just saved.
  r.Settings = settings;
  return r;
}

}  // namespace kv::scheduler
