/*
 * Prepares the texts of the system credential prompt, shows it through wincred::ShowPrompt and
 * repacks the answer. The prompt function is bound first, so a failed binding returns before a
 * text is built.
 */
#include "cmd/helm/credential_prompt.h"

#include <algorithm>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/version/version.h"
#include "internal/wincred/wincred.h"

namespace kv::helm {
namespace {

std::string Backslashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

std::string credentialTarget(std::string_view path) {
  // Slashes are turned before the prefix test, so "//nas/share" counts as a UNC path too.
  const std::string s(TrimSpace(Backslashed(path)));
  if (s.starts_with("\\\\")) {
    const std::string_view rest = std::string_view(s).substr(2);
    const std::size_t first = rest.find('\\');
    // For "\\nas\share\dir", rest is "nas\share\dir" and first is 3; the share is cut at the next
    // backslash, giving "\\nas\share". "\\nas" has no further backslash and falls through to be
    // returned as it is.
    if (first != std::string_view::npos) {
      std::string_view share = rest.substr(first + 1);
      share = share.substr(0, share.find('\\'));
      return "\\\\" + std::string(rest.substr(0, first)) + "\\" + std::string(share);
    }
  }
  if (!s.empty()) return s;
  return "Kelvora";
}

std::string credentialPrefill(std::string_view domain, std::string_view username) {
  const std::string user(TrimSpace(username));
  const std::string_view d = domain;
  // A name with "\" or "@" already carries its domain, so a prefix would name two.
  if (!d.empty() && d != "." && user.find_first_of("\\@") == std::string::npos) {
    return std::string(d) + "\\" + user;
  }
  return user;
}

Result<PromptedCredential> promptCredentials(platform::Dialogs& dialogs,
                                             platform::WindowHandle owner, std::string_view path,
                                             std::string_view domain, std::string_view username) {
  KV_ASSIGN_OR_RETURN(auto proc, dialogs.BindCredUIPromptForCredentials());
  const std::string caption = version::Header("Kelvora");
  const std::string target = credentialTarget(path);
  const std::string prefill = credentialPrefill(domain, username);
  KV_ASSIGN_OR_RETURN(
      wincred::Credential entered,
      wincred::ShowPrompt(*proc, owner, {caption, kCredentialPromptMessage, target, prefill},
                          domain, 0, "資格情報ダイアログ"));
  PromptedCredential out;
  out.domain = std::move(entered.domain);
  out.username = std::move(entered.user);
  out.password =
      SecretBytes(std::vector<std::uint8_t>(entered.password.begin(), entered.password.end()));
  return out;
}

}  // namespace kv::helm
