#pragma once

#include <cstdint>
#include <string_view>
#include <system_error>

#include "internal/base/error.h"

namespace kv::platform {

// Windows system error codes that the platform layer reports. Every stand-in of a
// Windows facility fails with one of these, in the win32 category, so that the code
// above the layer tests the same codes it would test on Windows.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_NOT_SAME_DEVICE = 17;
inline constexpr std::uint32_t ERROR_NO_MORE_FILES = 18;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_WRITE_PROTECT = 19;
inline constexpr std::uint32_t ERROR_NOT_READY = 21;
inline constexpr std::uint32_t ERROR_CRC = 23;
inline constexpr std::uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr std::uint32_t ERROR_READ_FAULT = 30;
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr std::uint32_t ERROR_LOCK_VIOLATION = 33;
inline constexpr std::uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_REM_NOT_LIST = 51;
inline constexpr std::uint32_t ERROR_BAD_NETPATH = 53;
inline constexpr std::uint32_t ERROR_UNEXP_NET_ERR = 59;
inline constexpr std::uint32_t ERROR_NETNAME_DELETED = 64;
inline constexpr std::uint32_t ERROR_BAD_NET_NAME = 67;
inline constexpr std::uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr std::uint32_t ERROR_ALREADY_ASSIGNED = 85;
inline constexpr std::uint32_t ERROR_INVALID_PASSWORD = 86;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr std::uint32_t ERROR_DISK_FULL = 112;
inline constexpr std::uint32_t ERROR_SEM_TIMEOUT = 121;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr std::uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr std::uint32_t ERROR_DIR_NOT_EMPTY = 145;
inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr std::uint32_t ERROR_BAD_EXE_FORMAT = 193;
inline constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr std::uint32_t ERROR_PIPE_BUSY = 231;
inline constexpr std::uint32_t ERROR_NO_DATA = 232;
inline constexpr std::uint32_t ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr std::uint32_t ERROR_MORE_DATA = 234;
inline constexpr std::uint32_t ERROR_DIRECTORY = 267;
inline constexpr std::uint32_t ERROR_PIPE_CONNECTED = 535;
inline constexpr std::uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr std::uint32_t ERROR_UNRECOGNIZED_VOLUME = 1005;
inline constexpr std::uint32_t ERROR_NO_TOKEN = 1008;
inline constexpr std::uint32_t ERROR_IO_DEVICE = 1117;
inline constexpr std::uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr std::uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr std::uint32_t ERROR_BAD_DEVICE = 1200;
inline constexpr std::uint32_t ERROR_NO_NET_OR_BAD_PATH = 1203;
inline constexpr std::uint32_t ERROR_EXTENDED_ERROR = 1208;
inline constexpr std::uint32_t ERROR_INVALID_NETNAME = 1214;
inline constexpr std::uint32_t ERROR_SESSION_CREDENTIAL_CONFLICT = 1219;
inline constexpr std::uint32_t ERROR_NO_NETWORK = 1222;
inline constexpr std::uint32_t ERROR_CANCELLED = 1223;
inline constexpr std::uint32_t ERROR_CONNECTION_REFUSED = 1225;
inline constexpr std::uint32_t ERROR_NETWORK_UNREACHABLE = 1231;
inline constexpr std::uint32_t ERROR_HOST_UNREACHABLE = 1232;
inline constexpr std::uint32_t ERROR_CONNECTION_ABORTED = 1236;
inline constexpr std::uint32_t ERROR_NOT_ALL_ASSIGNED = 1300;
inline constexpr std::uint32_t ERROR_NO_SUCH_LOGON_SESSION = 1312;
inline constexpr std::uint32_t ERROR_NO_SUCH_PRIVILEGE = 1313;
inline constexpr std::uint32_t ERROR_PRIVILEGE_NOT_HELD = 1314;
inline constexpr std::uint32_t ERROR_LOGON_FAILURE = 1326;
inline constexpr std::uint32_t ERROR_ACCOUNT_DISABLED = 1331;
inline constexpr std::uint32_t ERROR_FILE_CORRUPT = 1392;
// A window handle that names no window.
inline constexpr std::uint32_t ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr std::uint32_t ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr std::uint32_t ERROR_TIMEOUT = 1460;
// A file that holds no icon.
inline constexpr std::uint32_t ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;
inline constexpr std::uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr std::uint32_t ERROR_BAD_USERNAME = 2202;
inline constexpr std::uint32_t ERROR_NOT_CONNECTED = 2250;
// The share has open files and the cancel was not forced.
inline constexpr std::uint32_t ERROR_OPEN_FILES = 2401;
// A key that does not open the data (CryptUnprotectData with another machine's key).
inline constexpr std::uint32_t NTE_BAD_KEY_STATE = 0x8009000B;

// The category of Windows system error codes. message() is the system text of the
// Japanese Windows the programs are written for ("指定されたファイルが見つかりません。"),
// or "winapi error #N" for a code without one. default_error_condition() maps the file-system codes to their
// std::errc (2 and 3 to no_such_file_or_directory, 80 and 183 to file_exists, 5 to
// permission_denied, ...), so IsNotFound and IsExist see through the layer.
const std::error_category& win32_category();

// The std::error_code of Windows code `code`.
std::error_code Win32Code(std::uint32_t code);

// An Error carrying Windows code `code`: "context: <system text>", or the bare
// system text when `context` is empty.
Error Win32Error(std::uint32_t code, std::string_view context = {});

// The Windows code nearest to errno value `errnum` (ENOENT gives
// ERROR_FILE_NOT_FOUND, EEXIST ERROR_FILE_EXISTS, ...); 0 when there is none.
std::uint32_t Win32CodeFromErrno(int errnum);

// The error of a failed Linux call seen through Windows: Win32Error of the mapped
// code, or Error::FromErrno when errno has no Windows counterpart.
Error ErrorFromErrno(int errnum, std::string_view context = {});

// The Windows code carried by `err` (the first link in the win32 category), or 0.
std::uint32_t Win32CodeOf(const Error& err);

}  // namespace kv::platform
