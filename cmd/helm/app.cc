/*
 * Stands between a user interface and the scheduler: it turns user actions into pipe requests and
 * gathers what is displayed from the replies, the drives, the disks and BitLocker.
 * newHelmApplication fetches the settings before it builds the object around them. A password can
 * be parked under a random token by storeCredential, used by save through that token, and is wiped
 * by a background thread when its lifetime ends. One mutex guards the cached settings and the
 * parked credential, and it is not held during pipe calls.
 */
#include "cmd/helm/app.h"

#include <algorithm>
#include <set>

#include "internal/base/encoding.h"
#include "internal/base/json_record.h"
#include "internal/base/unicode.h"
#include "internal/bitlocker/bitlocker.h"
#include "internal/config/codec.h"
#include "internal/config/fixed_drives.h"

namespace kv::helm {
namespace {

// bootstrap makes three calls in a row with this limit, so their timeouts add up to 9 seconds at
// worst.
constexpr std::chrono::seconds kQuickCall{3};

// A capacity beyond the short-string buffer: a password in a string this large lives
// on the heap, and moving the string moves that buffer instead of copying it.
constexpr std::size_t kSecretCapacity = 64;

std::string JoinBlankLine(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

}  // namespace

Services DefaultServices() {
  Services s;
  s.pipe = SystemPipe();
  s.drive_roots = [] { return config::FixedDriveRoots(); };
  s.volumes = &platform::LocalVolumeInformation();
  s.disks = [] { return disklayout::Enumerate(); };
  s.com = &platform::LocalCom();
  s.dialogs = &platform::LocalDialogs();
  s.random = &SecureRandom();
  s.now = [] { return std::chrono::steady_clock::now(); };
  return s;
}

// Replaces the two Base64 characters that have a meaning of their own in URLs, one for one, so the
// length stays the same.
std::string Base64URL(ByteView data) {
  std::string s = Base64EncodeRaw(data);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Slashes are turned round first, so //nas/share counts as "smb" just like \\nas\share. C:\data, a
// single leading backslash and an empty path are all "local". Only the text is examined.
std::string connectionBackendForPath(std::string_view path) {
  std::string p(TrimSpace(path));
  std::replace(p.begin(), p.end(), '/', '\\');
  return p.size() > 1 && p.starts_with("\\\\") ? "smb" : "local";
}

std::string volumeCaption(platform::VolumeInformationQuery& volumes, std::string_view root) {
  std::string caption(root);
  if (caption.ends_with("\\")) caption.pop_back();
  caption = AsciiUpper(caption);
  auto info = volumes.GetVolumeInformation(std::string(root), 261, 32);
  if (!info) return caption;
  if (!info->file_system_name.empty()) caption += "  (" + info->file_system_name + ")";
  if (!info->volume_name.empty()) caption += "  " + info->volume_name;
  return caption;
}

std::string encryptionWarning(platform::Com& com, const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  auto volumes = bitlocker::InspectMounts(paths, com);
  const std::vector<std::string> warnings =
      volumes ? bitlocker::BackupWarnings(*volumes) : std::vector<std::string>{};
  if (warnings.empty())
    return "選択ボリュームに有効な BitLocker / デバイス暗号化は検出されませんでした";
  return JoinBlankLine(warnings);
}

// The flag says whether such a partition was found; the text is fit for display in every case, a
// failed listing included. Several finds are joined with " / ", each giving disk number, partition
// number and role.
std::pair<bool, std::string> inspectNonWindows(
    const std::function<Result<std::vector<disklayout::Disk>>()>& disks) {
  auto listed = disks();
  if (!listed) return {false, "Windows以外のパーティションを確認できませんでした。"};
  if (!disklayout::HasNonWindowsPartitions(*listed)) {
    return {false, "Windows以外のパーティションは検出されませんでした。"};
  }
  std::string summary = "検出: ";
  bool first = true;
  for (const disklayout::Disk& d : *listed) {
    for (const disklayout::Partition& p : d.Partitions) {
      if (!p.IsNonWindows()) continue;
      if (!first) summary += " / ";
      first = false;
      summary += "Disk " + std::to_string(p.DiskNumber) + " Part " +
                 std::to_string(p.PartitionNumber) + " (" + p.Role + ")";
    }
  }
  return {true, summary};
}

// Walks from the outermost error down the chain of causes and compares sentinels by address, so a
// request for confirmation is recognised even when other errors wrap it. The message is that of
// the matching link.
std::optional<std::string> ConfirmationText(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &confirmationError) return e->message();
  }
  return std::nullopt;
}

namespace {

// Built once, on first use, which C++ makes thread-safe for a local static. A volume encoded alone
// and one inside bootstrapView share it and so have the same shape.
const json::Record<volumeView>& VolumeRecord() {
  static const json::Record<volumeView> record({
      json::Member("path", &volumeView::path),
      json::Member("label", &volumeView::label),
      json::Member("selected", &volumeView::selected),
  });
  return record;
}

}  // namespace

OrderedJson ToJson(const volumeView& view) { return VolumeRecord().Encode(view); }

OrderedJson ToJson(const bootstrapView& view) {
  using json::Member;
  static const json::Record<bootstrapView> record({
      Member("canManageCommands", &bootstrapView::canManageCommands),
      Member("executionAccount", &bootstrapView::executionAccount),
      Member("settings", &bootstrapView::settings, json::ViaToJson<config::Settings>()),
      Member("status", &bootstrapView::status, json::ViaToJson<ipc::Status>(),
             {.write = json::Write::kOmitAbsent}),
      Member("volumes", &bootstrapView::volumes, VolumeRecord()),
      Member("logs", &bootstrapView::logs, json::ViaToJson<ipc::RunLogInfo>()),
      Member("nonWindowsAvailable", &bootstrapView::nonWindowsAvailable),
      Member("nonWindowsSummary", &bootstrapView::nonWindowsSummary),
  });
  return record.Encode(view);
}

// The thread starts in the body, once the members are initialised, because WipeAtExpiry uses the
// mutex and the pending credential straight away.
helmApplication::helmApplication(Services services, config::Settings settings)
    : services_(std::move(services)), settings_(std::move(settings)) {
  expiry_ = std::jthread([this](std::stop_token stop) { WipeAtExpiry(stop); });
}

// The join comes before the lock: the thread needs mu_ to return from its wait, so joining with
// mu_ held would deadlock.
helmApplication::~helmApplication() {
  expiry_.request_stop();
  if (expiry_.joinable()) expiry_.join();
  std::lock_guard lock(mu_);
  ForgetLocked();
}

config::Settings helmApplication::settings() {
  std::lock_guard lock(mu_);
  return settings_;
}

Result<ipc::Response> helmApplication::Call(ipc::Request request,
                                            std::chrono::milliseconds timeout) {
  return services_.pipe(std::move(request), timeout);
}

// Each pipe call may fail on its own: its fields then keep their defaults and the rest is still
// filled in, so a view comes back even when the scheduler does not answer.
bootstrapView helmApplication::bootstrap() {
  bootstrapView view;
  view.settings = settings();
  if (auto r = services_.pipe(RequestOf("GetStatus"), kQuickCall); r && r->Status) {
    view.status = r->Status;
  }
  if (auto r = services_.pipe(RequestOf("ListRunLogs"), kQuickCall); r && !r->RunLogs.empty()) {
    view.logs = r->RunLogs;
  }
  std::set<std::string> selected;
  if (view.settings.SourcePaths) {
    for (const std::string& p : *view.settings.SourcePaths) {
      selected.insert(AsciiUpper(config::CleanVolumeRoot(p)));
    }
  }
  for (const std::string& root : services_.drive_roots()) {
    volumeView v;
    v.path = config::CleanVolumeRoot(root);
    v.label = volumeCaption(*services_.volumes, v.path);
    v.selected = selected.contains(AsciiUpper(v.path));
    view.volumes.push_back(std::move(v));
  }
  std::tie(view.nonWindowsAvailable, view.nonWindowsSummary) = inspectNonWindows(services_.disks);
  if (auto r = services_.pipe(RequestOf("GetCommandCapabilities"), kQuickCall)) {
    view.canManageCommands = r->CanManageCommands;
    view.executionAccount = r->ExecutionAccount;
  }
  return view;
}

// The backend is derived from the path again, whatever the caller sent. The cached settings are
// replaced by those in the reply, not by those sent, and stay as they are when the reply has none.
Result<ipc::Response> helmApplication::save(saveInput input) {
  ipc::Request request = RequestOf("SaveSettings");
  // On the heap, so that moving the request on leaves no copy of the password behind.
  request.Password.reserve(kSecretCapacity);
  const bool with_token = !input.credentialToken.empty();
  if (with_token) {
    // This takes a copy. The parked credential stays until a reply says OK, so a failed save can
    // be repeated with the same token while it lasts.
    auto password = peekCredential(input.credentialToken);
    if (!password) return password.error();
    Wipe(input.password);
    request.Password.assign(reinterpret_cast<const char*>(password->data()), password->size());
  } else {
    request.Password = input.password;
  }
  // A token counts as a password even if the stored one is empty, whereas an empty typed password
  // means that none was given.
  request.PasswordProvided = with_token || !input.password.empty();
  input.settings.Connection.Backend = connectionBackendForPath(input.settings.Connection.Path);
  input.settings.NormalizeSources();
  request.Settings = input.settings;

  auto reply = services_.pipe(std::move(request), kDefaultCallTimeout);
  if (!reply) return reply;
  if (reply->OK && with_token) discardCredential(input.credentialToken);
  if (reply->Settings) {
    std::lock_guard lock(mu_);
    settings_ = *reply->Settings;
  }
  return reply;
}

// The random bytes are drawn before anything is forgotten, so a failure there leaves an earlier
// credential in place. There is a single slot: a successful call makes the previous token useless
// at once.
Result<std::string> helmApplication::storeCredential(SecretBytes password) {
  Bytes raw(32);
  KV_TRY(services_.random->Fill(raw));
  std::string token = Base64URL(raw);
  Wipe(raw);
  std::lock_guard lock(mu_);
  ForgetLocked();
  pending_.emplace();
  pending_->token = token;
  pending_->password = std::move(password);
  // `expires` uses the injected clock and decides whether peekCredential accepts the token;
  // `wipe_at` uses the real steady clock, which the thread can wait on. With DefaultServices both
  // read the same clock.
  pending_->expires = services_.now() + kCredentialLifetime;
  pending_->wipe_at = std::chrono::steady_clock::now() + kCredentialLifetime;
  changed_.notify_all();
  return token;
}

Result<SecretBytes> helmApplication::peekCredential(std::string_view token) {
  std::lock_guard lock(mu_);
  if (!pending_ || pending_->token != token) return Error(kCredentialExpired);
  // Tested here too, since the thread follows another clock and may not have woken yet. An unknown
  // token and an expired one give the same error.
  if (services_.now() > pending_->expires) {
    ForgetLocked();
    return Error(kCredentialExpired);
  }
  return pending_->password.Clone();
}

// The token is compared because a new credential may have been stored while save waited for its
// reply, and that one must survive.
void helmApplication::discardCredential(std::string_view token) {
  std::lock_guard lock(mu_);
  if (pending_ && pending_->token == token) ForgetLocked();
}

// The caller must hold mu_. Notifying wakes the thread, which would otherwise sleep on towards the
// deadline of a credential that is gone.
void helmApplication::ForgetLocked() {
  if (!pending_) return;
  pending_->password.Clear();
  pending_.reset();
  changed_.notify_all();
}

// Alternates between two waits, one for a credential to appear and one for its deadline. Both
// release mu_ while sleeping and end early on a stop request.
void helmApplication::WipeAtExpiry(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!pending_) {
      changed_.wait(lock, stop, [&] { return pending_.has_value(); });
      continue;
    }
    const auto wipe_at = pending_->wipe_at;
    // Copied, because pending_ may be reset or refilled during the wait; the token tells a
    // replacement from the credential being timed.
    const std::string token = pending_->token;
    // True means the credential was dropped or replaced, and the loop starts again with the
    // current state. False means the deadline passed or a stop was requested, hence the separate
    // stop test.
    const bool changed = changed_.wait_until(lock, stop, wipe_at,
                                             [&] { return !pending_ || pending_->token != token; });
    if (changed || stop.stop_requested()) continue;
    if (pending_ && pending_->token == token) ForgetLocked();
  }
}

// Types other than StartBackupNow go straight to the pipe, with the password and `confirmed`
// unused.
Result<ipc::Response> helmApplication::operation(const std::string& type,
                                                 const std::string& current_password,
                                                 bool confirmed) {
  ipc::Request request = RequestOf(type);
  if (type == "StartBackupNow") {
    // Copied in a short scope, so that mu_ is free during the BitLocker inspection and the pipe
    // call.
    std::vector<std::string> sources;
    {
      std::lock_guard lock(mu_);
      if (settings_.SourcePaths) sources = *settings_.SourcePaths;
    }
    if (sources.empty()) return Error(kNoSources);
    if (!confirmed) {
      auto volumes = bitlocker::InspectMounts(sources, *services_.com);
      const std::vector<std::string> warnings =
          volumes ? bitlocker::BackupWarnings(*volumes) : std::vector<std::string>{};
      // Nothing has been sent yet. The caller can get the text from ConfirmationText, ask the user
      // and call again with `confirmed` set, which skips the inspection.
      if (!warnings.empty()) return Error(confirmationError, JoinBlankLine(warnings));
    }
    request.CurrentPassword.reserve(kSecretCapacity);
    request.CurrentPassword = current_password;
  }
  return services_.pipe(std::move(request), kDefaultCallTimeout);
}

std::string helmApplication::warningsFor(const std::vector<std::string>& paths) {
  return encryptionWarning(*services_.com, paths);
}

Result<PromptedCredential> helmApplication::prompt(const credentialRequest& request) {
  return promptCredentials(*services_.dialogs, 0, request.Path, request.Domain, request.Username);
}

// No object exists without settings from the scheduler. A failed call keeps the pipe's error as
// its cause. `services` is moved into the object only after it has served for that call.
Result<std::unique_ptr<helmApplication>> newHelmApplication(Services services) {
  auto reply = services.pipe(RequestOf("GetSettings"), kDefaultCallTimeout);
  if (!reply) return Error("Scheduler に接続できません: " + reply.error().message(), reply.error());
  if (!reply->Settings) return Error("Scheduler から設定を取得できません");
  config::Settings settings = *reply->Settings;
  settings.NormalizeSources();
  return std::make_unique<helmApplication>(std::move(services), std::move(settings));
}

}  // namespace kv::helm
