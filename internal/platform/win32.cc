/*
 * Gives Win32 error codes a std::error_category, so that they carry Windows message texts and
 * still compare equal to portable std::errc conditions. Errno values enter through ErrorFromErrno,
 * which translates them to a Win32 code where a counterpart exists and otherwise keeps the errno.
 * Win32CodeOf goes the other way and recovers the code from an error, even one wrapped in others.
 * Codes are unsigned outside but stored as int in std::error_code, so they are cast on the way in
 * and out.
 */
#include "internal/platform/win32.h"

#include <cerrno>
#include <string>

namespace kv::platform {
namespace {

// Returns the fixed text for a code, or null for a code not listed, which message() turns into a
// numbered fallback. The strings are literals, so the pointer stays valid.
const char* SystemText(std::uint32_t code) {
  switch (code) {
    case ERROR_SUCCESS: return "The operation completed successfully.";
    case ERROR_INVALID_FUNCTION: return "Incorrect function.";
    case ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case ERROR_PATH_NOT_FOUND: return "The system cannot find the path specified.";
    case ERROR_TOO_MANY_OPEN_FILES: return "The system cannot open the file.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_HANDLE: return "The handle is invalid.";
    case ERROR_NOT_ENOUGH_MEMORY:
      return "Not enough memory resources are available to process this command.";
    case ERROR_NOT_SAME_DEVICE: return "The system cannot move the file to a different disk drive.";
    case ERROR_NO_MORE_FILES: return "There are no more files.";
    case ERROR_WRITE_PROTECT: return "The media is write protected.";
    case ERROR_NOT_READY: return "The device is not ready.";
    case ERROR_CRC: return "Data error (cyclic redundancy check).";
    case ERROR_WRITE_FAULT: return "The system cannot write to the specified device.";
    case ERROR_READ_FAULT: return "The system cannot read from the specified device.";
    case ERROR_GEN_FAILURE: return "A device attached to the system is not functioning.";
    case ERROR_SHARING_VIOLATION:
      return "The process cannot access the file because it is being used by another process.";
    case ERROR_LOCK_VIOLATION:
      return "The process cannot access the file because another process has locked a portion "
             "of the file.";
    case ERROR_HANDLE_EOF: return "Reached the end of the file.";
    case ERROR_INVALID_DATA: return "The data is invalid.";
    case ERROR_NOT_SUPPORTED: return "The request is not supported.";
    // An HRESULT rather than a small Win32 code: its high bit is set, so it matches only because
    // the switch is on the unsigned value.
    case NTE_BAD_KEY_STATE: return "Key not valid for use in specified state.";
    case ERROR_BAD_NETPATH: return "The network path was not found.";
    case ERROR_UNEXP_NET_ERR: return "An unexpected network error occurred.";
    case ERROR_NETNAME_DELETED: return "The specified network name is no longer available.";
    case ERROR_BAD_NET_NAME: return "The network name cannot be found.";
    case ERROR_FILE_EXISTS: return "The file exists.";
    case ERROR_ALREADY_ASSIGNED: return "The local device name is already in use.";
    case ERROR_INVALID_PASSWORD: return "The specified network password is not correct.";
    case ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case ERROR_DISK_FULL: return "There is not enough space on the disk.";
    case ERROR_SEM_TIMEOUT: return "The semaphore timeout period has expired.";
    case ERROR_INSUFFICIENT_BUFFER: return "The data area passed to a system call is too small.";
    case ERROR_INVALID_NAME:
      return "The filename, directory name, or volume label syntax is incorrect.";
    case ERROR_MOD_NOT_FOUND: return "The specified module could not be found.";
    case ERROR_PROC_NOT_FOUND: return "The specified procedure could not be found.";
    case ERROR_DIR_NOT_EMPTY: return "The directory is not empty.";
    case ERROR_ALREADY_EXISTS: return "Cannot create a file when that file already exists.";
    case ERROR_BAD_EXE_FORMAT: return "The file is not a valid Win32 application.";
    case ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case ERROR_PIPE_BUSY: return "All pipe instances are busy.";
    case ERROR_NO_DATA: return "The pipe is being closed.";
    case ERROR_PIPE_NOT_CONNECTED: return "No process is on the other end of the pipe.";
    case ERROR_MORE_DATA: return "More data is available.";
    case ERROR_DIRECTORY: return "The directory name is invalid.";
    case ERROR_PIPE_CONNECTED: return "There is a process on other end of the pipe.";
    case ERROR_OPERATION_ABORTED:
      return "The I/O operation has been aborted because of either a thread exit or an "
             "application request.";
    case ERROR_UNRECOGNIZED_VOLUME: return "The volume does not contain a recognized file system.";
    case ERROR_NO_TOKEN: return "An attempt was made to reference a token that does not exist.";
    case ERROR_IO_DEVICE:
      return "The request could not be performed because of an I/O device error.";
    case ERROR_DEVICE_NOT_CONNECTED: return "The device is not connected.";
    case ERROR_NOT_FOUND: return "Element not found.";
    case ERROR_BAD_DEVICE: return "The specified device name is invalid.";
    case ERROR_NO_NET_OR_BAD_PATH:
      return "The network path was either typed incorrectly, does not exist, or the network "
             "provider is not currently available. Please try retyping the path or contact your "
             "network administrator.";
    case ERROR_EXTENDED_ERROR: return "An extended error has occurred.";
    case ERROR_SESSION_CREDENTIAL_CONFLICT:
      return "Multiple connections to a server or shared resource by the same user, using more "
             "than one user name, are not allowed. Disconnect all previous connections to the "
             "server or shared resource and try again.";
    case ERROR_NO_NETWORK: return "The network is not present or not started.";
    case ERROR_CANCELLED: return "The operation was canceled by the user.";
    case ERROR_CONNECTION_REFUSED: return "The remote computer refused the network connection.";
    case ERROR_NETWORK_UNREACHABLE:
      return "The network location cannot be reached. For information about network "
             "troubleshooting, see Windows Help.";
    case ERROR_HOST_UNREACHABLE:
      return "The network location cannot be reached. For information about network "
             "troubleshooting, see Windows Help.";
    case ERROR_CONNECTION_ABORTED:
      return "The network connection was aborted by the local system.";
    case ERROR_NOT_ALL_ASSIGNED:
      return "Not all privileges or groups referenced are assigned to the caller.";
    case ERROR_NO_SUCH_PRIVILEGE: return "A specified privilege does not exist.";
    case ERROR_PRIVILEGE_NOT_HELD: return "A required privilege is not held by the client.";
    case ERROR_LOGON_FAILURE: return "The user name or password is incorrect.";
    case ERROR_ACCOUNT_DISABLED:
      return "This user can't sign in because this account is currently disabled.";
    case ERROR_FILE_CORRUPT: return "The file or directory is corrupted and unreadable.";
    case ERROR_NO_SYSTEM_RESOURCES:
      return "Insufficient system resources exist to complete the requested service.";
    case ERROR_TIMEOUT: return "This operation returned because the timeout period expired.";
    case ERROR_CANT_RESOLVE_FILENAME: return "The name of the file cannot be resolved by the system.";
    case ERROR_BAD_USERNAME: return "The specified username is invalid.";
    case ERROR_NOT_CONNECTED: return "This network connection does not exist.";
    default: return nullptr;
  }
}

// Stateless: both overrides work from the value alone, so one shared instance serves every thread.
class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }

  std::string message(int value) const override {
    // Undoes the cast in Win32Code. A code with the high bit set is negative as an int, and the
    // fallback below must print it as unsigned. A small unlisted code such as 99999 gives "winapi
    // error #99999".
    const auto code = static_cast<std::uint32_t>(value);
    if (const char* text = SystemText(code)) return text;
    return "winapi error #" + std::to_string(code);
  }

  // Lets callers test a Win32 code against std::errc without knowing Windows codes: comparing an
  // error_code with a condition consults this mapping. Several codes may share one condition, so
  // the mapping can't be reversed. A new case here changes which portable checks succeed for that
  // code.
  std::error_condition default_error_condition(int value) const noexcept override {
    switch (static_cast<std::uint32_t>(value)) {
      case ERROR_FILE_NOT_FOUND:
      // A missing parent directory counts as not found too, just like a missing file.
      case ERROR_PATH_NOT_FOUND:
        return std::errc::no_such_file_or_directory;
      case ERROR_FILE_EXISTS:
      case ERROR_ALREADY_EXISTS:
        return std::errc::file_exists;
      // EPERM and EISDIR also arrive here as ERROR_ACCESS_DENIED, so after translation they
      // compare as permission_denied and no longer as their own conditions.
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
        // Without a portable counterpart the condition stays in this category, so
        // ERROR_SHARING_VIOLATION, for example, matches no std::errc value.
        return std::error_condition(value, *this);
    }
  }
};

}  // namespace

// Categories are compared by address, so every code must refer to this one object. The
// function-local static is built on first use, which makes it usable from other static
// initializers, and its initialization is thread-safe.
const std::error_category& win32_category() {
  static const Win32Category category;
  return category;
}

// Code 0 gives an error_code that tests false, as success does in any category.
std::error_code Win32Code(std::uint32_t code) {
  return std::error_code(static_cast<int>(code), win32_category());
}

// Builds the message as "context: text", or the text alone when the context is empty.
// ERROR_ACCESS_DENIED with "op" gives "op: Access is denied.". Code 0 gets no special treatment
// and yields an Error with the success text, so callers should pass a real failure.
Error Win32Error(std::uint32_t code, std::string_view context) {
  std::error_code ec = Win32Code(code);
  std::string text = ec.message();
  if (!context.empty()) text = std::string(context) + ": " + text;
  return Error(ec, std::move(text));
}

// Several errnos fold into one code, so the original errno can't be recovered from the result. A
// return of 0 means that there is no counterpart, not that the operation succeeded; ErrorFromErrno
// relies on this to keep the errno.
std::uint32_t Win32CodeFromErrno(int errnum) {
  switch (errnum) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    // Through default_error_condition this then compares as no_such_file_or_directory, not as
    // not_a_directory.
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    // A full disk, an exhausted quota and a file over the size limit all report as a full disk.
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case EIO: return ERROR_IO_DEVICE;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENOTSUP: return ERROR_NOT_SUPPORTED;
    case ENOTTY: return ERROR_INVALID_FUNCTION;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    // Both mean that something else is using the file: a busy resource, or a program file that is
    // being executed.
    case EBUSY:
    case ETXTBSY:
      return ERROR_SHARING_VIOLATION;
    // On Linux EAGAIN has the same value, so it is covered here, and a separate case for it would
    // not compile. A non-blocking flock reports a conflicting lock this way.
    case EWOULDBLOCK: return ERROR_LOCK_VIOLATION;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EXDEV: return ERROR_NOT_SAME_DEVICE;
    case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
    case ENXIO:
    case ENODEV:
    case ENOMEDIUM:
      return ERROR_NOT_READY;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case ETIMEDOUT: return ERROR_TIMEOUT;
    case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
    case ECONNABORTED:
    case ECONNRESET:
      return ERROR_CONNECTION_ABORTED;
    case ENETUNREACH: return ERROR_NETWORK_UNREACHABLE;
    case EHOSTUNREACH: return ERROR_HOST_UNREACHABLE;
    case ECANCELED: return ERROR_OPERATION_ABORTED;
    // Linux file systems return this errno when they find their on-disk structures damaged.
    case EUCLEAN: return ERROR_FILE_CORRUPT;
    default: return 0;
  }
}

// ENOENT with "open /x" becomes ERROR_FILE_NOT_FOUND and reads "open /x: The system cannot find
// the file specified.". ECHILD has no counterpart and keeps its errno, so Win32CodeOf finds no
// code in it.
Error ErrorFromErrno(int errnum, std::string_view context) {
  std::uint32_t code = Win32CodeFromErrno(errnum);
  if (code == 0) return Error::FromErrno(errnum, context);
  return Win32Error(code, context);
}

// Walks from the outermost error down the chain of causes and returns the first nonzero code of
// this category, so an outer Win32 code hides an inner one. Codes of other categories are passed
// over, because their numbers mean something else. Returns 0 when the chain holds none.
std::uint32_t Win32CodeOf(const Error& err) {
  for (const Error* e = &err; e; e = e->cause()) {
    std::error_code c = e->code();
    if (c && c.category() == win32_category()) return static_cast<std::uint32_t>(c.value());
  }
  return 0;
}

}  // namespace kv::platform
