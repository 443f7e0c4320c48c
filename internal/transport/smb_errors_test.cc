/*
 * Pins down how share errors are classified and worded. One table sends each sample error through
 * all the classifiers and the formatter, so an overlap between the classes shows up at once. The
 * other tests cover the code kept in the cause chain, the cut of long texts and the handling of
 * success.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/base/unicode.h"
#include "internal/platform/core/win32.h"
#include "internal/transport/transport.h"
#include "internal/transport/transport_internal.h"

namespace kv::transport {
namespace {

using platform::Win32Error;

// These texts are written out again here, so a changed wording in the formatter fails the tests
// until both places agree.
constexpr char kConflict[] =
    "同じサーバーへ別の資格情報で接続済みです。エクスプローラー等の接続を切るか、同じユーザーで開い"
    "てください";
constexpr char kLogon[] = "認証に失敗しました。ユーザー名とパスワードを確認してください";
constexpr char kTransient[] = "ネットワークに一時接続できません。再接続してください";

TEST(SmbNetErrorTest, TextAndCodeStayReachable) {
  Error err = smbNetError(1326).Wrap("connect");
  EXPECT_EQ(err.message(),
            "connect: WNetAddConnection2W failed: code=1326: "
            "ユーザー名またはパスワードが正しくありません。");
  EXPECT_EQ(smbNetCode(err), 1326u);
  EXPECT_TRUE(err.Has(platform::Win32Code(1326)));
  EXPECT_EQ(platform::Win32CodeOf(err), 1326u);
  // A bare Win32 error has no `ErrSMBNet` link, so it gives no connection code although its number
  // is the same.
  EXPECT_EQ(smbNetCode(Win32Error(1326)), std::nullopt);
}

struct ClassifyCase {
  const char* name;
  Error err;
  bool conflict;
  bool logon;
  bool transient;
  bool transient_path;
  // What `FormatSMBError` must return: a fixed text for the three classes, otherwise the message
  // itself, cut if too long. For 1232 on `stat x`, the prefix takes 8 bytes and 36 characters take
  // 108, so 116 bytes stay before the dots.
  std::string formatted;
};

TEST(ClassifyTest, Table) {
  const std::string long_text(121, 'x');
  // Names starting with "net" mark connection results, "win32" plain system errors and "text"
  // errors known only by their words. Code 51 as a connection result sets both transient flags,
  // because the path rule finds the Win32 code in the cause. Code 1214 is not in the path rule's
  // list and sets only the first flag.
  const std::vector<ClassifyCase> cases = {
      {"net 1219", smbNetError(1219), true, false, false, false, kConflict},
      {"text code=1219", Error("boom code=1219"), true, false, false, false, kConflict},
      {"text conflict name", Error("ERROR_SESSION_CREDENTIAL_CONFLICT"), true, false, false, false,
       kConflict},
      {"text multiple connections",
       Error("Multiple connections to a server or shared resource by the same user"), true, false,
       false, false, kConflict},
      {"net 1326", smbNetError(1326), false, true, false, false, kLogon},
      {"net 86", smbNetError(86), false, true, false, false, kLogon},
      {"win32 1326 wrapped", Win32Error(1326, "open x").Wrap("probe"), false, true, false, false,
       kLogon},
      {"text logon failure", Error("Logon failure: unknown user"), false, true, false, false,
       kLogon},
      {"text japanese logon", Error("ユーザー名またはパスワードが正しくありません。"), false, true,
       false, false, kLogon},
      {"text error_logon_failure", Error("ERROR_LOGON_FAILURE"), false, true, false, false, kLogon},
      {"net 51", smbNetError(51), false, false, true, true, kTransient},
      {"net 53", smbNetError(53), false, false, true, true, kTransient},
      {"net 59", smbNetError(59), false, false, true, true, kTransient},
      {"net 64", smbNetError(64), false, false, true, true, kTransient},
      {"net 67", smbNetError(67), false, false, true, true, kTransient},
      {"net 1214 only as a connection result", smbNetError(1214), false, false, true, false,
       kTransient},
      {"win32 1214 is not", Win32Error(1214, "stat x"), false, false, false, false,
       "stat x: ネットワーク名の形式が間違っています。"},
      {"net 1222", smbNetError(1222), false, false, true, true, kTransient},
      {"net 1231", smbNetError(1231), false, false, true, true, kTransient},
      // Transient by its code as a connection result; its Japanese system text is none
      // of the texts that the path rule knows.
      {"net 1232", smbNetError(1232), false, false, true, false, kTransient},
      {"win32 1232 only as a connection result", Win32Error(1232, "stat x"), false, false, false,
       false,
       "stat x: ネットワークの場所にアクセスできません。ネットワークのトラブルシューティ..."},
      {"win32 59 in a path failure", Win32Error(59, "stat x"), false, false, true, true,
       kTransient},
      {"text network path", Error("The network path was not found."), false, false, true, true,
       kTransient},
      {"text japanese path", Error("ネットワーク パスが見つかりません。"), false, false, true, true,
       kTransient},
      {"text japanese name", Error("指定されたネットワーク名は利用できません。"), false, false,
       true, true, kTransient},
      {"net 1312 is none of them", smbNetError(1312), false, false, false, false,
       "WNetAddConnection2W failed: code=1312: 指定されたログオン "
       "セッションは存在しません。既に終..."},
      {"not found is shown as it is", Win32Error(2, "stat \\\\nas\\b\\pc1"), false, false, false,
       false, "stat \\\\nas\\b\\pc1: 指定されたファイルが見つかりません。"},
      {"121 bytes are cut", Error(long_text), false, false, false, false,
       std::string(117, 'x') + "..."},
      {"120 bytes stay", Error(std::string(120, 'y')), false, false, false, false,
       std::string(120, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isStaleSMBSessionError(c.err), c.conflict);
    EXPECT_EQ(IsSessionCredentialConflict(c.err), c.conflict);
    EXPECT_EQ(IsLogonError(c.err), c.logon);
    EXPECT_EQ(isTransientSMBError(c.err), c.transient);
    EXPECT_EQ(isTransientPathError(c.err), c.transient_path);
    // Being a share failure must mean exactly one or more of the three classes.
    EXPECT_EQ(IsSMBFailure(c.err), c.conflict || c.logon || c.transient);
    // Unclassified errors come back unformatted here, so the row with 121 bytes keeps its full
    // length.
    EXPECT_EQ(SMBUserError(c.err).message(), IsSMBFailure(c.err) ? c.formatted : c.err.message());
    Error formatted = FormatSMBError(c.err);
    EXPECT_EQ(formatted.message(), c.formatted);
    // Formatting drops the cause chain, so no code can be read from the result.
    EXPECT_EQ(formatted.cause(), nullptr);
  }
}

TEST(FormatSMBErrorTest, CutFallsOnACharacterBoundary) {
  struct Case {
    std::string prefix;  // before 40 three-byte characters and one byte more
    std::size_t kept;    // bytes before "..."
  };
  // 117 falls inside a character for prefixes of 1 and 2 bytes, on a boundary for 0.
  const std::vector<Case> cases = {{"", 117}, {"a", 115}, {"ab", 116}};
  for (const Case& c : cases) {
    std::string text = c.prefix;
    for (int i = 0; i < 40; ++i) text += "あ";
    text += "z";
    SCOPED_TRACE(c.prefix);
    const std::string got = FormatSMBError(Error(text)).message();
    EXPECT_EQ(got, text.substr(0, c.kept) + "...");
    // Repairing the text changes nothing, which shows that no partial character was left at the
    // cut.
    EXPECT_EQ(ToValidUtf8(got), got);
  }
}

// The overload for results must not turn a success into an error, while a failure gets the same
// text as the plain form.
TEST(FormatSMBErrorTest, SuccessStaysSuccess) {
  EXPECT_TRUE(FormatSMBError(Result<>()));
  EXPECT_EQ(FormatSMBError(Result<>(smbNetError(1326))).error().message(), kLogon);
}

}  // namespace
}  // namespace kv::transport
