#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/helm/credential_prompt.h"
#include "cmd/helm/pipe.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/wipe.h"
#include "internal/config/settings.h"
#include "internal/disklayout/disklayout.h"
#include "internal/ipc/messages.h"
#include "internal/platform/disk/volume_information.h"
#include "internal/platform/ui/dialogs.h"
#include "internal/platform/wmi/wmi.h"

// The application object behind helm's page: the settings as helm last saw them,
// the SMB password that the credential prompt left until a save uses it, the first
// view of the page, the settings save and the three job operations.
namespace kv::helm {

// A start that needs the user's confirmation first; its text is the warning.
inline constexpr Sentinel confirmationError{"confirmation required"};

// How long a prompted SMB password stays usable.
inline constexpr std::chrono::seconds kCredentialLifetime{120};

inline constexpr char kCredentialExpired[] =
    "資格情報の有効期限が切れました。もう一度入力してください";
inline constexpr char kNoSources[] = "バックアップ元を1つ以上選択してください";

// The body of the route "settings".
struct saveInput {
  config::Settings settings;
  // A destination password given directly; wiped when the record goes away.
  std::string password;
  std::string credentialToken;
  ~saveInput() { Wipe(password); }
};

// The body of the three job routes.
struct startInput {
  // The backup password for a start; wiped when the record goes away.
  std::string currentPassword;
  bool confirmed = false;
  ~startInput() { Wipe(currentPassword); }
};

// The body of the route "sources/warnings".
struct warningInput {
  std::vector<std::string> paths;
};

// The body of the route "native/credentials".
struct credentialRequest {
  std::string Path;
  std::string Domain;
  std::string Username;
};

// One local volume as the page lists it.
struct volumeView {
  std::string path;
  std::string label;
  bool selected = false;
};

// The page's first view.
struct bootstrapView {
  bool canManageCommands = false;
  std::string executionAccount;
  config::Settings settings;
  std::optional<ipc::Status> status;
  std::vector<volumeView> volumes;
  // Null when the service listed none.
  std::optional<std::vector<ipc::RunLogInfo>> logs;
  bool nonWindowsAvailable = false;
  std::string nonWindowsSummary;
};

// Keys in field order: "canManageCommands", "executionAccount", "settings",
// "status" (left out when absent), "volumes" (never null), "logs" (null when
// none), "nonWindowsAvailable", "nonWindowsSummary".
OrderedJson ToJson(const bootstrapView& view);
OrderedJson ToJson(const volumeView& view);

// What the application runs on; DefaultServices() gives the system's.
struct Services {
  PipeCaller pipe;
  // The local drive roots ("C:\"), in order.
  std::function<std::vector<std::string>()> drive_roots;
  platform::VolumeInformationQuery* volumes = nullptr;
  // The disks with their partitions and roles.
  std::function<Result<std::vector<disklayout::Disk>>()> disks;
  // The BitLocker state reader (WMI).
  platform::Com* com = nullptr;
  platform::Dialogs* dialogs = nullptr;
  RandomSource* random = nullptr;
  // The present moment for credential expiry.
  std::function<std::chrono::steady_clock::time_point()> now;
};

Services DefaultServices();

// "smb" when `path`, trimmed and with "\" for "/", is longer than one character and
// begins with "\\"; else "local".
std::string connectionBackendForPath(std::string_view path);

// The caption of a volume root: "C:", then two blanks and "(NTFS)" when the file
// system is known, then two blanks and the label when it has one.
std::string volumeCaption(platform::VolumeInformationQuery& volumes, std::string_view root);

// The warnings of the protected volumes among `paths`, joined by a blank line; the
// notice that none was found when there are none; "" for no paths.
std::string encryptionWarning(platform::Com& com, const std::vector<std::string>& paths);

// Whether partitions of other systems exist, and the sentence for the page.
std::pair<bool, std::string> inspectNonWindows(
    const std::function<Result<std::vector<disklayout::Disk>>()>& disks);

// The error text of a confirmationError anywhere in `err`'s chain, or none.
std::optional<std::string> ConfirmationText(const Error& err);

// Thread-safe: the page's requests run on tasks of their own. The lock guards only
// the settings and the pending credential and is never held during a pipe call or
// a dialog.
class helmApplication {
 public:
  explicit helmApplication(Services services, config::Settings settings);
  ~helmApplication();
  helmApplication(const helmApplication&) = delete;
  helmApplication& operator=(const helmApplication&) = delete;

  // The page's first view; never fails (what cannot be read is left out).
  bootstrapView bootstrap();

  // Saves the settings through the service. A pending password is used when the
  // token matches ("資格情報の有効期限が切れました。もう一度入力してください" when it
  // does not or has expired); it is forgotten after a save that the service
  // accepted and kept after one that failed.
  Result<ipc::Response> save(saveInput input);

  // Keeps `password` as the pending credential for 120 s, replacing (and wiping)
  // any earlier one, and returns its new token (43 characters).
  Result<std::string> storeCredential(SecretBytes password);
  // The pending password for `token`, while it has not expired.
  Result<SecretBytes> peekCredential(std::string_view token);
  // Forgets the pending password when `token` is its token.
  void discardCredential(std::string_view token);

  // StartBackupNow (with the BitLocker check unless `confirmed`, and the backup
  // password), ResumeBackup or AbortBackup.
  Result<ipc::Response> operation(const std::string& type, const std::string& current_password,
                                  bool confirmed);

  // The BitLocker notice for the page's chosen volumes.
  std::string warningsFor(const std::vector<std::string>& paths);

  // The credential prompt without an owner window.
  Result<PromptedCredential> prompt(const credentialRequest& request);

  // The settings as helm holds them now.
  config::Settings settings();

  // One pipe request through the application's pipe.
  Result<ipc::Response> Call(ipc::Request request, std::chrono::milliseconds timeout);

 private:
  struct pendingCredential {
    std::string token;
    SecretBytes password;
    // On the services' clock, which the expiry check reads.
    std::chrono::steady_clock::time_point expires;
    // On the real clock, when the expiry task wipes the password.
    std::chrono::steady_clock::time_point wipe_at;
  };
  void ForgetLocked();
  void WipeAtExpiry(std::stop_token stop);

  Services services_;
  std::mutex mu_;
  std::condition_variable_any changed_;       // Signalled when the pending credential changes.
  config::Settings settings_;                 // Guarded by mu_.
  std::optional<pendingCredential> pending_;  // Guarded by mu_.
  std::jthread expiry_;                       // Wipes an expired password; last, so it stops first.
};

// Reads the settings from the service and builds the application object. Errors:
// "Scheduler に接続できません: " and the cause; "Scheduler から設定を取得できません"
// for a reply without settings.
Result<std::unique_ptr<helmApplication>> newHelmApplication(Services services = DefaultServices());

// Unpadded URL-safe Base64.
std::string Base64URL(ByteView data);

}  // namespace kv::helm
