/*
 * Asks the user for credentials through the Windows credential dialog and returns domain, user and
 * password. Prompt binds the dialog function, replaces blank texts with defaults and passes
 * everything to ShowPrompt, which converts to UTF-16, runs the dialog and splits the name that was
 * typed. FormatUser builds the name shown at the start, and SplitUser takes the entered one apart
 * again. Password copies held in the dialog buffer and in Credential are wiped when they are
 * dropped or replaced.
 */
#include "internal/wincred/wincred.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "internal/base/scope_exit.h"
#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/platform/core/win32.h"

namespace kv::wincred {
namespace {

constexpr std::uint32_t kPromptFlags =
    platform::CREDUI_FLAGS_GENERIC_CREDENTIALS | platform::CREDUI_FLAGS_ALWAYS_SHOW_UI |
    platform::CREDUI_FLAGS_EXCLUDE_CERTIFICATES | platform::CREDUI_FLAGS_DO_NOT_PERSIST;

std::string Backslashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The UTF-16 form of `s`; ErrInvalidText for a NUL character.
Result<std::u16string> Utf16Text(std::string_view s) {
  if (s.find('\0') != std::string_view::npos) return Error(ErrInvalidText);
  std::optional<std::u16string> wide = ToUtf16(ToValidUtf8(s));
  if (!wide) return Error(ErrInvalidText);
  return *wide;
}

// Without a zero, `find` gives npos and the minimum takes the whole buffer, so a completely filled
// buffer isn't read past its end.
std::u16string_view UpToZero(std::span<const char16_t> buf) {
  std::u16string_view s(buf.data(), buf.size());
  return s.substr(0, std::min(s.find(u'\0'), s.size()));
}

}  // namespace

// The password is copied, not moved: moving a short string may leave its characters in the
// source's inline buffer. Wiping the source afterwards leaves one live copy.
Credential::Credential(Credential&& other) noexcept
    : domain(std::move(other.domain)), user(std::move(other.user)), password(other.password) {
  Wipe(other.password);
  other.password.clear();
}

Credential& Credential::operator=(Credential&& other) noexcept {
  // Without this test, assigning an object to itself would wipe its own password.
  if (this != &other) {
    domain = std::move(other.domain);
    user = std::move(other.user);
    // Has to come before the assignment, which may free the old buffer with the characters still
    // in it.
    Wipe(password);
    password = other.password;
    Wipe(other.password);
    other.password.clear();
  }
  return *this;
}

Credential::~Credential() { Wipe(password); }

// Binds on first use and keeps the result; after a failure `proc_` stays empty, so the next call
// tries again. The lock ends with this method, so it isn't held while a dialog is open.
Result<std::shared_ptr<platform::CredUIPromptProc>> Prompter::Bind() {
  std::lock_guard lock(mu_);
  if (!proc_) {
    KV_ASSIGN_OR_RETURN(proc_, dialogs_.BindCredUIPromptForCredentials());
  }
  return proc_;
}

Result<Credential> ShowPrompt(platform::CredUIPromptProc& proc, platform::WindowHandle owner,
                              const PromptTexts& texts, std::string_view domain,
                              std::uint32_t auth_error, std::string_view failure_context) {
  KV_ASSIGN_OR_RETURN(std::u16string caption16, Utf16Text(texts.caption));
  KV_ASSIGN_OR_RETURN(std::u16string message16, Utf16Text(texts.message));
  KV_ASSIGN_OR_RETURN(std::u16string target16, Utf16Text(texts.target));

  std::vector<char16_t> user_buf(kUserUnits, u'\0');
  std::vector<char16_t> password_buf(kPasswordUnits, u'\0');
  // Declared right after the buffer, so every later return wipes it, including cancel, a dialog
  // error and a prefill that can't be converted. It runs before the vector frees its memory.
  ScopeExit zero_password{[&] { Wipe(password_buf); }};
  if (!texts.prefill.empty()) {
    KV_ASSIGN_OR_RETURN(std::u16string prefill16, Utf16Text(texts.prefill));
    // Leaves at least one unit free; the buffer is filled with zeros, so the cut name stays
    // terminated.
    std::size_t n = std::min(prefill16.size(), kUserUnits - 1);
    // Never keep half of a surrogate pair.
    if (n < prefill16.size() && n > 0 && prefill16[n - 1] >= 0xD800 && prefill16[n - 1] < 0xDC00) {
      --n;
    }
    std::copy_n(prefill16.begin(), n, user_buf.begin());
  }

  platform::CredUIInfo info;
  info.size = sizeof(platform::CredUIInfo);
  info.owner = owner;
  info.message = message16;
  info.caption = caption16;
  info.banner = 0;

  std::uint32_t flags = kPromptFlags;
  if (auth_error != 0) flags |= platform::CREDUI_FLAGS_INCORRECT_PASSWORD;
  std::int32_t save = 0;
  std::uint32_t rc = proc.Call(&info, target16, auth_error, user_buf, password_buf, &save, flags);
  // Returned without `failure_context`: cancelling is the user's choice, and callers tell it apart
  // with IsCanceled.
  if (rc == platform::ERROR_CANCELLED) return Error(errCredentialPromptCanceled);
  if (rc != platform::ERROR_SUCCESS) return platform::Win32Error(rc).Wrap(failure_context);

  UserName entered = SplitUser(FromUtf16(UpToZero(user_buf)));
  Credential out;
  // A typed domain wins. With "alice" typed and CORP passed in, the result is CORP and alice; with
  // "LAB\alice" it is LAB.
  out.domain = entered.domain.empty() ? Trimmed(domain) : std::move(entered.domain);
  out.user = std::move(entered.user);
  out.password = FromUtf16(UpToZero(password_buf));
  return out;
}

Result<Credential> Prompter::Prompt(platform::WindowHandle owner, std::string_view caption,
                                    std::string_view message, std::string_view target,
                                    std::string_view domain, std::string_view user,
                                    std::uint32_t auth_error) {
  auto proc = Bind();
  if (!proc) return proc.error().Wrap("資格情報ダイアログを開けません");

  std::string caption_text = Trimmed(caption);
  if (caption_text.empty()) caption_text = "Kelvora";
  std::string message_text = Trimmed(message);
  if (message_text.empty())
    message_text = "接続するためのユーザー名とパスワードを入力してください。";
  const std::string target_name = TargetName(target);
  // Empty when no user is given, even if a domain is, and the dialog then opens with a blank name.
  const std::string prefill = FormatUser(domain, user);
  return ShowPrompt(**proc, owner, {caption_text, message_text, target_name, prefill}, domain,
                    auth_error, "資格情報ダイアログを表示できません");
}

Result<Credential> Prompt(platform::WindowHandle owner, std::string_view caption,
                          std::string_view message, std::string_view target,
                          std::string_view domain, std::string_view user,
                          std::uint32_t auth_error) {
  // Created once and never deleted, so the bound function is shared by all calls and no destructor
  // runs at exit.
  static Prompter* prompter = new Prompter(platform::LocalDialogs());
  return prompter->Prompt(owner, caption, message, target, domain, user, auth_error);
}

bool IsCanceled(const Error& err) { return err.Is(errCredentialPromptCanceled); }

// CORP and alice give "CORP\alice". A user that already contains a backslash or "@" is kept as it
// is, and so is one whose domain is empty or ".".
std::string FormatUser(std::string_view domain, std::string_view user) {
  std::string d = Trimmed(Backslashed(domain));
  std::string u = Trimmed(Backslashed(user));
  if (u.empty()) return std::string();
  if (u.find_first_of("\\@") != std::string::npos || d.empty() || d == ".") return u;
  return d + "\\" + u;
}

// "@" is tried first and splits at its last occurrence: "a@b@corp" gives domain "corp" and user
// "a@b". A leading "@" doesn't count as a separator. Otherwise the first backslash splits, and a
// name without either has an empty domain.
UserName SplitUser(std::string_view text) {
  std::string s = Trimmed(Backslashed(text));
  if (s.empty()) return {};
  std::size_t at = s.rfind('@');
  if (at != std::string::npos && at > 0) {
    return {Trimmed(std::string_view(s).substr(at + 1)),
            Trimmed(std::string_view(s).substr(0, at))};
  }
  std::size_t slash = s.find('\\');
  if (slash != std::string::npos) {
    return {Trimmed(std::string_view(s).substr(0, slash)),
            Trimmed(std::string_view(s).substr(slash + 1))};
  }
  return {std::string(), s};
}

// Cuts a UNC path down to server and share: "//srv/data/x" gives "\\srv\data", and "\\srv" stays.
// Other text is returned trimmed with backslashes, and blank input gives the default name, so the
// result is never empty.
std::string TargetName(std::string_view path) {
  std::string s = Trimmed(Backslashed(path));
  if (s.starts_with("\\\\")) {
    std::string_view rest = std::string_view(s).substr(2);
    std::size_t first_end = rest.find('\\');
    std::string_view server = rest.substr(0, first_end);
    std::string_view share;
    if (first_end != std::string_view::npos) {
      share = rest.substr(first_end + 1);
      share = share.substr(0, share.find('\\'));
    }
    if (!server.empty() && !share.empty()) {
      return "\\\\" + std::string(server) + "\\" + std::string(share);
    }
    if (!server.empty()) return "\\\\" + std::string(server);
  }
  if (!s.empty()) return s;
  return "Kelvora";
}

}  // namespace kv::wincred
