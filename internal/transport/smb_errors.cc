/*
 * Sorts errors of network shares into credential conflicts, refused logons and passing network
 * trouble, and turns them into short texts for the user. A connection failure carries its Win32
 * code as a cause below the `ErrSMBNet` link, where the classifiers look first. Searching the
 * message text is the fallback for errors that carry no code.
 */
#include <algorithm>
#include <initializer_list>
#include <string>

#include "internal/base/unicode.h"
#include "internal/platform/core/win32.h"
#include "internal/transport/transport.h"
#include "internal/transport/transport_internal.h"

namespace kv::transport {
namespace {

constexpr char kConflictText[] =
    "同じサーバーへ別の資格情報で接続済みです。エクスプローラー等の接続を切るか、同じユーザーで開い"
    "てください";
constexpr char kLogonText[] = "認証に失敗しました。ユーザー名とパスワードを確認してください";
constexpr char kTransientText[] = "ネットワークに一時接続できません。再接続してください";
// Counts bytes, not characters: 120 bytes hold 40 Japanese characters of three bytes each.
constexpr std::size_t kMaxTextBytes = 120;

bool HasWin32Code(const Error& err, std::initializer_list<std::uint32_t> codes) {
  return std::any_of(codes.begin(), codes.end(),
                     [&](std::uint32_t c) { return err.Has(platform::Win32Code(c)); });
}

bool CodeIn(std::optional<std::uint32_t> code, std::initializer_list<std::uint32_t> codes) {
  return code && std::find(codes.begin(), codes.end(), *code) != codes.end();
}

// Only the error text is lowered, so needles must be given in lower case to match.
bool TextHasAny(const Error& err, std::initializer_list<std::string_view> needles) {
  std::string text = AsciiLower(err.message());
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return text.find(n) != std::string::npos; });
}

}  // namespace

Error smbNetError(std::uint32_t code) {
  Error cause = platform::Win32Error(code);
  return Error(ErrSMBNet,
               "WNetAddConnection2W failed: code=" + std::to_string(code) + ": " + cause.message(),
               cause);
}

// Walks down the cause chain to the last `ErrSMBNet` link of a run and reads the code from the
// cause below it. A Win32 error without such a link gives no code, which sets connection results
// apart from file errors.
std::optional<std::uint32_t> smbNetCode(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    // The ErrSMBNet link itself, not a wrapper above it.
    const Error* next = e->cause();
    if (e->sentinel() == &ErrSMBNet && (next == nullptr || next->sentinel() != &ErrSMBNet)) {
      if (next == nullptr) return std::nullopt;
      return platform::Win32CodeOf(*next);
    }
  }
  return std::nullopt;
}

bool isStaleSMBSessionError(const Error& err) {
  if (smbNetCode(err) == platform::ERROR_SESSION_CREDENTIAL_CONFLICT) return true;
  return TextHasAny(
      err, {"code=1219", "error_session_credential_conflict", "multiple connections to a server"});
}

bool IsSessionCredentialConflict(const Error& err) { return isStaleSMBSessionError(err); }

// Codes 1214 and 1232 count only as the result of a connection attempt; the path rule below does
// not list them.
bool isTransientSMBError(const Error& err) {
  if (CodeIn(smbNetCode(err), {51, 53, 59, 64, 67, 1214, 1222, 1231, 1232})) return true;
  return isTransientPathError(err);
}

bool isTransientPathError(const Error& err) {
  if (HasWin32Code(err, {51, 53, 59, 64, 67, 1222, 1231})) return true;
  return TextHasAny(
      err, {"network path was not found", "code=53", "code=67", "network name cannot be found",
            "network location cannot be reached", "指定されたネットワーク名は利用できません",
            "ネットワーク パスが見つかりません"});
}

bool IsLogonError(const Error& err) {
  if (CodeIn(smbNetCode(err), {1326, 86}) || HasWin32Code(err, {1326, 86})) return true;
  return TextHasAny(err, {"user name or password", "logon failure", "ユーザー名またはパスワード",
                          "code=1326", "error_logon_failure"});
}

bool IsSMBFailure(const Error& err) {
  return isStaleSMBSessionError(err) || IsLogonError(err) || isTransientSMBError(err);
}

// Other errors pass through whole, with their causes and at full length.
Error SMBUserError(const Error& err) { return IsSMBFailure(err) ? FormatSMBError(err) : err; }

// The first matching class wins, in the order conflict, logon, transient. The result is a new
// error without a cause, so classify by code before formatting.
Error FormatSMBError(const Error& err) {
  if (isStaleSMBSessionError(err)) return Error(kConflictText);
  if (IsLogonError(err)) return Error(kLogonText);
  if (isTransientSMBError(err)) return Error(kTransientText);
  const std::string& text = err.message();
  if (text.size() <= kMaxTextBytes) return Error(text);
  // Cut at the start of a character, never inside a UTF-8 sequence.
  std::size_t cut = kMaxTextBytes - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // Byte 117 is the first one dropped, so the text with its three dots stays within 120 bytes. If
  // that byte continues a character, the cut moves back to where the character starts.
  return Error(text.substr(0, cut) + "...");
}

Result<> FormatSMBError(const Result<>& result) {
  if (result) return {};
  return FormatSMBError(result.error());
}

}  // namespace kv::transport
