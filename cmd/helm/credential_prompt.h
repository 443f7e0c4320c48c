#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/wipe.h"
#include "internal/platform/ui/dialogs.h"
#include "internal/wincred/wincred.h"

namespace kv::helm {

// The user dismissed the credential prompt: the sentinel of every credential prompt.
using wincred::errCredentialPromptCanceled;

// The prompt's message to the user.
inline constexpr char kCredentialPromptMessage[] =
    "バックアップ保存先へ接続するための資格情報を入力してください。";

// What the user entered in the credential prompt. The password is zeroed when the
// record goes away.
struct PromptedCredential {
  std::string domain;
  std::string username;
  SecretBytes password;
};

// Shows the system credential prompt for the destination `path` with the caption
// "Kelvora v" and the version, the user field prefilled from `domain` and
// `username`, and nothing stored by the system. Returns the entered domain (the
// given one, trimmed, when the user field names none), user name and password.
// Errors: the binding's failure unchanged, errCredentialPromptCanceled, or
// "資格情報ダイアログ: " and the system error, and wincred::ErrInvalidText for a
// text with a NUL character. The prompt is wincred::ShowPrompt with at most 513
// units of the prefill; its password buffer is zeroed on every way out. Blocks
// until the user answers.
Result<PromptedCredential> promptCredentials(platform::Dialogs& dialogs,
                                             platform::WindowHandle owner, std::string_view path,
                                             std::string_view domain, std::string_view username);

// The prompt's target name: "\\server\share" for a UNC path (deeper folders cut
// off, an empty share kept), any other non-empty path as it is (trimmed, "\" for
// "/"), and "Kelvora" for an empty one.
std::string credentialTarget(std::string_view path);

// The text the user field is prefilled with: the trimmed user name, or "DOMAIN\"
// and the user name when the domain is neither empty nor "." and the name holds no
// "\" or "@".
std::string credentialPrefill(std::string_view domain, std::string_view username);

}  // namespace kv::helm
