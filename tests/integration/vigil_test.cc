// The real vigil binary over a temporary data directory and pipe folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
