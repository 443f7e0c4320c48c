// Connects a real Samba server on 127.0.0.1 through the Linux stand-in of the
// network-connection calls. The server runs from a private configuration whose
// state folders all lie in the test's temporary folder; it is stopped by the pid in
// its pid file, and every mount made here is undone, even when a test fails.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/platform/machine.h"
#include "internal/platform/native_path.h"
#include "internal/platform/net_connection.h"
#include "internal/platform/testing/temp_dir.h"
#include "internal/platform/win32.h"
#include "internal/transport/transport.h"
#include "internal/transport/transport_internal.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Kv-test pass\"word\\1";
constexpr char16_t kShareRoot[] = u"\\\\127.0.0.1\\backup";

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
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* env[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[0]);
  if (rc == 0 && !input.empty()) (void)!write(fds[1], input.data(), input.size());
  close(fds[1]);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A TCP port on 127.0.0.1 that nothing listens on right now.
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
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < line.size() &&
         line[close_paren + 2] != 'Z';
}

// The mount points under `prefix`, deepest first.
std::vector<std::string> MountsUnder(const std::string& prefix) {
  std::ifstream mounts("/proc/self/mounts");
  std::vector<std::string> out;
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target.starts_with(prefix + "/")) out.insert(out.begin(), target);
  }
  return out;
}

class SambaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      skip_reason_ = "needs root to run smbd and mount shares";
      return;
    }
    for (const char* p : {"smbd", "smbpasswd", "smbnetfs", "fusermount"}) {
      if (FindProgram(p).empty()) {
        skip_reason_ = std::string(p) + " is not installed";
        return;
      }
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
      skip_reason_ = "/dev/fuse is not usable";
      return;
    }
    // The daemons this suite starts become its children, so that it can reap them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    dir_ = new platform::testing::TempDir();
    const std::string& d = dir_->path();
    for (const char* sub : {"pid", "private", "lock", "state", "cache", "log", "bind", "share",
                            "share/pc1", "mnt"}) {
      if (!MakeDirs(d + "/" + sub, 0700)) {
        skip_reason_ = "cannot make the server folders";
        return;
      }
    }
    port_ = FreePort();
    conf_ = d + "/smb.conf";
    std::ofstream conf(conf_);
    conf << "[global]\n"
         << "  server role = standalone server\n"
         << "  pid directory = " << d << "/pid\n"
         << "  private dir = " << d << "/private\n"
         << "  lock directory = " << d << "/lock\n"
         << "  state directory = " << d << "/state\n"
         << "  cache directory = " << d << "/cache\n"
         << "  ncalrpc dir = " << d << "/state/ncalrpc\n"
         << "  binddns dir = " << d << "/bind\n"
         << "  log file = " << d << "/log/log.%m\n"
         << "  interfaces = 127.0.0.1\n"
         << "  bind interfaces only = yes\n"
         << "  disable netbios = yes\n"
         << "  smb ports = " << port_ << "\n"
         << "  load printers = no\n"
         << "  printcap name = /dev/null\n"
         << "  disable spoolss = yes\n"
         << "[backup]\n"
         << "  path = " << d << "/share\n"
         << "  read only = no\n"
         << "  force user = root\n";
    conf.close();
    if (!SetPassword(kPassword)) {
      skip_reason_ = "smbpasswd could not add the test user";
      return;
    }
    skip_reason_ = StartServer();
  }

  // Sets the test user's password on the server.
  static bool SetPassword(const std::string& password) {
    std::string pw = password + "\n";
    return RunProgram({FindProgram("smbpasswd"), "-c", conf_, "-s", "-a", "root"}, pw + pw) == 0;
  }

  // Starts smbd and waits until it listens; the reason it did not, or "".
  static std::string StartServer() {
    if (RunProgram({FindProgram("smbd"), "-s", conf_, "-D"}) != 0) return "smbd did not start";
    // Wait for the server to listen (an outside process; nothing to be told by).
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until && !Accepts(port_);) {
      std::this_thread::sleep_for(20ms);
    }
    return Accepts(port_) ? "" : "smbd does not accept connections";
  }

  // Stops smbd and every server process it forked for a client.
  static void StopServer() {
    std::ifstream pid_file(dir_->path() + "/pid/smbd.pid");
    pid_t pid = 0;
    if (!(pid_file >> pid) || pid <= 0) return;
    // The per-client servers are the main server's children.
    std::vector<pid_t> servers = {pid};
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      auto close_paren = line.rfind(')');
      if (close_paren == std::string::npos) continue;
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

  static void TearDownTestSuite() {
    if (dir_ == nullptr) return;
    std::ifstream pid_file(dir_->path() + "/pid/smbd.pid");
    pid_t pid = 0;
    if (pid_file >> pid && pid > 0) {
      kill(pid, SIGTERM);
      for (auto until = std::chrono::steady_clock::now() + 5s;
           Alive(pid) && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(20ms);
      }
      if (Alive(pid)) kill(pid, SIGKILL);
    }
    for (const auto& m : MountsUnder(dir_->path())) umount2(m.c_str(), MNT_DETACH);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    mounter_ = platform::NewSmbMounter(
        {.mount_base = dir_->path() + "/mnt", .port = port_, .try_kernel = true,
         .timeout_ms = 5000});
    env_.connections = mounter_.get();
    env_.get_env = [](const std::string&) { return std::nullopt; };
    env_.native_path = [](std::string_view p) {
      return platform::NativePath(p, platform::MachineDescription{});
    };
  }

  void TearDown() override {
    if (mounter_) (void)mounter_->CancelConnection2(u"\\\\127.0.0.1", 0, true);
    if (dir_ != nullptr) {
      EXPECT_TRUE(MountsUnder(dir_->path() + "/mnt").empty());
      for (const auto& m : MountsUnder(dir_->path() + "/mnt")) umount2(m.c_str(), MNT_DETACH);
    }
  }

  static std::string Share() { return dir_->path() + "/share"; }

  static inline platform::testing::TempDir* dir_ = nullptr;
  static inline std::string skip_reason_;
  static inline std::string conf_;
  static inline std::uint16_t port_ = 0;
  std::unique_ptr<platform::NetConnections> mounter_;
  Env env_;
};

TEST_F(SambaTest, ConnectProbeReadBackAndCancel) {
  auto conn = ConnectSMB("\\\\127.0.0.1\\backup\\pc1", "", "root", kPassword, env_);
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->path, "\\\\127.0.0.1\\backup\\pc1");
  EXPECT_TRUE(conn->native_path.starts_with(dir_->path() + "/mnt/")) << conn->native_path;
  EXPECT_EQ(MountsUnder(dir_->path() + "/mnt").size(), 1u);

  // The password is on no command line, and its file is private.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(kPassword), std::string::npos) << entry.path();
  }
  for (const auto& entry : std::filesystem::directory_iterator(dir_->path() + "/mnt")) {
    struct stat st{};
    // Only the FUSE client keeps a credential file; kernel CIFS has none.
    if (stat((entry.path() / "home/.smb/auth.conf").c_str(), &st) == 0) {
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  ASSERT_TRUE(Probe(conn->path, env_));
  // The probe file is on the server's disk and reads back through the share.
  auto on_server = ListFileNames(Share() + "/pc1/.tmp");
  ASSERT_TRUE(on_server) << on_server.error().message();
  ASSERT_EQ(on_server->size(), 1u);
  const std::string name = (*on_server)[0];
  EXPECT_TRUE(name.starts_with(".kelvora_conn_probe.")) << name;
  auto native = platform::NativePath("\\\\127.0.0.1\\backup\\pc1\\.tmp\\" + name,
                                     platform::MachineDescription{});
  ASSERT_TRUE(native) << native.error().message();
  auto content = ReadWholeFile(*native);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(std::string(content->begin(), content->end()), "probe");

  // A second connection with the same credentials keeps the one mount; another
  // user name for the same server conflicts; the same user with a password the
  // server refuses is a logon failure that leaves the connection as it was.
  EXPECT_TRUE(ConnectSMB("\\\\127.0.0.1\\backup\\pc1", "", "root", kPassword, env_));
  auto other = wnetAddSMBConnection("\\\\127.0.0.1\\backup", "alice", kPassword, env_);
  ASSERT_FALSE(other);
  EXPECT_EQ(smbNetCode(other.error()), platform::ERROR_SESSION_CREDENTIAL_CONFLICT);
  auto refused = wnetAddSMBConnection("\\\\127.0.0.1\\backup", "root", "other", env_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(smbNetCode(refused.error()), platform::ERROR_LOGON_FAILURE);
  EXPECT_EQ(MountsUnder(dir_->path() + "/mnt").size(), 1u);
  EXPECT_TRUE(ReadWholeFile(*native));

  EXPECT_EQ(mounter_->CancelConnection2(kShareRoot, 0, true), 0u);
  EXPECT_TRUE(MountsUnder(dir_->path() + "/mnt").empty());
  auto gone = platform::NativePath("\\\\127.0.0.1\\backup\\pc1", platform::MachineDescription{});
  ASSERT_FALSE(gone);
  EXPECT_EQ(platform::Win32CodeOf(gone.error()), platform::ERROR_BAD_NETPATH);
  EXPECT_EQ(mounter_->CancelConnection2(kShareRoot, 0, true), platform::ERROR_NOT_CONNECTED);
}

TEST_F(SambaTest, RefusalsMapToTheWindowsCodes) {
  auto wrong = ConnectSMB("\\\\127.0.0.1\\backup\\pc1", "", "root", "wrong password", env_);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(smbNetCode(wrong.error()), platform::ERROR_LOGON_FAILURE);
  EXPECT_EQ(FormatSMBError(wrong.error()).message(),
            "認証に失敗しました。ユーザー名とパスワードを確認してください");

  auto missing = wnetAddSMBConnection("\\\\127.0.0.1\\nosuch", "root", kPassword, env_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(smbNetCode(missing.error()), platform::ERROR_BAD_NET_NAME);

  auto closed_port = platform::NewSmbMounter(
      {.mount_base = dir_->path() + "/mnt", .port = FreePort(), .try_kernel = true,
       .timeout_ms = 5000});
  Env closed = env_;
  closed.connections = closed_port.get();
  auto unreachable = wnetAddSMBConnection("\\\\127.0.0.1\\backup", "root", kPassword, closed);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(smbNetCode(unreachable.error()), platform::ERROR_BAD_NETPATH);
  // No failed attempt leaves a mount or its credentials behind.
  EXPECT_TRUE(MountsUnder(dir_->path() + "/mnt").empty());
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_empty(dir_->path() + "/mnt", ec));
  EXPECT_FALSE(ec);
}

// A new password of the same user is no conflict: the share is connected anew
// with it, and works on.
TEST_F(SambaTest, NewPasswordOfTheSameUserReconnects) {
  const std::string changed = "Kv-changed-2";
  auto first = ConnectSMB("\\\\127.0.0.1\\backup\\pc1", "", "root", kPassword, env_);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(SetPassword(changed));
  struct RestorePassword {
    ~RestorePassword() { (void)SetPassword(kPassword); }
  } restore;
  auto again = ConnectSMB("\\\\127.0.0.1\\backup\\pc1", "", "root", changed, env_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(IsSessionCredentialConflict(again ? Error("") : again.error()));
  EXPECT_EQ(MountsUnder(dir_->path() + "/mnt").size(), 1u);
  ASSERT_TRUE(Probe(again->path, env_));
}

// A server that goes away for a moment fails file operations with a network code
// that the retry rule counts as passing, and the share answers again once the
// server is back.
TEST_F(SambaTest, ShortServerOutageIsRetried) {
  auto conn = ConnectSMB("\\\\127.0.0.1\\backup\\pc1", "", "root", kPassword, env_);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(Probe(conn->path, env_));
  auto on_server = ListFileNames(Share() + "/pc1/.tmp");
  ASSERT_TRUE(on_server && !on_server->empty());
  const std::string file = conn->native_path + "/.tmp/" + (*on_server)[0];
  ASSERT_TRUE(ReadWholeFile(file));

  StopServer();
  struct Restart {
    ~Restart() {
      if (!Accepts(port_)) (void)StartServer();
    }
  } restart;
  auto lost = ReadWholeFile(file);
  ASSERT_FALSE(lost);
  const Error mapped = platform::SharedFileError(lost.error());
  EXPECT_EQ(platform::Win32CodeOf(mapped), platform::ERROR_NETNAME_DELETED) << mapped.message();
  EXPECT_TRUE(isTransientSMBError(mapped)) << mapped.message();

  // The server comes back while the operation is being retried.
  std::thread back([] {
    std::this_thread::sleep_for(2s);
    (void)StartServer();
  });
  int attempts = 0;
  Env retry_env = env_;
  Result<> read = RetrySMBOperation(
      {},
      [&]() -> Result<> {
        ++attempts;
        KV_TRY(ReadWholeFile(file));
        return {};
      },
      retry_env);
  back.join();
  EXPECT_TRUE(read) << read.error().message();
  EXPECT_GT(attempts, 1);
}

}  // namespace
}  // namespace kv::transport
