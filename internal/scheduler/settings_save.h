#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/ipc/messages.h"
#include "internal/ipc/server.h"
#include "internal/platform/sys/machine_protect.h"
#include "internal/scheduler/commands_store.h"
#include "internal/secret/secret.h"

// The SaveSettings request: the only way a client changes settings.json, the
// stored credential of the SMB destination and the protected commands file.
namespace kv::scheduler {

class Scheduler;

// The reply type of a save that succeeded.
inline constexpr char kSettingsSavedType[] = "SettingsSaved";
// The refusal of a SaveSettings request without settings.
inline constexpr char kSettingsRequired[] = "settings are required";
// The profile under which the destination's credential is stored.
inline constexpr char kSecretProfileID[] = "default";
// The refusal of a client that is not privileged and changes where backups are
// written or what they hold.
inline constexpr char kDestinationChangeNotPrivileged[] =
    "保存先とバックアップ元の変更には管理者権限が必要です";
// Joins a save's error text and the failure to put the old credential back.
inline constexpr char kSecretRestoreFailedSeparator[] = "; 資格情報を元に戻せません: ";

// What a save needs besides the scheduler; the defaults are the service's own.
struct SaveSettingsOptions {
  // The machine protection of the master key; null means the default one.
  platform::MachineProtect* protect = nullptr;
  // The random source of the credential's sealing; null means SecureRandom().
  RandomSource* random = nullptr;
  // Writes the protected commands file of data directory `data_dir`; unset means
  // SaveCommands.
  std::function<Result<>(const std::string& data_dir, const Commands& commands)> save_commands;
};

// SaveSettings with the privileged flag of the request context (CanManageCommands).
ipc::Response SaveAuthorized(Scheduler& scheduler, const ipc::Context& ctx,
                             const ipc::Request& request, const SaveSettingsOptions& options = {});

// Saves the request's settings under the scheduler's settings write lock, held for
// the whole save (the credential rollback included). In order:
// 1. no settings: "Error" kSettingsRequired;
// 2. a client that is not `privileged` whose two commands differ from the stored
//    ones: "Error" ErrCommandChangeNotPrivileged; one whose sources, source
//    excludes or connection (every field but the two flags) differ from the stored
//    ones exactly, or that gives a password: "Error"
//    kDestinationChangeNotPrivileged; both before any other check;
// 3. the sent activated_at is replaced by the stored one; a schedule that still
//    differs (enabled, weekdays, time) gets now (UTC RFC 3339 with nanoseconds);
// 4. sources normalised; ValidateForSave's error returned unchanged;
// 5. a password is given when password_provided is set or the password is not
//    empty; connection_ok is never the client's: a changed connection
//    (SameConnection) or a given password sets it false, else the stored value
//    stays;
// 6. no password: password_configured keeps the stored value; a password: the old
//    secret file is read (an error other than its absence is returned), the new
//    credential stored under profile "default", password_configured set; any later
//    failure puts the old secret file back (RestoreBlob) and, when that fails too,
//    the text becomes "<error>; 資格情報を元に戻せません: <restore error>";
// 7. settings.json saved (config::Save);
// 8. changed commands saved to the protected store; on failure the old settings
//    are written back to settings.json (its failure ignored);
// 9. the stored settings (and, when the schedule changed, the activation time) are
//    replaced; "SettingsSaved" with ok true and the settings as stored.
// A failure leaves the settings in memory unchanged. The password is neither logged
// nor kept: the service's copies are wiped once the credential is stored.
ipc::Response SaveWithAuthorization(Scheduler& scheduler, bool privileged,
                                    const ipc::Request& request,
                                    const SaveSettingsOptions& options = {});

}  // namespace kv::scheduler
