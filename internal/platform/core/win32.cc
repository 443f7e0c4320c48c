/*
 * Makes Windows error codes usable as std::error_code values and translates Linux errno values
 * into them. Win32Error builds an Error from a code, with the category supplying the Japanese
 * system text; ErrorFromErrno first maps the errno through Win32CodeFromErrno and falls back to
 * the errno itself when there is no counterpart. Win32CodeOf goes the opposite way and digs the
 * Windows code out of an Error and its causes. The category object is the shared piece: codes are
 * recognized as Windows codes by comparing against it.
 */
#include "internal/platform/core/win32.h"

#include <cerrno>
#include <string>

namespace kv::platform {
namespace {

// The system message texts of the Japanese Windows that the pages are written for, as
// FormatMessageW gives them for each code (inserts such as %1 are filled in the way the
// caller sees them).
const char* SystemText(std::uint32_t code) {
  // The results are string literals, so a pointer stays valid for the whole run. A code that has
  // no entry gives null, which message() turns into a numbered text.
  switch (code) {
    case ERROR_SUCCESS:
      return "この操作を正しく終了しました。";
    case ERROR_INVALID_FUNCTION:
      return "ファンクションが間違っています。";
    case ERROR_FILE_NOT_FOUND:
      return "指定されたファイルが見つかりません。";
    case ERROR_PATH_NOT_FOUND:
      return "指定されたパスが見つかりません。";
    case ERROR_TOO_MANY_OPEN_FILES:
      return "ファイルを開くことができません。";
    case ERROR_ACCESS_DENIED:
      return "アクセスが拒否されました。";
    case ERROR_INVALID_HANDLE:
      return "ハンドルが無効です。";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "このコマンドを実行するのに十分な記憶域がありません。";
    case ERROR_NOT_SAME_DEVICE:
      return "別のディスク ドライブにファイルを移動できません。";
    case ERROR_NO_MORE_FILES:
      return "これ以上ファイルがありません。";
    case ERROR_WRITE_PROTECT:
      return "メディアは書き込み禁止になっています。";
    case ERROR_NOT_READY:
      return "デバイスの準備ができていません。";
    case ERROR_CRC:
      return "データ エラー (巡回冗長検査 (CRC) エラー) です。";
    case ERROR_WRITE_FAULT:
      return "指定されたデバイスに書き込めません。";
    case ERROR_READ_FAULT:
      return "指定されたデバイスから読み取れません。";
    case ERROR_GEN_FAILURE:
      return "システムに接続されたデバイスが機能していません。";
    case ERROR_SHARING_VIOLATION:
      return "プロセスはファイルにアクセスできません。別のプロセスが使用中です。";
    case ERROR_LOCK_VIOLATION:
      // The compiler joins adjacent literals with nothing between them, so a word may be split
      // across lines, as here, and an added space would show in the message.
      return "プロセスはファイルにアクセスできません。別のプロセスがファイルの一部をロックしていま"
             "す。";
    case ERROR_HANDLE_EOF:
      return "ファイルの終わりに到達しました。";
    case ERROR_INVALID_DATA:
      return "データが無効です。";
    case ERROR_NOT_SUPPORTED:
      return "要求はサポートされていません。";
    case NTE_BAD_KEY_STATE:
      return "キーは指定された状態で使用するのに有効ではありません。";
    case ERROR_REM_NOT_LIST:
      return "Windows はネットワーク パスを見つけられません。ネットワーク パスが正しいこと、"
             "ターゲット コンピューターがビジーでないか、または電源が入っていることを確認して"
             "ください。それでも Windows がネットワーク パスを見つけられない場合は、ネットワーク"
             "管理者に問い合わせてください。";
    case ERROR_BAD_NETPATH:
      return "ネットワーク パスが見つかりません。";
    case ERROR_UNEXP_NET_ERR:
      return "予期しないネットワーク エラーが発生しました。";
    case ERROR_NETNAME_DELETED:
      return "指定されたネットワーク名は利用できません。";
    case ERROR_BAD_NET_NAME:
      return "ネットワーク名が見つかりません。";
    case ERROR_FILE_EXISTS:
      return "ファイルがあります。";
    case ERROR_ALREADY_ASSIGNED:
      return "ローカル デバイス名は既に使用されています。";
    case ERROR_INVALID_PASSWORD:
      return "指定されたネットワーク パスワードが間違っています。";
    case ERROR_INVALID_PARAMETER:
      return "パラメーターが間違っています。";
    case ERROR_BROKEN_PIPE:
      return "パイプは終了しました。";
    case ERROR_DISK_FULL:
      return "ディスクに十分な空き領域がありません。";
    case ERROR_SEM_TIMEOUT:
      return "セマフォがタイムアウトしました。";
    case ERROR_INSUFFICIENT_BUFFER:
      return "システム コールに渡されるデータ領域が小さすぎます。";
    case ERROR_INVALID_NAME:
      return "ファイル名、ディレクトリ名、またはボリューム ラベルの構文が間違っています。";
    case ERROR_MOD_NOT_FOUND:
      return "指定されたモジュールが見つかりません。";
    case ERROR_PROC_NOT_FOUND:
      return "指定されたプロシージャが見つかりません。";
    case ERROR_DIR_NOT_EMPTY:
      return "ディレクトリが空ではありません。";
    case ERROR_ALREADY_EXISTS:
      return "既に存在するファイルを作成することはできません。";
    case ERROR_BAD_EXE_FORMAT:
      return "このファイルは有効な Win32 アプリケーションではありません。";
    case ERROR_FILENAME_EXCED_RANGE:
      return "ファイル名または拡張子が長すぎます。";
    case ERROR_PIPE_BUSY:
      return "すべてのパイプ インスタンスがビジーです。";
    case ERROR_NO_DATA:
      return "パイプを閉じています。";
    case ERROR_PIPE_NOT_CONNECTED:
      return "パイプの他端にプロセスがありません。";
    case ERROR_MORE_DATA:
      return "データがさらにあります。";
    case ERROR_DIRECTORY:
      return "ディレクトリ名が無効です。";
    case ERROR_PIPE_CONNECTED:
      return "パイプの他端にプロセスがあります。";
    case ERROR_OPERATION_ABORTED:
      return "スレッドの終了またはアプリケーションの要求によって、I/O 処理は中止されました。";
    case ERROR_UNRECOGNIZED_VOLUME:
      return "ボリュームには、認識可能なファイル システムが含まれていません。必要なファイル "
             "システム ドライバーがすべて読み込まれているか、ボリュームが壊れていないか確認"
             "してください。";
    case ERROR_NO_TOKEN:
      return "存在しないトークンを参照しようとしました。";
    case ERROR_IO_DEVICE:
      return "I/O デバイス エラーが発生したため、要求を実行できませんでした。";
    case ERROR_DEVICE_NOT_CONNECTED:
      return "デバイスが接続されていません。";
    case ERROR_NOT_FOUND:
      return "要素が見つかりません。";
    case ERROR_BAD_DEVICE:
      return "指定されたデバイス名は無効です。";
    case ERROR_NO_NET_OR_BAD_PATH:
      return "ネットワーク パスの入力ミス、存在しない、またはネットワーク プロバイダーが現在"
             "利用できない可能性があります。パスを再入力するか、ネットワーク管理者に問い合わせて"
             "ください。";
    case ERROR_EXTENDED_ERROR:
      return "拡張エラーが発生しました。";
    case ERROR_INVALID_NETNAME:
      return "ネットワーク名の形式が間違っています。";
    case ERROR_SESSION_CREDENTIAL_CONFLICT:
      return "同じユーザーによる、サーバーまたは共有リソースへの複数のユーザー名での複数の接続"
             "は許可されません。サーバーまたは共有リソースへの以前の接続をすべて切断してから、"
             "再試行してください。";
    case ERROR_NO_NETWORK:
      return "ネットワークが存在しないか、開始されていません。";
    case ERROR_CANCELLED:
      return "操作はユーザーによって取り消されました。";
    case ERROR_CONNECTION_REFUSED:
      return "リモート コンピューターによりネットワーク接続が拒否されました。";
    case ERROR_NETWORK_UNREACHABLE:
    case ERROR_HOST_UNREACHABLE:
      return "ネットワークの場所にアクセスできません。ネットワークのトラブルシューティングに"
             "ついては、Windows ヘルプを参照してください。";
    case ERROR_CONNECTION_ABORTED:
      return "ネットワーク接続はローカル システムにより中止されました。";
    case ERROR_NOT_ALL_ASSIGNED:
      return "参照されたすべての特権またはグループが呼び出し側に割り当てられているわけでは"
             "ありません。";
    case ERROR_NO_SUCH_LOGON_SESSION:
      return "指定されたログオン セッションは存在しません。既に終了している可能性があります。";
    case ERROR_NO_SUCH_PRIVILEGE:
      return "指定された特権は存在しません。";
    case ERROR_PRIVILEGE_NOT_HELD:
      return "クライアントは要求された特権を保有していません。";
    case ERROR_LOGON_FAILURE:
      return "ユーザー名またはパスワードが正しくありません。";
    case ERROR_ACCOUNT_DISABLED:
      return "このユーザーは、アカウントが現在無効であるため、サインインできません。";
    case ERROR_FILE_CORRUPT:
      return "ファイルまたはディレクトリが壊れているため、読み取ることはできません。";
    case ERROR_INVALID_WINDOW_HANDLE:
      return "ウィンドウ ハンドルが無効です。";
    case ERROR_NO_SYSTEM_RESOURCES:
      return "システム リソースが不足しているため、要求されたサービスを完了できません。";
    case ERROR_TIMEOUT:
      return "タイムアウト期間が経過したため、この操作は終了しました。";
    case ERROR_RESOURCE_TYPE_NOT_FOUND:
      return "指定されたリソースの種類がイメージ ファイルに見つかりません。";
    case ERROR_CANT_RESOLVE_FILENAME:
      return "ファイル名をシステムで解決できません。";
    case ERROR_BAD_USERNAME:
      return "指定されたユーザー名は無効です。";
    case ERROR_NOT_CONNECTED:
      return "このネットワーク接続は存在しません。";
    case ERROR_OPEN_FILES:
      return "この接続にはファイルが開かれているか、要求が保留中です。";
    default:
      return nullptr;
  }
}

class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  std::string message(int value) const override {
    // error_code stores an int, so a code with the top bit set is negative here. The cast restores
    // it: 0xFFFFFFFF arrives as -1 and is printed as 4294967295.
    const auto code = static_cast<std::uint32_t>(value);
    if (const char* text = SystemText(code)) return text;
    return "winapi error #" + std::to_string(code);
  }

  // Called by the standard library when a code is compared with a std::errc value: a Win32Code of
  // ERROR_PATH_NOT_FOUND equals std::errc::no_such_file_or_directory because of this table.
  // Several codes may share a condition, so the mapping cannot be reversed.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<std::uint32_t>(value)) {
      case ERROR_FILE_NOT_FOUND:
      case ERROR_PATH_NOT_FOUND:
        return std::errc::no_such_file_or_directory;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      case ERROR_ACCESS_DENIED:
        return std::errc::permission_denied;
      case ERROR_INVALID_PARAMETER:
        return std::errc::invalid_argument;
      case ERROR_NOT_SUPPORTED:
        return std::errc::not_supported;
      case ERROR_DISK_FULL:
        return std::errc::no_space_on_device;
      case ERROR_WRITE_PROTECT:
        return std::errc::read_only_file_system;
      case ERROR_DIR_NOT_EMPTY:
        return std::errc::directory_not_empty;
      case ERROR_DIRECTORY:
        return std::errc::not_a_directory;
      case ERROR_FILENAME_EXCED_RANGE:
        return std::errc::filename_too_long;
      case ERROR_NOT_ENOUGH_MEMORY:
        return std::errc::not_enough_memory;
      case ERROR_NOT_SAME_DEVICE:
        return std::errc::cross_device_link;
      case ERROR_TIMEOUT:
        return std::errc::timed_out;
      case ERROR_OPERATION_ABORTED:
        return std::errc::operation_canceled;
      default:
        // A code that is not listed, such as ERROR_SHARING_VIOLATION, keeps its own value and
        // category, so it equals none of the std::errc values.
        return std::error_condition(value, *this);
    }
  }
};

}  // namespace

const std::error_category& win32_category() {
  // Error categories are compared by address, so there has to be exactly one object. The local
  // static is built on first use, thread-safely, which also lets initializers of other globals
  // call this.
  static const Win32Category category;
  return category;
}

std::error_code Win32Code(std::uint32_t code) {
  return std::error_code(static_cast<int>(code), win32_category());
}

Error Win32Error(std::uint32_t code, std::string_view context) {
  std::error_code ec = Win32Code(code);
  std::string text = ec.message();
  // The context goes into the text alone and leaves the code as it was: "open /a" with
  // ERROR_ACCESS_DENIED reads "open /a: アクセスが拒否されました。".
  if (!context.empty()) text = std::string(context) + ": " + text;
  return Error(ec, std::move(text));
}

std::uint32_t Win32CodeFromErrno(int errnum) {
  // The result 0 means that there is no counterpart. It is also the value of ERROR_SUCCESS, so
  // callers must test for it before building an error.
  switch (errnum) {
    // ENOENT covers a missing file as well as a missing folder on the way to it, so both come out
    // as ERROR_FILE_NOT_FOUND.
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    // Windows also answers with access denied when a folder is opened as if it were a plain file.
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST:
      return ERROR_FILE_EXISTS;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
    // A used-up quota and a file over the size limit are both reported as a full disk.
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EROFS:
      return ERROR_WRITE_PROTECT;
    case EIO:
      return ERROR_IO_DEVICE;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    // On Linux ENOTSUP and EOPNOTSUPP have the same value; a second label for the latter would not
    // compile.
    case ENOTSUP:
      return ERROR_NOT_SUPPORTED;
    case ENOTTY:
      return ERROR_INVALID_FUNCTION;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    // Equal to EAGAIN on Linux, so a non-blocking lock attempt that finds the file locked ends
    // here, but so does any other call that would block.
    case EWOULDBLOCK:
      return ERROR_LOCK_VIOLATION;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case EXDEV:
      return ERROR_NOT_SAME_DEVICE;
    case ELOOP:
      return ERROR_CANT_RESOLVE_FILENAME;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return ERROR_NOT_READY;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    case ECONNREFUSED:
      return ERROR_CONNECTION_REFUSED;
    case ECONNABORTED:
    case ECONNRESET:
      return ERROR_CONNECTION_ABORTED;
    case ENETUNREACH:
      return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH:
      return ERROR_HOST_UNREACHABLE;
    case ECANCELED:
      return ERROR_OPERATION_ABORTED;
    // Linux file systems such as ext4 and XFS use EUCLEAN for damaged on-disk structures.
    case EUCLEAN:
      return ERROR_FILE_CORRUPT;
    default:
      return 0;
  }
}

Error ErrorFromErrno(int errnum, std::string_view context) {
  std::uint32_t code = Win32CodeFromErrno(errnum);
  // Passing 0 on would build an error that says the operation succeeded, so an unmapped errno goes
  // to Error::FromErrno with its own number.
  if (code == 0) return Error::FromErrno(errnum, context);
  return Win32Error(code, context);
}

std::uint32_t Win32CodeOf(const Error& err) {
  // Starts at the outermost error and follows the causes, so the first Windows code met wins: an
  // error of another category whose cause is ERROR_ACCESS_DENIED gives 5.
  for (const Error* e = &err; e; e = e->cause()) {
    std::error_code c = e->code();
    // `c` is false for the value 0, so an ERROR_SUCCESS in the chain is passed over and a returned
    // 0 means that no Windows error was found.
    if (c && c.category() == win32_category()) return static_cast<std::uint32_t>(c.value());
  }
  return 0;
}

}  // namespace kv::platform
