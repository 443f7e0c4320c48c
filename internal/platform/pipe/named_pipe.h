#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/error.h"

// Local named pipes ("\\.\pipe\NAME") in byte mode, with the client identity that
// impersonation gives the server. Every failure carries a Windows code:
// ERROR_FILE_NOT_FOUND (2) for a pipe nobody serves, ERROR_PIPE_BUSY (231) while
// every instance is busy, ERROR_ACCESS_DENIED (5), ERROR_TIMEOUT (1460) when a
// deadline passes, ERROR_OPERATION_ABORTED (995) when a wait is stopped,
// ERROR_BROKEN_PIPE (109) when the other end went away, ERROR_INVALID_NAME (123)
// for a name that is not a local pipe name, ERROR_INVALID_PARAMETER (87) for a
// security descriptor that cannot be applied.
namespace kv::platform {

// The well-known groups that the pipe server asks about (CreateWellKnownSid).
enum class WellKnownSid {
  WinInteractiveSid,
  WinBuiltinAdministratorsSid,
  WinLocalSystemSid,
};

// The access token of an impersonated client (OpenThreadToken with TOKEN_QUERY).
class AccessToken {
 public:
  virtual ~AccessToken() = default;
  // CheckTokenMembership: whether the token holds `sid` as an enabled group (an
  // Administrator whose token is not elevated is no member of Administrators).
  virtual Result<bool> CheckMembership(WellKnownSid sid) = 0;
  // GetTokenInformation(TokenUser): the account the token belongs to, as its
  // numeric id (the uid here).
  virtual std::uint32_t UserId() = 0;
};

// The client side of a connection as the server sees it.
class PipeClient {
 public:
  virtual ~PipeClient() = default;
  // ImpersonateNamedPipeClient: the calling thread takes the client's identity
  // until RevertToSelf.
  virtual Result<> Impersonate() = 0;
  // OpenThreadToken of the impersonating thread, opened as the service itself.
  // Fails with ERROR_NO_TOKEN when the thread does not impersonate.
  virtual Result<std::unique_ptr<AccessToken>> OpenThreadToken() = 0;
  // Ends the impersonation; harmless when there is none.
  virtual void RevertToSelf() = 0;
};

// One connected pipe instance, either end. Not safe for concurrent reads or
// concurrent writes; a read and a write may overlap.
class PipeConnection {
 public:
  virtual ~PipeConnection() = default;
  // Reads up to out.size() bytes, at least one; 0 means the other end closed its
  // side. Fails with ERROR_TIMEOUT once the deadline has passed.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> out) = 0;
  // Writes all of `data`. Fails with ERROR_TIMEOUT once the deadline has passed,
  // ERROR_NO_DATA or ERROR_BROKEN_PIPE when the other end closed.
  virtual Result<> Write(std::span<const std::uint8_t> data) = 0;
  // The time after which reads and writes fail; none means no limit.
  virtual void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // The server side's handle to the client for impersonation; null on a client's
  // end, or on a connection that has no pipe handle.
  virtual PipeClient* Client() = 0;
  // CancelIoEx: a read or write in progress, and every later one, fails with
  // ERROR_OPERATION_ABORTED. Safe from any thread, also while another thread
  // reads or writes.
  virtual void CancelIo() = 0;
  // Closes the connection; later calls fail with ERROR_INVALID_HANDLE.
  virtual void Close() = 0;
};

// A listening pipe with any number of instances.
class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // Waits for the next client (ConnectNamedPipe). Fails with
  // ERROR_OPERATION_ABORTED when `stop` is requested or the listener is closed;
  // once stopped, the listener accepts no more. A shortage of handles or memory
  // while accepting is waited out, never returned.
  virtual Result<std::unique_ptr<PipeConnection>> Accept(std::stop_token stop) = 0;
  // Closes the listener; a blocked Accept returns. Safe from any thread.
  virtual void Close() = 0;
};

// How a client opens a pipe (CreateFileW with GENERIC_READ | GENERIC_WRITE).
struct PipeDialOptions {
  // SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION: the server may learn who the
  // client is but cannot act as the client.
  bool identification_level = true;
  // Refuse, before anything is written, a server that is not the system service
  // (LocalSystem): the open fails with ERROR_ACCESS_DENIED. For requests that
  // carry a password.
  bool require_local_system_server = false;
};

// The named-pipe calls (CreateNamedPipeW, ConnectNamedPipe, CreateFileW on a
// pipe). Implementations are thread-safe.
class NamedPipes {
 public:
  virtual ~NamedPipes() = default;
  // Creates the pipe `name` ("\\.\pipe\NAME") in byte mode with unlimited
  // instances, remote clients rejected, under the SDDL `security_descriptor`.
  virtual Result<std::unique_ptr<PipeListener>> Listen(std::string_view name,
                                                       std::string_view security_descriptor) = 0;
  // Opens the pipe `name` once: no retry when it is busy (ERROR_PIPE_BUSY).
  virtual Result<std::unique_ptr<PipeConnection>> Dial(std::string_view name,
                                                       const PipeDialOptions& options) = 0;
};

// The Linux stand-in over AF_UNIX stream sockets: pipe NAME is the socket NAME in
// `folder`, a folder owned by this process's user and writable by nobody else
// (made 0755 when missing). The security descriptor gives the socket's mode:
// 0666 when it grants Everyone (WD) access, else 0600. The client identity comes
// from SO_PEERCRED at accept: uid 0 is LocalSystem and an elevated Administrator;
// a login user (UID_MIN from /etc/login.defs, default 1000, up to 65533) is an
// interactive user; any other account is in none of the three groups.
std::unique_ptr<NamedPipes> NewUnixNamedPipes(std::string folder);

// The process-wide stand-in in the machine description's pipe folder.
NamedPipes& SystemNamedPipes();

// The lowest uid of a login user, from the UID_MIN line of `login_defs` (the text
// of /etc/login.defs); 1000 when it holds none.
std::uint32_t LoginUidMin(std::string_view login_defs);

}  // namespace kv::platform
