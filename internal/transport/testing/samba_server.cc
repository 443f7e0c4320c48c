/*
 * Runs a private smbd for tests on a free loopback port, with its configuration, state and share
 * below one directory. `Start` comes first, since it sets the directory and port that the other
 * methods reuse. The daemon detaches from its launcher, so it is found again through its pid file.
 * `Interrupt` kills the server but keeps that state, so `Resume` can bring it back on the same
 * port; `Stop` ends it and detaches the mounts below the directory.
 */
#include "internal/transport/testing/samba_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/base/native_file.h"

namespace kv::transport::testing {
namespace {

using namespace std::chrono_literals;

// Looks only in these fixed folders, whatever `PATH` says, and returns an empty string when the
// program is in none of them.
std::string FindProgram(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// Runs `argv` with `input` on its standard input; its exit status, or -1.
int RunProgram(const std::vector<std::string>& argv, const std::string& input = {}) {
  int fds[2];
  // Close-on-exec keeps the pipe's write end out of the child. Otherwise the child would hold its
  // own input open and never see the end of it.
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must stay unchanged until the spawn is
  // done.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc == 0 && !input.empty()) (void)!write(fds[1], input.data(), input.size());
  // Closing the write end is what tells the child that its input is complete.
  close(fds[1]);
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, which is then taken up again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Accepts(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// True while process `pid` exists and is not a zombie (a child is reaped).
bool Alive(pid_t pid) {
  (void)waitpid(pid, nullptr, WNOHANG);
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // last `)` is the one to look for. In `123 (smbd) S 1` the state letter is two places after it.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() &&
         line[close_paren + 2] != 'Z';
}

}  // namespace

// Binding to port 0 lets the kernel choose a port, which is then read back. The socket is closed
// before returning, so the port is not reserved for the caller. A result of 0 means failure.
std::uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

std::vector<std::string> MountsUnder(const std::string& prefix) {
  std::ifstream mounts("/proc/self/mounts");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    // The added slash keeps `/tmp/a` from matching `/tmp/ab/x`. Inserting at the front lists later
    // mounts first, so a nested mount is undone before the one that holds it.
    if (target.starts_with(prefix + "/")) out.insert(out.begin(), target);
  }
  return out;
}

// Returns an empty string once the server accepts connections, otherwise the reason why not, which
// a test can show when it skips.
std::string SambaServer::Start(const std::string& dir, const std::string& share,
                               const std::string& password) {
  if (geteuid() != 0) return "needs root to run smbd and mount shares";
  for (const char* p : {"smbd", "smbpasswd", "smbnetfs", "fusermount"}) {
    if (FindProgram(p).empty()) return std::string(p) + " is not installed";
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not usable";
  // The daemons started here become this process's children, so that it can reap them.
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  // Set only after the checks above, so `Stop` has nothing to do when one of them fails.
  dir_ = dir;
  for (const char* sub : {"pid", "private", "lock", "state", "cache", "log", "bind", "share"}) {
    if (!MakeDirs(dir + "/" + sub, 0700)) return "cannot make the server folders";
  }
  port_ = FreePort();
  const std::string conf = dir + "/smb.conf";
  std::ofstream out(conf);
  out << "[global]\n"
      << "  server role = standalone server\n"
      << "  pid directory = " << dir << "/pid\n"
      << "  private dir = " << dir << "/private\n"
      << "  lock directory = " << dir << "/lock\n"
      << "  state directory = " << dir << "/state\n"
      << "  cache directory = " << dir << "/cache\n"
      << "  ncalrpc dir = " << dir << "/state/ncalrpc\n"
      << "  binddns dir = " << dir << "/bind\n"
      << "  log file = " << dir << "/log/log.%m\n"
      << "  interfaces = 127.0.0.1\n"
      << "  bind interfaces only = yes\n"
      << "  disable netbios = yes\n"
      << "  smb ports = " << port_ << "\n"
      << "  load printers = no\n"
      << "  printcap name = /dev/null\n"
      << "  disable spoolss = yes\n"
      << "[" << share << "]\n"
      << "  path = " << dir << "/share\n"
      << "  read only = no\n"
      << "  force user = root\n";
  // Closing writes out the buffered text before the programs below read the file.
  out.close();
  const std::string pw = password + "\n";
  // The password is sent twice because smbpasswd asks for it and then for a repetition.
  if (RunProgram({FindProgram("smbpasswd"), "-c", conf, "-s", "-a", "root"}, pw + pw) != 0) {
    return "smbpasswd could not add the test user";
  }
  if (RunProgram({FindProgram("smbd"), "-s", conf, "-D"}) != 0) return "smbd did not start";
  // Set before the wait, so `Stop` also ends a daemon that started but never listened.
  started_ = true;
  // Wait for the server to listen (an outside process; nothing to be told by).
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && !Accepts(port_);) {
    std::this_thread::sleep_for(20ms);
  }
  // The loop also ends when its ten seconds are over, so the port is tried once more.
  if (!Accepts(port_)) return "smbd does not accept connections";
  return "";
}

void SambaServer::Stop() {
  if (dir_.empty()) return;
  if (started_) {
    std::ifstream pid_file(dir_ + "/pid/smbd.pid");
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) {
      kill(pid, SIGTERM);
      for (auto until = std::chrono::steady_clock::now() + 5s;
           Alive(pid) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
      }
      // The server gets five seconds to end by itself before it is killed.
      if (Alive(pid)) kill(pid, SIGKILL);
    }
  }
  // A lazy detach works even while files on the mount are still open.
  for (const auto& m : MountsUnder(dir_)) umount2(m.c_str(), MNT_DETACH);
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  started_ = false;
  // An empty directory name makes a second `Stop` return at once.
  dir_.clear();
}

// For a user who already exists, `-a` sets the new password, so this serves both to change it and
// to restore it.
bool SambaServer::SetPassword(const std::string& password) {
  const std::string pw = password + "\n";
  return RunProgram({FindProgram("smbpasswd"), "-c", dir_ + "/smb.conf", "-s", "-a", "root"},
                    pw + pw) == 0;
}

void SambaServer::Interrupt() {
  std::ifstream pid_file(dir_ + "/pid/smbd.pid");
  pid_t pid = 0;
  if (!(pid_file >> pid) || pid <= 0) return;
  // The servers of the connected clients are the main server's children.
  std::vector<pid_t> servers = {pid};
  // The children must be collected before the main server dies, because they then get another
  // parent and can no longer be found by its pid.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close_paren = line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= line.size()) continue;
    // After the command name come the state and then the parent's pid.
    std::istringstream fields(line.substr(close_paren + 2));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    if (ppid == pid) servers.push_back(std::stoi(entry.path().filename().string()));
  }
  for (pid_t p : servers) kill(p, SIGKILL);
  for (auto until = std::chrono::steady_clock::now() + 5s;
       Alive(pid) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  while (waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Does nothing when the port already answers, so a repeated call starts no second server. The
// configuration file still names the old port, so existing clients can reach the server again.
std::string SambaServer::Resume() {
  if (Accepts(port_)) return "";
  if (RunProgram({FindProgram("smbd"), "-s", dir_ + "/smb.conf", "-D"}) != 0) {
    return "smbd did not start";
  }
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && !Accepts(port_);) {
    std::this_thread::sleep_for(20ms);
  }
  return Accepts(port_) ? "" : "smbd does not accept connections";
}

}  // namespace kv::transport::testing
