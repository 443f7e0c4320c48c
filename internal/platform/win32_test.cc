/*
 * Table tests for the Win32 error category and the errno translation. The first test sends codes
 * through Win32Error and checks text, portable conditions and recovery of the code; the second
 * starts from errno values and checks the same recovery, including an errno that has no Windows
 * counterpart.
 */
#include "internal/platform/win32.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

TEST(Win32Test, MessagesAndConditions) {
  struct Case {
    std::uint32_t code;
    // The text without context; the loop adds the "op: " prefix itself.
    const char* message;
    bool not_found;
    bool exists;
    bool denied;
  };
  // The rows cover each outcome of the three portable checks, and many codes that match none of
  // them. The last code has no text of its own and so exercises the numbered fallback.
  const std::vector<Case> cases = {
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.", true, false, false},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.", true, false, false},
      {ERROR_ACCESS_DENIED, "Access is denied.", false, false, true},
      {ERROR_FILE_EXISTS, "The file exists.", false, true, false},
      {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.", false, true,
       false},
      {ERROR_INVALID_FUNCTION, "Incorrect function.", false, false, false},
      {ERROR_BAD_NETPATH, "The network path was not found.", false, false, false},
      {ERROR_BAD_NET_NAME, "The network name cannot be found.", false, false, false},
      {ERROR_LOCK_VIOLATION,
       "The process cannot access the file because another process has locked a portion of "
       "the file.",
       false, false, false},
      {ERROR_NOT_ALL_ASSIGNED,
       "Not all privileges or groups referenced are assigned to the caller.", false, false,
       false},
      {ERROR_LOGON_FAILURE, "The user name or password is incorrect.", false, false, false},
      {ERROR_SESSION_CREDENTIAL_CONFLICT,
       "Multiple connections to a server or shared resource by the same user, using more than "
       "one user name, are not allowed. Disconnect all previous connections to the server or "
       "shared resource and try again.",
       false, false, false},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect.", false, false, false},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.", false,
       false, false},
      {ERROR_MORE_DATA, "More data is available.", false, false, false},
      {ERROR_NOT_SUPPORTED, "The request is not supported.", false, false, false},
      {99999, "winapi error #99999", false, false, false},
  };
  for (const Case& c : cases) {
    // Adds the code to any failure message, since all rows share the same expectations.
    SCOPED_TRACE(c.code);
    Error err = Win32Error(c.code, "op");
    EXPECT_EQ(err.message(), std::string("op: ") + c.message);
    EXPECT_EQ(Win32Error(c.code).message(), c.message);
    EXPECT_EQ(IsNotFound(err), c.not_found);
    EXPECT_EQ(IsExist(err), c.exists);
    EXPECT_EQ(err.Has(std::errc::permission_denied), c.denied);
    // The exact Win32 code must stay matchable beside the portable condition.
    EXPECT_TRUE(err.Has(Win32Code(c.code)));
    // The added outer layer makes Win32CodeOf prove that it still finds the code in a wrapped
    // error.
    EXPECT_EQ(Win32CodeOf(err.Wrap("outer")), c.code);
  }
  EXPECT_STREQ(win32_category().name(), "win32");
}

TEST(Win32Test, ErrnoMapping) {
  struct Case {
    int errnum;
    std::uint32_t code;
  };
  // Two rows share ERROR_ACCESS_DENIED to pin the many-to-one mapping. ECHILD expects 0, the
  // answer for no counterpart.
  const std::vector<Case> cases = {
      {ENOENT, ERROR_FILE_NOT_FOUND},  {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EACCES, ERROR_ACCESS_DENIED},   {EPERM, ERROR_ACCESS_DENIED},
      {EEXIST, ERROR_FILE_EXISTS},     {EWOULDBLOCK, ERROR_LOCK_VIOLATION},
      {ENOSPC, ERROR_DISK_FULL},       {EINVAL, ERROR_INVALID_PARAMETER},
      {ENOTSUP, ERROR_NOT_SUPPORTED},  {EIO, ERROR_IO_DEVICE},
      {ENOTTY, ERROR_INVALID_FUNCTION}, {ECHILD, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(Win32CodeFromErrno(c.errnum), c.code);
    Error err = ErrorFromErrno(c.errnum, "open x");
    // Holds for the ECHILD row too: its error keeps a non-Win32 category, so the lookup gives 0,
    // the same as the table.
    EXPECT_EQ(Win32CodeOf(err), c.code);
  }
  // Without a Windows counterpart the errno itself stays.
  Error child = ErrorFromErrno(ECHILD, "wait");
  // Equality of error codes covers the category as well as the value, so this also pins
  // generic_category.
  EXPECT_EQ(child.code(), std::error_code(ECHILD, std::generic_category()));
  EXPECT_EQ(ErrorFromErrno(ENOENT, "open /x").message(),
            "open /x: The system cannot find the file specified.");
}

}  // namespace
}  // namespace kv::platform
