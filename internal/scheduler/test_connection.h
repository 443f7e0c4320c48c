#pragma once

#include <functional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/ipc/messages.h"
#include "internal/platform/sys/machine_protect.h"
#include "internal/transport/transport.h"

// The TestConnection request: probes the configured destination with the stored
// credential and records the outcome in the settings.
namespace kv::scheduler {

class Scheduler;

// The reply type of a test that ran, and the message of one that passed.
inline constexpr char kConnectionTestResultType[] = "ConnectionTestResult";
inline constexpr char kConnectionOKMessage[] = "接続OK";
// The failure of a test whose stored credential is missing, malformed or cannot be
// decrypted.
inline constexpr char kStoredPasswordUnreadable[] =
    "保存済みパスワードを読めません。保存先タブの「接続」から資格情報を再入力してください";

// The probes and the credential's protection; the defaults are the service's own.
struct ConnectionTestOptions {
  // The file system, clock and path mapping of the local probe (transport::Probe);
  // null means transport::DefaultEnv().
  const transport::Env* env = nullptr;
  // Connects and probes an SMB share; unset means transport::ProbeSMB (whose
  // errors are already in the user's form).
  std::function<Result<>(std::string_view path, std::string_view domain, std::string_view user,
                         std::string_view password)>
      probe_smb;
  // The machine protection of the master key; null means the default one.
  platform::MachineProtect* protect = nullptr;
};

// Runs the test under the scheduler's settings write lock, held through the probe:
// - backend exactly "local": probes the destination folder;
// - any other backend: loads the stored credential; a credential error of its own
//   (secret::IsPasswordError) removes the secret file (its failure ignored), sets
//   password_configured false and fails with kStoredPasswordUnreadable; another
//   loading error fails with its text; else probes the share with the settings'
//   domain and user name and the stored password (wiped afterwards);
// then sets connection_ok to the outcome and saves settings.json. A failed save is
// "Error" with its text (the in-memory changes stay); otherwise
// "ConnectionTestResult" with ok and message "接続OK", or ok false and the failure
// text, and a copy of the stored settings.
ipc::Response TestConnection(Scheduler& scheduler, const ConnectionTestOptions& options = {});

}  // namespace kv::scheduler
