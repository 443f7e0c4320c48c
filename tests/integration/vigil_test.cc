// The real vigil binary over a temporary data directory and pipe folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/config/file.h"
#include "internal/ipc/client.h"
#include "internal/platform/named_pipe.h"
#include "internal/platform/testing/temp_dir.h"

extern char** environ;

namespace kv {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One vigil process with its own data directory and pipe folder.
class VigilTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.Join("data");
    pipes_ = dir_.Join("pipes");
    ASSERT_TRUE(MakeDirs(data_, 0700));
    ASSERT_TRUE(MakeDirs(pipes_, 0755));
    std::ofstream(dir_.Join("machine.json")) << "{\"pipe_folder\": \"" << pipes_ << "\"}";
    pipe_service_ = platform::NewUnixNamedPipes(pipes_);
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void WriteValidSettings() {
    config::Settings s = config::Defaults();
    s.Connection.Path = "D:\\Backup";
    s.SourcePaths = std::vector<std::string>{"C:\\"};
    ASSERT_TRUE(config::Save(data_ + "/settings.json", s));
  }

  // Starts vigil with the test's environment; `extra` adds variables.
  void Spawn(std::vector<std::string> extra = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.starts_with("KELVORA_") || v.starts_with("NOTIFY_SOCKET=")) continue;
      env.push_back(v);
    }
    env.push_back("KELVORA_DATA_DIR=" + data_);
    env.push_back("KELVORA_MACHINE=" + dir_.Join("machine.json"));
    for (auto& v : extra) env.push_back(std::move(v));
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string err = dir_.Join("stderr");
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char arg0[] = "vigil";
    char* argv[] = {arg0, nullptr};
    ASSERT_EQ(posix_spawn(&pid_, KV_VIGIL_BINARY, &actions, nullptr, argv, envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
  }

  // The exit code after the process ended on its own or after `sig`.
  int Wait(int sig = 0) {
    if (sig != 0) ::kill(pid_, sig);
    int status = 0;
    EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // GetStatus over the pipe. The pipe appears once the service has built its
  // scheduler; until then (at most 10 s) the call is tried again every 10 ms.
  Result<ipc::Response> GetStatusWhenServing() {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      ipc::CallOptions o = ipc::CallOptions::Timeout(std::chrono::seconds(5));
      o.pipes = pipe_service_.get();
      ipc::Request req;
      req.Type = "GetStatus";
      auto r = ipc::Call({}, req, o);
      if (r || std::chrono::steady_clock::now() > give_up) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  platform::testing::TempDir dir_;
  std::string data_;
  std::string pipes_;
  std::unique_ptr<platform::NamedPipes> pipe_service_;
  pid_t pid_ = -1;
};

TEST_F(VigilTest, ServesGetStatusAndStopsOnSigterm) {
  WriteValidSettings();
  Spawn();
  auto reply = GetStatusWhenServing();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Type, "Status");
  EXPECT_TRUE(reply->OK);
  ASSERT_TRUE(reply->Status.has_value());
  EXPECT_EQ(reply->Status->JobPhase, "idle");
  EXPECT_TRUE(reply->Status->SchedulerRunning);
  // The service holds keys and writes no core file.
  EXPECT_THAT(ReadText("/proc/" + std::to_string(pid_) + "/limits"),
              ::testing::ContainsRegex("Max core file size +0 "));
  EXPECT_EQ(Wait(SIGTERM), 0);
  EXPECT_THAT(ReadText(data_ + "/logs/vigil.log"),
              HasSubstr("level=INFO msg=\"scheduler started\" component=\"ipc\""));
  // The activation time was stored at start-up.
  auto saved = config::Load(data_ + "/settings.json");
  ASSERT_TRUE(saved);
  EXPECT_FALSE(saved->Schedule.ActivatedAt.empty());
}

TEST_F(VigilTest, BadSettingsEndWithExitCodeOne) {
  std::ofstream(data_ + "/settings.json") << R"({"connection": {"backend": "ftp"}})";
  Spawn();
  EXPECT_EQ(Wait(), 1);
  const std::string err = ReadText(dir_.Join("stderr"));
  EXPECT_THAT(err, StartsWith("vigil: "));
  EXPECT_EQ(err.back(), '\n');
}

// Under the service manager: READY=1 once the body runs, STOPPING=1 on the stop
// request, exit code 0.
TEST_F(VigilTest, ReportsReadinessAndStoppingOverNotifySocket) {
  WriteValidSettings();
  const std::string sock_path = dir_.Join("notify");
  UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock_path.size(), sizeof(addr.sun_path));
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  auto receive = [&sock]() -> std::string {
    pollfd p{sock.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return "(nothing)";
    char buf[256];
    const ssize_t n = ::recv(sock.get(), buf, sizeof buf, 0);
    return n < 0 ? "(error)" : std::string(buf, static_cast<size_t>(n));
  };

  Spawn({"NOTIFY_SOCKET=" + sock_path});
  EXPECT_EQ(receive(), "READY=1");
  ASSERT_TRUE(GetStatusWhenServing());
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(receive(), "STOPPING=1");
  EXPECT_EQ(Wait(), 0);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

constexpr uid_t kLoadUid = 4242;  // a login user's uid, admitted as an interactive user
constexpr int kIdleClients = 1500;
constexpr int kSlowSenders = 100;
constexpr int kLargeRequests = 50;
constexpr std::size_t kLargeRequestBytes = 16 << 20;

// Resident memory of process `pid` in bytes, or -1.
long long ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// A non-blocking connection to the socket at `path`; -1 when the backlog stays
// full for a second or the connect fails.
int ConnectNonBlocking(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  for (int tries = 0; tries < 1000; ++tries) {
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return s;
    const int err = errno;
    ::close(s);
    if (err != EAGAIN) return -1;
    ::usleep(1000);
  }
  return -1;
}

// The load, run in a forked child as kLoadUid: idle connections, slow senders
// that send one byte of a request now and then, and large requests sent as fast
// as the service reads them. Writes "R" to `ready` once all of it is under way,
// then goes on trickling until it is killed (or 60 s pass). Single-threaded and
// bounded in count and time.
[[noreturn]] void RunLoad(const std::string& socket, int ready, const std::string& large) {
  if (::setgid(kLoadUid) != 0 || ::setuid(kLoadUid) != 0) ::_exit(10);
  std::vector<int> idle, slow, big;
  for (int i = 0; i < kIdleClients; ++i) {
    const int s = ConnectNonBlocking(socket);
    if (s >= 0) idle.push_back(s);
  }
  for (int i = 0; i < kSlowSenders; ++i) {
    const int s = ConnectNonBlocking(socket);
    if (s >= 0 && ::send(s, "{", 1, MSG_NOSIGNAL) >= 0) slow.push_back(s);
  }
  std::vector<std::size_t> sent;
  for (int i = 0; i < kLargeRequests; ++i) {
    const int s = ConnectNonBlocking(socket);
    if (s >= 0) {
      big.push_back(s);
      sent.push_back(0);
    }
  }
  // Push the large requests until each is sent whole or its connection ends.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::size_t open = big.size();
  while (open > 0 && std::chrono::steady_clock::now() < give_up) {
    std::vector<pollfd> fds;
    for (std::size_t i = 0; i < big.size(); ++i) {
      if (big[i] >= 0) fds.push_back({big[i], POLLOUT, 0});
    }
    ::poll(fds.data(), fds.size(), 100);
    for (std::size_t i = 0; i < big.size(); ++i) {
      if (big[i] < 0) continue;
      const ssize_t n = ::send(big[i], large.data() + sent[i], large.size() - sent[i],
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN) || sent[i] == large.size()) {
        ::close(big[i]);
        big[i] = -1;
        --open;
      }
    }
  }
  (void)!::write(ready, "R", 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    for (int s : slow) (void)::send(s, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::usleep(200 * 1000);
  }
  ::_exit(0);
}

// A local user's load cannot take the service down: with 1,500 idle
// connections, 100 slow senders and 50 requests of 16 MiB in flight at once,
// root's GetStatus is answered, the memory comes back and a stop ends promptly.
TEST_F(VigilTest, SurvivesTheLoadOfAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the load as another uid";
  // The service runs with the usual soft limit of 1,024 descriptors, fewer than
  // the load's connections; the load gets room for all of them.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the load's uid must reach the socket
  WriteValidSettings();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit original = files;
  files.rlim_cur = std::min<rlim_t>(files.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  Spawn();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
  files = original;
  ASSERT_TRUE(GetStatusWhenServing());
  const rlim_t want = kIdleClients + kSlowSenders + kLargeRequests + 256;
  if (files.rlim_cur < want) {
    files.rlim_cur = want;
    if (files.rlim_max < want) files.rlim_max = want;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  const std::string large = "{\"type\":\"" + std::string(kLargeRequestBytes, 'x') + "\"}";

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t load = ::fork();
  ASSERT_GE(load, 0);
  if (load == 0) {
    ::close(ready[0]);
    RunLoad(pipes_ + "/KelvoraScheduler.v1", ready[1], large);
  }
  ::close(ready[1]);
  struct KillLoad {
    pid_t pid;
    ~KillLoad() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } kill_load{load};
  pollfd pfd{ready[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "the load never got under way";
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);

  // The service is still there and answers root.
  ASSERT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << ReadText(dir_.Join("stderr"));
  ipc::CallOptions o = ipc::CallOptions::Timeout(std::chrono::seconds(10));
  o.pipes = pipe_service_.get();
  ipc::Request req;
  req.Type = "GetStatus";
  auto reply = ipc::Call({}, req, o);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->Type, "Status");

  // What the load made the service hold is given back.
  long long rss = ResidentBytes(pid_);
  for (int i = 0; i < 100 && rss >= 100ll << 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    rss = ResidentBytes(pid_);
  }
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 100ll << 20);

  // A stop ends within 5 s although the load's connections stay open.
  ::kill(pid_, SIGTERM);
  const auto stop_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < stop_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(done, pid_) << "vigil did not stop within 5 s";
  pid_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace kv
