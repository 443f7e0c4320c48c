#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// A private Samba server on 127.0.0.1 for tests that reach a real SMB share: its
// configuration and every state folder lie in a folder of the test, it listens on a
// free port, and it is stopped by the pid in its pid file.
namespace kv::transport::testing {

// A TCP port on 127.0.0.1 that nothing listens on right now.
std::uint16_t FreePort();

// The mount points under `prefix`, deepest first.
std::vector<std::string> MountsUnder(const std::string& prefix);

class SambaServer {
 public:
  SambaServer() = default;
  ~SambaServer() { Stop(); }
  SambaServer(const SambaServer&) = delete;
  SambaServer& operator=(const SambaServer&) = delete;

  // Starts smbd with one share `share` (the folder `dir`/share, writable, served as
  // root) and the user root with `password`; the server's own folders go under
  // `dir`, which must exist. Returns why the server cannot run here (not root, a
  // program missing, /dev/fuse unusable, the server not starting), or "" once it
  // accepts connections.
  std::string Start(const std::string& dir, const std::string& share, const std::string& password);

  // Stops the server, waiting up to 5 s before it is killed, undoes the mounts
  // under `dir` and reaps the children. Does nothing when it was not started.
  void Stop();

  // Sets the password of the user root on the server.
  bool SetPassword(const std::string& password);

  // Kills the running server and the servers it forked for its clients, as a
  // server that goes away does; the mounts stay. Resume starts it again on the
  // same port and returns what Start does; it does nothing while the server runs.
  void Interrupt();
  std::string Resume();

  std::uint16_t port() const { return port_; }
  // The native folder the share serves.
  std::string share_path() const { return dir_ + "/share"; }

 private:
  std::string dir_;
  std::uint16_t port_ = 0;
  bool started_ = false;
};

}  // namespace kv::transport::testing
