#include "cmd/helm/credential_prompt.h"

#include <algorithm>
#include <span>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/platform/core/win32.h"
#include "internal/version/version.h"
#include "internal/wincred/wincred.h"

namespace kv::helm {
namespace {

// Prompt flags: generic credentials, always shown, no certificates, nothing kept
// in the system's credential store.
constexpr std::uint32_t kPromptFlags =
    platform::CREDUI_FLAGS_GENERIC_CREDENTIALS | platform::CREDUI_FLAGS_ALWAYS_SHOW_UI |
    platform::CREDUI_FLAGS_EXCLUDE_CERTIFICATES | platform::CREDUI_FLAGS_DO_NOT_PERSIST;
static_assert(kPromptFlags == 0x4008A);

std::string Backslashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::u16string Wide(std::string_view s) {
  return ToUtf16(ToValidUtf8(s)).value_or(std::u16string());
}

std::u16string_view UpToZero(std::span<const char16_t> buf) {
  const auto end = std::find(buf.begin(), buf.end(), u'\0');
  return std::u16string_view(buf.data(), static_cast<std::size_t>(end - buf.begin()));
}

struct ZeroOnExit {
  std::vector<char16_t>& buf;
  ~ZeroOnExit() {
    volatile char16_t* p = buf.data();
    for (std::size_t i = 0; i < buf.size(); ++i) p[i] = u'\0';
  }
};

}  // namespace

std::string credentialTarget(std::string_view path) {
  const std::string s(TrimSpace(Backslashed(path)));
  if (s.starts_with("\\\\")) {
    const std::string_view rest = std::string_view(s).substr(2);
    const std::size_t first = rest.find('\\');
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
  if (!d.empty() && d != "." && user.find_first_of("\\@") == std::string::npos) {
    return std::string(d) + "\\" + user;
  }
  return user;
}

Result<PromptedCredential> promptCredentials(platform::Dialogs& dialogs,
                                             platform::WindowHandle owner, std::string_view path,
                                             std::string_view domain, std::string_view username) {
  KV_ASSIGN_OR_RETURN(auto proc, dialogs.BindCredUIPromptForCredentials());
  const std::u16string caption = Wide(version::Header("Kelvora"));
  const std::u16string message = Wide(kCredentialPromptMessage);
  const std::u16string target = Wide(credentialTarget(path));

  std::vector<char16_t> user_buf(kCredentialUserUnits, u'\0');
  std::vector<char16_t> password_buf(kCredentialPasswordUnits, u'\0');
  ZeroOnExit zero_password{password_buf};
  const std::u16string prefill = Wide(credentialPrefill(domain, username));
  std::copy_n(prefill.begin(), std::min(prefill.size(), kCredentialUserUnits - 1),
              user_buf.begin());

  platform::CredUIInfo info;
  info.size = sizeof(platform::CredUIInfo);
  info.owner = owner;
  info.message = message;
  info.caption = caption;
  info.banner = 0;
  std::int32_t save = 0;
  const std::uint32_t rc =
      proc->Call(&info, target, 0, user_buf, password_buf, &save, kPromptFlags);
  if (rc == platform::ERROR_CANCELLED) return Error(errCredentialPromptCanceled);
  if (rc != platform::ERROR_SUCCESS) {
    return platform::Win32Error(rc).Wrap("資格情報ダイアログ");
  }

  const wincred::UserName entered = wincred::SplitUser(FromUtf16(UpToZero(user_buf)));
  PromptedCredential out;
  out.domain = entered.domain.empty() ? std::string(TrimSpace(domain)) : entered.domain;
  out.username = entered.user;
  std::string password = FromUtf16(UpToZero(password_buf));
  out.password = SecretBytes(std::vector<std::uint8_t>(password.begin(), password.end()));
  Wipe(password);
  return out;
}

}  // namespace kv::helm
