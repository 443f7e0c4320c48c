#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/error.h"

namespace kv::platform {

// NETRESOURCEW: the resource that AddConnection2 connects. Texts are UTF-16 and
// NUL-terminated; unused members stay zero or null.
struct NetResource {
  std::uint32_t scope = 0;
  std::uint32_t type = 0;
  std::uint32_t display_type = 0;
  std::uint32_t usage = 0;
  const char16_t* local_name = nullptr;
  const char16_t* remote_name = nullptr;
  const char16_t* comment = nullptr;
  const char16_t* provider = nullptr;
};

inline constexpr std::uint32_t RESOURCETYPE_DISK = 1;
inline constexpr std::uint32_t CONNECT_TEMPORARY = 4;

// The network-connection calls of mpr.dll (WNetAddConnection2W and
// WNetCancelConnection2W) with their Windows results: 0 on success, else a Windows
// error code. Implementations are thread-safe.
class NetConnections {
 public:
  virtual ~NetConnections() = default;

  // Connects the disk share `resource.remote_name` ("\\host\share") with
  // `user_name` (null: the caller's own logon) and `password` (null: the default
  // one for the user). While connected, NativePath resolves paths under the share.
  // Results the system acts on: ERROR_LOGON_FAILURE (1326) for a rejected user
  // name or password, ERROR_BAD_NET_NAME (67) for a share the server does not have,
  // ERROR_BAD_NETPATH (53) for a server that cannot be reached, and
  // ERROR_SESSION_CREDENTIAL_CONFLICT (1219) when this host is already connected to
  // the server with other credentials. Connecting a share again with the same
  // credentials succeeds and keeps the one connection.
  virtual std::uint32_t AddConnection2(const NetResource& resource, const char16_t* password,
                                       const char16_t* user_name, std::uint32_t flags) = 0;

  // Cancels the connection `name`: a share root ("\\host\share") or a server
  // ("\\host", every connection to that server). A name without a connection gives
  // ERROR_NOT_CONNECTED (2250); open files do not hold a cancel back when `force`
  // is set.
  virtual std::uint32_t CancelConnection2(const char16_t* name, std::uint32_t flags,
                                          bool force) = 0;
};

// How the Linux stand-in reaches SMB servers.
struct SmbMountOptions {
  // Root-only folder (created 0700) under which each connection gets its mount
  // point and the private home of its FUSE client.
  std::string mount_base = "/run/kelvora/smb";
  // TCP port of the servers; 0 means the standard ports.
  std::uint16_t port = 0;
  // Try the kernel's CIFS client (mount(2)) before the FUSE client.
  bool try_kernel = true;
  // Reply time-out of the FUSE client, in milliseconds.
  int timeout_ms = 10000;
};

// The Linux stand-in: mounts each share with the kernel's CIFS client where the
// kernel has one (the password goes in the mount data only), else with the FUSE
// client smbnetfs (its credentials in a 0600 file in a private 0700 home), and
// registers the mount point with RegisterShare. Helper programs run with an
// argument vector and a fixed PATH, never through a shell. Cancelling unmounts,
// unregisters and wipes the credential file. Connections that are never cancelled
// stay mounted after the process ends, as Windows keeps them until log-off.
std::unique_ptr<NetConnections> NewSmbMounter(SmbMountOptions options = {});

// The process-wide stand-in with the default options.
NetConnections& SystemNetConnections();

// The Windows view of a failed file operation under a connected share. A client
// that lost its server fails with transport errors (the FUSE client with EIO, the
// kernel's CIFS with EHOSTDOWN, ECONNRESET, ETIMEDOUT and the like) where Windows
// reports ERROR_NETNAME_DELETED (64), a code that callers retry as a passing
// network failure. `err` is mapped to that code (its text kept in front) when its
// chain holds such an error and either its text names the folder of a connected
// share or a connected share no longer answers, and so is SQLite's "disk I/O
// error" (which carries no errno) while a connected share no longer answers; any
// other error is returned as it is.
Error SharedFileError(const Error& err);

}  // namespace kv::platform
