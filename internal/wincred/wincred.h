#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/ui/dialogs.h"

// The Windows credential prompt and the user-name rules that go with it.
namespace kv::wincred {

// The user dismissed the credential prompt.
inline constexpr Sentinel errCredentialPromptCanceled{"credential prompt canceled"};

// A text for the prompt holds a NUL character and cannot be handed to Windows.
inline constexpr Sentinel ErrInvalidText{"invalid argument"};

// What the user entered. The password is zeroed when the record goes away.
struct Credential {
  std::string domain;
  std::string user;
  std::string password;

  Credential() = default;
  Credential(const Credential&) = delete;
  Credential& operator=(const Credential&) = delete;
  // Moving copies the password and zeroes the source's, so that no copy stays behind
  // in the moved-from text.
  Credential(Credential&& other) noexcept;
  Credential& operator=(Credential&& other) noexcept;
  ~Credential();
};

// A domain and a user name.
struct UserName {
  std::string domain;
  std::string user;
  bool operator==(const UserName&) const = default;
};

// The buffers of the prompt's user field and password, in UTF-16 units with the
// terminating zero.
inline constexpr std::size_t kUserUnits = 514;
inline constexpr std::size_t kPasswordUnits = 257;

// The texts of one prompt, shown as they are: the caption, the message, the target
// name and the text the user field is filled with (none when empty).
struct PromptTexts {
  std::string_view caption;
  std::string_view message;
  std::string_view target;
  std::string_view prefill;
};

// Shows the credential prompt through the bound procedure `proc` in a dialog owned
// by `owner` (0: none), with generic credentials only, always shown, no
// certificates and nothing kept by the system, and the incorrect-password hint
// when `auth_error` is not 0. The prefill is cut to kUserUnits - 1 units, never
// within a surrogate pair. Returns the entered domain (`domain`, trimmed, when the
// user field names none; see SplitUser), user name and password. Errors:
// ErrInvalidText for a text with a NUL character, errCredentialPromptCanceled when
// the user cancels, and "FAILURE_CONTEXT: SYSTEM ERROR" for any other failure. The
// password buffer is zeroed on every way out. Blocks until the user answers.
Result<Credential> ShowPrompt(platform::CredUIPromptProc& proc, platform::WindowHandle owner,
                              const PromptTexts& texts, std::string_view domain,
                              std::uint32_t auth_error, std::string_view failure_context);

// Shows the credential prompt through one dialog facility and binds its procedure
// on first use (a failed binding is tried again at the next use). Thread-safe:
// concurrent prompts each get their own buffers and dialog.
class Prompter {
 public:
  explicit Prompter(platform::Dialogs& dialogs) : dialogs_(dialogs) {}

  // Asks for the credentials of `target` (made a target name with TargetName) in a
  // dialog owned by `owner` (0: none), with the user field filled with
  // FormatUser(domain, user) when that is not empty, and the incorrect-password hint
  // when `auth_error` is not 0. A blank caption becomes "Kelvora", a blank message
  // "接続するためのユーザー名とパスワードを入力してください。". Returns the entered
  // domain (the given one, trimmed, when the user field names none), user name and
  // password. Errors: "資格情報ダイアログを開けません: CAUSE" when the procedure
  // cannot be bound, ErrInvalidText for a text with a NUL character,
  // errCredentialPromptCanceled when the user cancels, and
  // "資格情報ダイアログを表示できません: SYSTEM ERROR" for any other failure. The
  // password buffer is zeroed on every way out.
  Result<Credential> Prompt(platform::WindowHandle owner, std::string_view caption,
                            std::string_view message, std::string_view target,
                            std::string_view domain, std::string_view user,
                            std::uint32_t auth_error);

 private:
  Result<std::shared_ptr<platform::CredUIPromptProc>> Bind();

  platform::Dialogs& dialogs_;
  std::mutex mu_;
  std::shared_ptr<platform::CredUIPromptProc> proc_;  // Guarded by mu_.
};

// Prompter::Prompt through the process-wide prompter over LocalDialogs().
Result<Credential> Prompt(platform::WindowHandle owner, std::string_view caption,
                          std::string_view message, std::string_view target,
                          std::string_view domain, std::string_view user, std::uint32_t auth_error);

// Whether `err` is or wraps errCredentialPromptCanceled.
bool IsCanceled(const Error& err);

// The text the prompt's user field is filled with: "" for an empty user name; the
// user name alone when it holds "\" or "@" or when the domain is empty or "."; else
// "DOMAIN\user". "/" counts as "\" and both parts are trimmed.
std::string FormatUser(std::string_view domain, std::string_view user);

// Splits the text of the prompt's user field: "user@domain" (the last "@", when it
// is not the first character), else "DOMAIN\user" (the first "\"), else a user name
// without a domain. "/" counts as "\"; the text and both parts are trimmed.
UserName SplitUser(std::string_view text);

// The target name for `path`: "\\server\share" for a UNC path (deeper folders
// dropped), "\\server" when only a server is named, any other non-blank path as it
// is (with "\" for "/", trimmed), and "Kelvora" for a blank one.
std::string TargetName(std::string_view path);

}  // namespace kv::wincred
