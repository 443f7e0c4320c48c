// The real vigil binary over a temporary data directory and pipe folder.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/wait_until.h"
#include "internal/base/unicode.h"
#include "internal/config/file.h"
#include "internal/httpx/test_util.h"
#include "internal/ipc/client.h"
#include "internal/platform/fs/testing/shared_dir.h"
#include "internal/platform/pipe/named_pipe.h"
#include "tests/integration/child_process.h"
#include "internal/platform/disk/testing/sample_pc.h"

namespace kv {
namespace {

using integration::ReadText;
using ::testing::HasSubstr;
using ::testing::StartsWith;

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
    extra.insert(extra.begin(),
                 {"KELVORA_DATA_DIR=" + data_, "KELVORA_MACHINE=" + dir_.Join("machine.json")});
    pid_ = integration::SpawnChild(KV_VIGIL_BINARY, {"vigil"}, integration::ChildEnvironment(extra),
                                   {.err = dir_.Join("stderr")});
    ASSERT_GT(pid_, 0);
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

  // SIGTERM ends the service within 5 s with exit code 0.
  void ExpectPromptStop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    pid_t done = 0;
    kv::testing::WaitUntil([&] { return (done = ::waitpid(pid_, &status, WNOHANG)) != 0; },
                           std::chrono::seconds(5), std::chrono::milliseconds(20));
    ASSERT_EQ(done, pid_) << "vigil did not stop within 5 s";
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }

  // GetStatus over the pipe. The pipe appears once the service has built its
  // scheduler; until then (at most 10 s) the call is tried again every 10 ms.
  Result<ipc::Response> GetStatusWhenServing() {
    ipc::Request req;
    req.Type = "GetStatus";
    Result<ipc::Response> r = Error("not called");
    kv::testing::WaitUntil(
        [&] {
          ipc::CallOptions o = ipc::CallOptions::Timeout(std::chrono::seconds(5));
          o.pipes = pipe_service_.get();
          return (r = ipc::Call({}, req, o)).has_value();
        },
        std::chrono::seconds(10));
    return r;
  }

  kv::testing::TempDir dir_;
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

// The service on the sample PC: D: is a folder of the test that holds the
// repository; the installation file and the machine key are the test's own.
class VigilBackupTest : public VigilTest {
 protected:
  static void SetUpTestSuite() {
    pc_ = new kv::testing::TempDir();
    ASSERT_EQ(::chmod(pc_->path().c_str(), 0755), 0);
    ASSERT_TRUE(platform::testing::MakeSampleDisk(pc_->path()));
  }
  static void TearDownTestSuite() {
    delete pc_;
    pc_ = nullptr;
  }

  void SetUp() override {
    VigilTest::SetUp();
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the pipe is open to other accounts
    ASSERT_TRUE(MakeDirs(dir_.Join("d"), 0700));
    const std::string installation = dir_.Join("installation.json");
    ASSERT_TRUE(platform::testing::WriteSampleInstallation(installation, '\x21', 'm'));
    std::ofstream(dir_.Join("machine.json")) << platform::testing::SampleMachineJSON(
        pc_->path(), "kelvora-vigil", ", {\"letter\": \"D\", \"root\": \"" + dir_.Join("d") + "\"}",
        ",\n  \"shadow_folder\": \"" + dir_.Join("shadow") + "\",\n  \"machine_key_file\": \"" +
            dir_.Join("machine.key") + "\",\n  \"installation_file\": \"" + installation +
            "\",\n  \"pipe_folder\": \"" + pipes_ + "\"");
    Spawn({"SystemDrive=C:"});
    auto serving = GetStatusWhenServing();
    ASSERT_TRUE(serving) << serving.error().message() << ReadText(dir_.Join("stderr"));
  }

  // One call as a privileged client (this process runs as root); a reply that
  // carries an error text comes back as it is.
  ipc::Response Call(ipc::Request request) {
    ipc::CallOptions o = ipc::CallOptions::Timeout(std::chrono::seconds(120));
    o.pipes = pipe_service_.get();
    ipc::Response reply;
    auto r = ipc::Call({}, std::move(request), o, &reply);
    if (r) return *r;
    if (reply.Type.empty()) reply.Error = "no reply: " + r.error().message();
    return reply;
  }
  ipc::Response Call(const std::string& type) {
    ipc::Request r;
    r.Type = type;
    return Call(std::move(r));
  }

  static config::Settings BackupSettings() {
    config::Settings s = config::Defaults();
    s.Connection.Path = "D:\\Repository";
    s.SourcePaths = std::vector<std::string>{"C:\\"};
    s.VerifyAfterBackup = true;
    return s;
  }

  ipc::Request SaveRequest(const config::Settings& s) {
    ipc::Request r;
    r.Type = "SaveSettings";
    r.Settings = s;
    return r;
  }

  void SaveAndTest() {
    const ipc::Response saved = Call(SaveRequest(BackupSettings()));
    ASSERT_EQ(saved.Type, "SettingsSaved") << saved.Error;
    const ipc::Response tested = Call("TestConnection");
    ASSERT_TRUE(tested.OK) << tested.Message;
    ASSERT_EQ(tested.Message, "接続OK");
  }

  ipc::Response StartBackup(const std::string& password) {
    ipc::Request r;
    r.Type = "StartBackupNow";
    r.CurrentPassword = password;
    return Call(std::move(r));
  }

  // The status once no job runs (at most a minute).
  ipc::Status WaitJob() {
    ipc::Response r;
    kv::testing::WaitUntil(
        [&] {
          r = Call("GetStatus");
          return r.Status && !r.Status->JobRunning;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    return r.Status.value_or(ipc::Status{});
  }

  std::string MachineID() {
    auto bytes = ReadWholeFile(data_ + "/machine_id");
    return bytes ? std::string(TrimSpace(AsString(*bytes))) : "";
  }
  std::string Repo() { return dir_.Join("d/Repository"); }
  std::string RegistrationPath() {
    auto info = ReadText(Repo() + "/repository.json");
    std::smatch m;
    if (!std::regex_search(info, m, std::regex("\"repository_id\": \"([0-9a-f-]+)\""))) return "";
    return data_ + "/encryption/" + m[1].str() + "/" + MachineID() + ".blob";
  }

  // Runs a tool of the build with the service's environment, as `uid` unless it is
  // 0; the exit code and what it printed.
  std::pair<int, std::string> RunTool(const std::string& binary,
                                      const std::vector<std::string>& args, uid_t uid = 0) {
    int out[2];
    if (::pipe(out) != 0) return {-1, ""};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(out[1], STDERR_FILENO);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                       ::setresuid(uid, uid, uid) != 0)) {
        ::_exit(99);
      }
      std::vector<std::string> env = {"PATH=/usr/bin:/bin", "KELVORA_DATA_DIR=" + data_,
                                      "KELVORA_MACHINE=" + dir_.Join("machine.json")};
      std::vector<char*> envp, argv;
      for (auto& v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      std::string arg0 = binary;
      argv.push_back(arg0.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(98);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }

  static inline kv::testing::TempDir* pc_ = nullptr;
};

TEST_F(VigilBackupTest, BackupsStartedOverThePipe) {
  SaveAndTest();
  const ipc::Response before = Call("GetEncryptionStatus");
  ASSERT_TRUE(before.OK) << before.Error;
  EXPECT_FALSE(before.EncryptionConfigured);
  EXPECT_FALSE(before.RepositoryEncrypted);

  const ipc::Response first = StartBackup("");
  ASSERT_EQ(first.Type, "BackupAccepted") << first.Error;
  EXPECT_EQ(first.Message, "backup started");
  const std::string id = MachineID();
  ASSERT_FALSE(id.empty());
  const std::string keys = Repo() + "/machines/" + id + "/encryption";
  for (const std::string& file : {Repo() + "/repository.json", keys + "/keyslot.1.json",
                                  keys + "/recovery-slot.1.json", keys + "/recovery-info.txt",
                                  Repo() + "/encryption/repository-key.json", RegistrationPath()}) {
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
  }
  const ipc::Status done = WaitJob();
  EXPECT_EQ(done.JobPhase, "idle") << done.LastError;
  EXPECT_EQ(done.LastResult, "バックアップが完了しました。整合性検証が完了しました");
  EXPECT_EQ(done.VerificationStatus, "passed");

  ASSERT_EQ(StartBackup("").Type, "BackupAccepted");
  EXPECT_EQ(WaitJob().JobPhase, "idle");
  // The second run is incremental on the first and reuses its objects.
  ipc::Request log;
  log.Type = "GetRunLog";
  const ipc::Response run_log = Call(log);
  ASSERT_TRUE(run_log.OK) << run_log.Error;
  EXPECT_THAT(run_log.LogText, HasSubstr("msg=\"backup kind selected\" kind=\"incremental\""));
  std::smatch reused;
  ASSERT_TRUE(std::regex_search(run_log.LogText, reused, std::regex("objects_reused=\"([0-9]+)\"")))
      << run_log.LogText;
  EXPECT_GT(std::stoi(reused[1].str()), 0);

  const auto [code, listing] = RunTool(KV_REPOCHECK_BINARY, {Repo()});
  EXPECT_EQ(code, 0) << listing;
  EXPECT_THAT(listing, HasSubstr("2 generation(s)"));
  EXPECT_THAT(listing, HasSubstr(" incremental of "));
  EXPECT_THAT(listing, ::testing::ContainsRegex("verified [0-9]+ objects in full: ok"));

  const ipc::Response after = Call("GetEncryptionStatus");
  EXPECT_TRUE(after.EncryptionConfigured);
  EXPECT_TRUE(after.RepositoryEncrypted);
}

// An interactive user who is no administrator cannot point the service elsewhere.
TEST_F(VigilBackupTest, UnprivilegedClientCannotChangeTheDestination) {
  SaveAndTest();
  const std::string before = ReadText(data_ + "/settings.json");
  config::Settings elsewhere = Call("GetSettings").Settings.value_or(config::Settings{});
  elsewhere.Connection.Path = "D:\\Elsewhere";
  const std::string request = JsonCompact(ipc::ToJson(SaveRequest(elsewhere)));
  auto defs = ReadWholeFile("/etc/login.defs");
  const uid_t user = platform::LoginUidMin(defs ? AsString(*defs) : "") + 4321;
  // The client runs from a folder that its uid can reach, wherever the build lies.
  const platform::testing::SharedDir shared;
  if (!shared.unreachable().empty()) GTEST_SKIP() << shared.unreachable();
  if (auto why = platform::testing::OthersCannotReach(pipes_); !why.empty()) GTEST_SKIP() << why;
  const std::string client = shared.CopyProgram(KV_PIPECLIENT_BINARY);
  ASSERT_FALSE(client.empty());
  const auto [code, reply] = RunTool(client, {request}, user);
  EXPECT_EQ(code, 3) << reply;
  EXPECT_THAT(reply,
              HasSubstr("\"error\":\"保存先とバックアップ元の変更には管理者権限が必要です\""));
  EXPECT_EQ(ReadText(data_ + "/settings.json"), before);
  EXPECT_EQ(Call("GetSettings").Settings->Connection.Path, "D:\\Repository");
  EXPECT_TRUE(Call("GetSettings").Settings->Connection.ConnectionOK);
}

// A slot protected by a password: once this PC's registration is gone, an empty
// password is refused and the right one registers the keys again.
TEST_F(VigilBackupTest, ProtectedSlotNeedsItsPasswordToRegisterAgain) {
  SaveAndTest();
  ASSERT_EQ(StartBackup("correct horse battery").Type, "BackupAccepted");
  ASSERT_EQ(WaitJob().JobPhase, "idle");
  const std::string registration = RegistrationPath();
  ASSERT_TRUE(std::filesystem::remove(registration));

  const ipc::Response refused = StartBackup("");
  EXPECT_EQ(refused.Type, "Error");
  EXPECT_EQ(refused.Error, "バックアップパスワードを入力してこのPCへ再登録してください");
  EXPECT_FALSE(std::filesystem::exists(registration));

  ASSERT_EQ(StartBackup("correct horse battery").Type, "BackupAccepted");
  const ipc::Status done = WaitJob();
  EXPECT_EQ(done.JobPhase, "idle") << done.LastError;
  EXPECT_TRUE(std::filesystem::exists(registration));
  EXPECT_TRUE(Call("GetEncryptionStatus").EncryptionConfigured);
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
  int s = -1;
  kv::testing::WaitUntil(
      [&] {
        s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (s < 0) return true;
        if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return true;
        const int err = errno;
        ::close(s);
        s = -1;
        return err != EAGAIN;
      },
      std::chrono::seconds(1), std::chrono::milliseconds(1));
  return s;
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
  // Tell the test how many connections the load holds open.
  const int held = static_cast<int>(idle.size() + slow.size());
  (void)!::write(ready, &held, sizeof held);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    for (int s : slow) (void)::send(s, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::usleep(200 * 1000);
  }
  ::_exit(0);
}

// Raises this process's descriptor limit to at least `want`.
void RoomForDescriptors(rlim_t want) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur >= want) return;
  files.rlim_cur = want;
  if (files.rlim_max < want) files.rlim_max = want;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
}

// Starts vigil with a soft limit of 1,024 descriptors.
void SpawnWithDescriptorLimit(const std::function<void()>& spawn) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit original = files;
  files.rlim_cur = std::min<rlim_t>(files.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  spawn();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
}

// A load running in a forked child: `pid`, killed when the test is done with it,
// and `ready`, the end of the pipe that the child reports on.
struct Load {
  pid_t pid = -1;
  int ready = -1;
  Load() = default;
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;
  ~Load() {
    if (ready >= 0) ::close(ready);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Forks a child that runs `run` with the write end of a pipe (`run` ends the child
// itself) and waits up to 60 s until it writes there.
void StartLoad(Load& load, const std::function<void(int ready)>& run) {
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  load.pid = ::fork();
  ASSERT_GE(load.pid, 0);
  if (load.pid == 0) {
    ::close(ready[0]);
    run(ready[1]);
    ::_exit(0);
  }
  ::close(ready[1]);
  load.ready = ready[0];
  pollfd pfd{load.ready, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 60000), 1) << "the load never got under way";
}

// A local user's load cannot take the service down: with 1,500 idle
// connections, 100 slow senders and 50 requests of 16 MiB in flight at once,
// root's GetStatus is answered, the memory comes back and a stop ends promptly.
TEST_F(VigilTest, SurvivesTheLoadOfAnUnprivilegedUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the load as another uid";
  // The service runs with the usual soft limit of 1,024 descriptors, fewer than
  // the load's connections; the load gets room for all of them.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the load's uid must reach the socket
  if (auto why = platform::testing::OthersCannotReach(pipes_); !why.empty()) GTEST_SKIP() << why;
  WriteValidSettings();
  ASSERT_NO_FATAL_FAILURE(SpawnWithDescriptorLimit([this] { Spawn(); }));
  ASSERT_TRUE(GetStatusWhenServing());
  ASSERT_NO_FATAL_FAILURE(RoomForDescriptors(kIdleClients + kSlowSenders + kLargeRequests + 256));
  const std::string large = "{\"type\":\"" + std::string(kLargeRequestBytes, 'x') + "\"}";

  Load load;
  ASSERT_NO_FATAL_FAILURE(
      StartLoad(load, [&](int ready) { RunLoad(pipes_ + "/KelvoraScheduler.v1", ready, large); }));
  int held = 0;
  ASSERT_EQ(::read(load.ready, &held, sizeof held), static_cast<ssize_t>(sizeof held))
      << "the load could not run as uid " << kLoadUid;
  // More connections than the service has descriptors, or the load proves nothing.
  ASSERT_GT(held, 1024) << "the load reached the pipe only " << held << " times";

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
  long long rss = 0;
  kv::testing::WaitUntil([&] { return (rss = ResidentBytes(pid_)) < 100ll << 20; },
                         std::chrono::seconds(10), std::chrono::milliseconds(100));
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 100ll << 20);

  // A stop ends within 5 s although the load's connections stay open.
  ExpectPromptStop();
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

constexpr int kHostIdleClients = 1500;
constexpr int kHostHalfSent = 300;

// A non-blocking TCP connection to 127.0.0.1:`port` (its handshake may still be
// under way); -1 when no socket can be made.
int ConnectTcp(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(s);
    return -1;
  }
  return s;
}

// Drops this (forked) process to `uid` for good.
void BecomeUser(uid_t uid) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
      ::setresuid(uid, uid, uid) != 0) {
    ::_exit(10);
  }
}

// One pipe request from this process as it is now.
Result<ipc::Response> CallPipeAs(const std::string& pipes, const std::string& type,
                                 std::chrono::milliseconds timeout) {
  auto service = platform::NewUnixNamedPipes(pipes);
  ipc::CallOptions o = ipc::CallOptions::Timeout(timeout);
  o.pipes = service.get();
  ipc::Request req;
  req.Type = type;
  return ipc::Call({}, req, o);
}

// The load on the browse-and-restore host, run in a forked child as kLoadUid: it
// opens the host for the service's destination, writes the host's port to `ready`
// as text, then holds idle connections and connections that sent half a request
// header and trickle the rest (until it is killed or 60 s pass).
[[noreturn]] void RunHostLoad(const std::string& pipes, int ready) {
  BecomeUser(kLoadUid);
  auto opened = CallPipeAs(pipes, "StartViewHost", std::chrono::seconds(30));
  if (!opened || !opened->ViewHost) ::_exit(11);
  const std::string url = opened->ViewHost->URL;  // "http://127.0.0.1:PORT/"
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  std::vector<int> idle, half;
  for (int i = 0; i < kHostIdleClients; ++i) {
    if (const int s = ConnectTcp(port); s >= 0) idle.push_back(s);
  }
  for (int i = 0; i < kHostHalfSent; ++i) {
    if (const int s = ConnectTcp(port); s >= 0) half.push_back(s);
  }
  ::usleep(200 * 1000);  // the handshakes are done
  for (int s : half) (void)::send(s, "GET /healthz HTTP/1.1\r\nHost: x\r\n", 32, MSG_NOSIGNAL);
  const std::string text = std::to_string(port);
  (void)!::write(ready, text.data(), text.size());
  ::close(ready);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    for (int s : half) (void)::send(s, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::usleep(500 * 1000);
  }
  ::_exit(0);
}

class VigilLoadTest : public VigilTest {
 protected:
  void SetUp() override {
    VigilTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the load as another uid";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // other accounts must reach the pipe
    WriteValidSettings();
    SpawnWithDescriptorLimit([this] { Spawn(); });
    ASSERT_TRUE(GetStatusWhenServing());
  }

  // Root's GetStatus answers within a second.
  void ExpectRootIsAnsweredPromptly() {
    ipc::CallOptions o = ipc::CallOptions::Timeout(std::chrono::seconds(1));
    o.pipes = pipe_service_.get();
    ipc::Request req;
    req.Type = "GetStatus";
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = ipc::Call({}, req, o);
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->Type, "Status");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
};

// A login user who opened the browse-and-restore host and then floods its port
// with idle and half-sent connections cannot take the service down: root's
// GetStatus is answered within a second, the host serves its user again, the
// memory stays bounded and a stop ends promptly.
TEST_F(VigilLoadTest, SurvivesAFloodOfTheBrowseHostsPort) {
  RoomForDescriptors(kHostIdleClients + kHostHalfSent + 256);
  Load load;
  ASSERT_NO_FATAL_FAILURE(StartLoad(load, [&](int ready) { RunHostLoad(pipes_, ready); }));
  char text[16] = {};
  ASSERT_GT(::read(load.ready, text, sizeof text - 1), 0) << "the load could not open the host";
  const std::uint16_t port = static_cast<std::uint16_t>(std::atoi(text));
  ASSERT_NE(port, 0);

  ASSERT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << ReadText(dir_.Join("stderr"));
  ExpectRootIsAnsweredPromptly();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << ReadText(dir_.Join("stderr"));
  ExpectRootIsAnsweredPromptly();

  // The host serves its own user again once the held connections' header time
  // has run out, although the load keeps them open.
  const std::string health = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                             "\r\nConnection: close\r\n\r\n";
  std::string got;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (got.find("HTTP/1.1 200 OK") == std::string::npos &&
         std::chrono::steady_clock::now() < give_up) {
    got = httpx::testing::ExchangeAs(kLoadUid, port, health);
    if (got.find("HTTP/1.1 200 OK") == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  // Another account still gets nothing there.
  EXPECT_EQ(httpx::testing::ExchangeAs(kLoadUid + 1, port, health), "");

  const long long rss = ResidentBytes(pid_);
  EXPECT_GT(rss, 0);
  EXPECT_LT(rss, 100ll << 20);
  ExpectRootIsAnsweredPromptly();
  ExpectPromptStop();
}

// One login user holding 1,000 connections to the pipe does not keep another
// login user from being answered.
TEST_F(VigilLoadTest, OneUsersPipeConnectionsDoNotStopAnothersGetStatus) {
  constexpr int kHeld = 1000;
  RoomForDescriptors(kHeld + 256);
  Load load;
  ASSERT_NO_FATAL_FAILURE(StartLoad(load, [&](int ready) {
    BecomeUser(kLoadUid);
    std::vector<int> held;
    for (int i = 0; i < kHeld; ++i) {
      if (const int s = ConnectNonBlocking(pipes_ + "/KelvoraScheduler.v1"); s >= 0)
        held.push_back(s);
    }
    (void)!::write(ready, "R", 1);
    ::sleep(60);
  }));

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::close(out[0]);
    BecomeUser(kLoadUid + 1);
    const auto t0 = std::chrono::steady_clock::now();
    auto reply = CallPipeAs(pipes_, "GetStatus", std::chrono::seconds(5));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    const std::string text = reply ? reply->Type + " " + std::to_string(took.count())
                                   : "error " + reply.error().message();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(other, nullptr, 0);
  ASSERT_THAT(text, StartsWith("Status ")) << text;
  EXPECT_LT(std::stoi(text.substr(7)), 1000) << text;
  ExpectRootIsAnsweredPromptly();
  ExpectPromptStop();
}

}  // namespace
}  // namespace kv
