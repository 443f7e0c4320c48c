#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/testing/temp_dir.h"

namespace kv::platform::testing {

// A real Samba server on 127.0.0.1 for tests: a private configuration whose state
// folders all lie in a temporary folder, one share "backup" (folder share/, with
// a folder pc1 in it) for the user root with kSambaPassword, on a free port.
// Start() makes the test process a child subreaper so that the daemon can be
// reaped; Stop() (and the destructor) stops the server by the pid in its pid
// file and detaches every mount left under the temporary folder.
class SambaServer {
 public:
  static constexpr char kPassword[] = "Kv-test pass\"word\\1";

  SambaServer() = default;
  ~SambaServer();
  SambaServer(const SambaServer&) = delete;
  SambaServer& operator=(const SambaServer&) = delete;

  // Starts the server; returns an empty text, or why it could not run here (not
  // root, a program or /dev/fuse missing, the daemon not answering), which
  // callers turn into a skip.
  std::string Start();
  void Stop();

  std::uint16_t port() const { return port_; }
  // The temporary folder; mount bases for the clients go below it.
  const std::string& dir() const { return dir_->path(); }
  // The share's folder on the server's disk.
  std::string share() const { return dir_->path() + "/share"; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::uint16_t port_ = 0;
};

// The absolute path of `name` in the system's program folders, or empty.
std::string FindProgram(const std::string& name);

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t FreePort();

// The mount points under `prefix`, deepest first.
std::vector<std::string> MountsUnder(const std::string& prefix);

}  // namespace kv::platform::testing
