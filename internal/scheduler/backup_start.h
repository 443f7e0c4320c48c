#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/settings.h"
#include "internal/ipc/messages.h"
#include "internal/job/manager.h"
#include "internal/platform/sys/machine_protect.h"
#include "internal/repocrypto/keys.h"
#include "internal/transport/transport.h"

// The backup start (StartBackupNow and the schedule) with this PC's key
// preparation, and the GetEncryptionStatus request.
namespace kv::scheduler {

class Scheduler;

inline constexpr char kBackupAcceptedType[] = "BackupAccepted";
inline constexpr char kBackupStartedMessage[] = "backup started";
inline constexpr char kEncryptionStatusType[] = "EncryptionStatus";

inline constexpr char kConnectionNotTested[] =
    "保存先への接続確認が必要です。保存先タブで「接続」を実行してください";
inline constexpr char kScheduledFirstUse[] =
    "バックアップパスワードが未登録です。Kelvoraの画面から初回登録を行ってください";
inline constexpr char kReRegisterNeedsPassword[] =
    "バックアップパスワードを入力してこのPCへ再登録してください";
inline constexpr char kRecoveryInitFailed[] = "バックアップ暗号化情報を初期化できません: ";
// A manual start whose preparation outlasted the client's wait starts no job, so
// that no job runs that its client was never told of.
inline constexpr char kStartTookTooLong[] =
    "backup start took too long; the backup was not started";

// What the start reaches outside the scheduler; the defaults are the service's own.
struct StartOptions {
  // The SMB client, file system and clock of the share probe and connect; null
  // means transport::DefaultEnv().
  const transport::Env* env = nullptr;
  // The machine protection of the stored credential and the key registration;
  // null means the default one.
  platform::MachineProtect* protect = nullptr;
  // The computer's host name; unset means the physical DNS host name of the
  // machine description.
  std::function<Result<std::string>()> host_name;
  // The installation settings file (escrow key, repository-key wrap material);
  // empty means repocrypto::InstallationSettingsPath().
  std::string installation_file;
  // The native folder of the destination's Windows path; unset means
  // platform::NativePath.
  std::function<Result<std::string>(std::string_view)> native_path;
  // The time the share probe and connect of one start may wait in all, and the
  // time after which a manual start no longer hands a job over. Both stay below
  // the pipe's 120-second deadline.
  std::chrono::seconds smb_budget{80};
  std::chrono::seconds reply_budget{110};
};

// The start with the command lock already held by the caller (Scheduler::Start).
// In order: the settings copy; job::ValidateStart; connection_ok; the machine ID;
// for backend "smb" the stored credential (a credential of its own that cannot be
// used is removed, password_configured and connection_ok are turned off and saved,
// and the start is refused with kStoredPasswordUnreadable) and a probe of the
// share; the keys (EncryptionKeys); the repository information; the host name;
// the recovery data (kRecoveryInitFailed and the cause); the run's keys; then
// Manager::Start. "BackupAccepted" with "backup started", else "Error" with the
// failing step's text. The root keys are wiped on every way out.
ipc::Response StartBackup(Scheduler& scheduler, const std::string& trigger,
                          const std::string& password, const StartOptions& options = {});

// This PC's keys for the destination repository, creating the repository, the key
// slot and the repository key on first use, or unlocking the slot and registering
// the keys when this PC has no usable registration. `auth` is null for a local
// destination; an SMB destination is connected first (its failure in the user's
// form). A scheduled start never creates a slot (kScheduledFirstUse); a protected
// slot without registration needs the password (kReRegisterNeedsPassword).
Result<repocrypto::Keys> EncryptionKeys(Scheduler& scheduler, const std::string& machine_id,
                                        const std::string& password, const std::string& trigger,
                                        const job::SMBAuth* auth, const config::Settings& settings,
                                        const StartOptions& options = {});

// Whether this PC holds a registration for the destination repository
// (encryption_configured) and whether that repository is encrypted at all
// (repository_encrypted): "EncryptionStatus" with ok true, both false when the
// destination has no repository.json; else "Error" with the failure's text.
ipc::Response EncryptionStatus(Scheduler& scheduler, const StartOptions& options = {});

}  // namespace kv::scheduler
