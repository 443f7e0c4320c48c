/*
 * Checks how Windows error codes travel through Error: the text they give, the std::errc
 * conditions they match, and how they are found again in an error or derived from errno. Each test
 * walks a table and puts the current code in the failure trace or message, so one run reports the
 * rows that fail. Exact texts are compared for a sample of codes, while the long list is held only
 * to a common form.
 */
#include "internal/platform/core/win32.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

// Each row is built twice, with and without a context, and then queried in the ways callers use:
// by text, by portable condition and by Windows code.
TEST(Win32Test, MessagesAndConditions) {
  struct Case {
    std::uint32_t code;
    const char* message;
    // The three flags are the expected answers of IsNotFound, IsExist and a permission_denied
    // query. A row with all three false must match none of them.
    bool not_found;
    bool exists;
    bool denied;
  };
  // The text alone doesn't decide the flags: codes 53 and 67 also say that something was not
  // found, yet they must not count as a missing file. Codes 80 and 183 have different texts but
  // both mean "exists". The last row, 99999, has no system text and so shows the numbered
  // fallback.
  const std::vector<Case> cases = {
      {ERROR_FILE_NOT_FOUND, "指定されたファイルが見つかりません。", true, false, false},
      {ERROR_PATH_NOT_FOUND, "指定されたパスが見つかりません。", true, false, false},
      {ERROR_ACCESS_DENIED, "アクセスが拒否されました。", false, false, true},
      {ERROR_FILE_EXISTS, "ファイルがあります。", false, true, false},
      {ERROR_ALREADY_EXISTS, "既に存在するファイルを作成することはできません。", false, true,
       false},
      {ERROR_INVALID_FUNCTION, "ファンクションが間違っています。", false, false, false},
      {ERROR_BAD_NETPATH, "ネットワーク パスが見つかりません。", false, false, false},
      {ERROR_BAD_NET_NAME, "ネットワーク名が見つかりません。", false, false, false},
      {ERROR_LOCK_VIOLATION,
       "プロセスはファイルにアクセスできません。別のプロセスがファイルの一部をロックしています。",
       false, false, false},
      {ERROR_NOT_ALL_ASSIGNED,
       "参照されたすべての特権またはグループが呼び出し側に割り当てられているわけではありません。",
       false, false, false},
      {ERROR_LOGON_FAILURE, "ユーザー名またはパスワードが正しくありません。", false, false, false},
      {ERROR_SESSION_CREDENTIAL_CONFLICT,
       "同じユーザーによる、サーバーまたは共有リソースへの複数のユーザー名での複数の接続は許可"
       "されません。サーバーまたは共有リソースへの以前の接続をすべて切断してから、再試行して"
       "ください。",
       false, false, false},
      {ERROR_INVALID_PARAMETER, "パラメーターが間違っています。", false, false, false},
      {ERROR_INSUFFICIENT_BUFFER, "システム コールに渡されるデータ領域が小さすぎます。", false,
       false, false},
      {ERROR_MORE_DATA, "データがさらにあります。", false, false, false},
      {ERROR_NOT_SUPPORTED, "要求はサポートされていません。", false, false, false},
      {99999, "winapi error #99999", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Error err = Win32Error(c.code, "op");
    EXPECT_EQ(err.message(), std::string("op: ") + c.message);
    // Without a context there is no "op: " in front, not even the colon.
    EXPECT_EQ(Win32Error(c.code).message(), c.message);
    EXPECT_EQ(IsNotFound(err), c.not_found);
    EXPECT_EQ(IsExist(err), c.exists);
    // The error holds a win32 code, not an errno, so this matches only through the category's
    // mapping to std::errc; of these rows only code 5 has that mapping.
    EXPECT_EQ(err.Has(std::errc::permission_denied), c.denied);
    EXPECT_TRUE(err.Has(Win32Code(c.code)));
    // Wrapping adds an outer link, so the code must be found by searching the chain rather than by
    // looking at the outermost text.
    EXPECT_EQ(Win32CodeOf(err.Wrap("outer")), c.code);
  }
  EXPECT_STREQ(win32_category().name(), "win32");
}

// Every code that the layer reports has its system text, so that no user of the
// Japanese pages sees "winapi error #N" or an English text for a code of ours.
TEST(Win32Test, EveryReportedCodeHasItsJapaneseText) {
  // Exact wording for some codes that the table of the test above leaves out.
  const std::vector<std::pair<std::uint32_t, const char*>> samples = {
      {ERROR_SEM_TIMEOUT, "セマフォがタイムアウトしました。"},
      {ERROR_TIMEOUT, "タイムアウト期間が経過したため、この操作は終了しました。"},
      {ERROR_CONNECTION_REFUSED, "リモート コンピューターによりネットワーク接続が拒否されました。"},
      {ERROR_NETNAME_DELETED, "指定されたネットワーク名は利用できません。"},
      {ERROR_CANCELLED, "操作はユーザーによって取り消されました。"},
      {ERROR_NOT_CONNECTED, "このネットワーク接続は存在しません。"},
  };
  for (const auto& [code, message] : samples)
    EXPECT_EQ(Win32Error(code).message(), message) << code;

  // This list is kept by hand beside the constants in win32.h. A constant added there is checked
  // here only once it is added to the list too.
  const std::uint32_t codes[] = {
      ERROR_SUCCESS,
      ERROR_INVALID_FUNCTION,
      ERROR_FILE_NOT_FOUND,
      ERROR_PATH_NOT_FOUND,
      ERROR_TOO_MANY_OPEN_FILES,
      ERROR_ACCESS_DENIED,
      ERROR_INVALID_HANDLE,
      ERROR_NOT_ENOUGH_MEMORY,
      ERROR_NOT_SAME_DEVICE,
      ERROR_NO_MORE_FILES,
      ERROR_INVALID_DATA,
      ERROR_WRITE_PROTECT,
      ERROR_NOT_READY,
      ERROR_CRC,
      ERROR_WRITE_FAULT,
      ERROR_READ_FAULT,
      ERROR_GEN_FAILURE,
      ERROR_SHARING_VIOLATION,
      ERROR_LOCK_VIOLATION,
      ERROR_HANDLE_EOF,
      ERROR_NOT_SUPPORTED,
      ERROR_REM_NOT_LIST,
      ERROR_BAD_NETPATH,
      ERROR_UNEXP_NET_ERR,
      ERROR_NETNAME_DELETED,
      ERROR_BAD_NET_NAME,
      ERROR_FILE_EXISTS,
      ERROR_ALREADY_ASSIGNED,
      ERROR_INVALID_PASSWORD,
      ERROR_INVALID_PARAMETER,
      ERROR_BROKEN_PIPE,
      ERROR_DISK_FULL,
      ERROR_SEM_TIMEOUT,
      ERROR_INSUFFICIENT_BUFFER,
      ERROR_INVALID_NAME,
      ERROR_MOD_NOT_FOUND,
      ERROR_PROC_NOT_FOUND,
      ERROR_DIR_NOT_EMPTY,
      ERROR_ALREADY_EXISTS,
      ERROR_BAD_EXE_FORMAT,
      ERROR_FILENAME_EXCED_RANGE,
      ERROR_PIPE_BUSY,
      ERROR_NO_DATA,
      ERROR_PIPE_NOT_CONNECTED,
      ERROR_MORE_DATA,
      ERROR_DIRECTORY,
      ERROR_PIPE_CONNECTED,
      ERROR_OPERATION_ABORTED,
      ERROR_UNRECOGNIZED_VOLUME,
      ERROR_NO_TOKEN,
      ERROR_IO_DEVICE,
      ERROR_DEVICE_NOT_CONNECTED,
      ERROR_NOT_FOUND,
      ERROR_BAD_DEVICE,
      ERROR_NO_NET_OR_BAD_PATH,
      ERROR_EXTENDED_ERROR,
      ERROR_INVALID_NETNAME,
      ERROR_SESSION_CREDENTIAL_CONFLICT,
      ERROR_NO_NETWORK,
      ERROR_CANCELLED,
      ERROR_CONNECTION_REFUSED,
      ERROR_NETWORK_UNREACHABLE,
      ERROR_HOST_UNREACHABLE,
      ERROR_CONNECTION_ABORTED,
      ERROR_NOT_ALL_ASSIGNED,
      ERROR_NO_SUCH_LOGON_SESSION,
      ERROR_NO_SUCH_PRIVILEGE,
      ERROR_PRIVILEGE_NOT_HELD,
      ERROR_LOGON_FAILURE,
      ERROR_ACCOUNT_DISABLED,
      ERROR_FILE_CORRUPT,
      ERROR_INVALID_WINDOW_HANDLE,
      ERROR_NO_SYSTEM_RESOURCES,
      ERROR_TIMEOUT,
      ERROR_RESOURCE_TYPE_NOT_FOUND,
      ERROR_CANT_RESOLVE_FILENAME,
      ERROR_BAD_USERNAME,
      ERROR_NOT_CONNECTED,
      ERROR_OPEN_FILES,
      NTE_BAD_KEY_STATE,
  };
  for (std::uint32_t code : codes) {
    const std::string text = Win32Error(code).message();
    SCOPED_TRACE(code);
    // rfind with position 0 can match only at the start, so npos means that the text doesn't begin
    // with the fallback prefix.
    EXPECT_EQ(text.rfind("winapi error #", 0), std::string::npos);
    // A Japanese sentence: it ends with the ideographic full stop.
    ASSERT_GE(text.size(), 3u);
    // The full stop takes three bytes in UTF-8, hence the last three bytes are compared. The size
    // check before it must be an ASSERT: on a shorter text, size() - 3 would wrap around and
    // substr would throw.
    EXPECT_EQ(text.substr(text.size() - 3), "。");
  }
}

// Follows an errno both ways: straight to its code, and through an Error from which the code is
// read back.
TEST(Win32Test, ErrnoMapping) {
  struct Case {
    int errnum;
    std::uint32_t code;
  };
  // The mapping is not one to one: EACCES and EPERM both give code 5, so the original errno can't
  // be recovered from the code. ECHILD stands for the values without a counterpart, marked by 0.
  const std::vector<Case> cases = {
      {ENOENT, ERROR_FILE_NOT_FOUND},   {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},    {EPERM, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_FILE_EXISTS},      {EWOULDBLOCK, ERROR_LOCK_VIOLATION},
      {ENOSPC, ERROR_DISK_FULL},        {EINVAL, ERROR_INVALID_PARAMETER},
      {ENOTSUP, ERROR_NOT_SUPPORTED},   {EIO, ERROR_IO_DEVICE},
      {ENOTTY, ERROR_INVALID_FUNCTION}, {ECHILD, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(Win32CodeFromErrno(c.errnum), c.code);
    Error err = ErrorFromErrno(c.errnum, "open x");
    // Holds for ECHILD as well: its error stays in the generic category, so no link carries a
    // win32 code and the answer is 0, the same value as in the table.
    EXPECT_EQ(Win32CodeOf(err), c.code);
  }
  // Without a Windows counterpart the errno itself stays.
  Error child = ErrorFromErrno(ECHILD, "wait");
  EXPECT_EQ(child.code(), std::error_code(ECHILD, std::generic_category()));
  // A mapped errno takes the Windows text: ENOENT becomes code 2, whose message follows the
  // context.
  EXPECT_EQ(ErrorFromErrno(ENOENT, "open /x").message(),
            "open /x: 指定されたファイルが見つかりません。");
}

}  // namespace
}  // namespace kv::platform
