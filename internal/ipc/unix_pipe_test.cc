// The protocol over the Unix-socket stand-in of the pipe, with real peers: threads
// of this process (root) and forked children that drop to other accounts.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/ipc/client.h"
#include "internal/ipc/server.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/platform/pipe/named_pipe.h"

namespace kv::ipc {
namespace {

// Holds no state, so concurrent connections can share one instance without a lock. The reply
// carries the privileged flag back, which lets a forked child report it as text.
class TypeHandler : public Handler {
 public:
  Response Handle(const Context& ctx, const Request& request) override {
    Response r;
    r.Type = "Handled:" + request.Type;
    r.OK = true;
    r.CanManageCommands = CanManageCommands(ctx);
    return r;
  }
};

// Picks a uid well inside the range of login accounts: with a minimum of 1000 it is 5321. No such
// account has to exist, since the kernel lets root switch to any number.
std::uint32_t InteractiveUid() {
  auto defs = ReadWholeFile("/etc/login.defs");
  std::string text = defs ? std::string(defs->begin(), defs->end()) : "";
  return platform::LoginUidMin(text) + 4321;
}

// What a call shows: the error text, or the reply's type and privileged flag.
std::string Outcome(const Result<Response>& r) {
  if (!r) return "error: " + r.error().message();
  return r->Type + (r->CanManageCommands ? " privileged" : "");
}

// The order is essential: once the uid is no longer root, the process may not change its groups
// any more. Setting the real, effective and saved ids together leaves no way back to root.
void DropTo(std::uint32_t uid) {
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
      setresuid(uid, uid, uid) != 0) {
    // _exit skips the exit handlers and buffered output the child inherited from the test process.
    // The parent sees the code in the wait status: 99 here, 98 when the start byte didn't arrive.
    _exit(99);
  }
}

// A child that waits for a byte on `go`, drops to `uid`, makes one call and
// writes its outcome to `out`.
pid_t CallAs(std::uint32_t uid, const std::string& folder, const std::string& type, int go,
             int out) {
  // The parent returns here, also with -1 when fork fails, so the caller has to check the pid. The
  // rest runs in the child, which never returns to the test.
  pid_t pid = fork();
  if (pid != 0) return pid;
  char c;
  if (read(go, &c, 1) != 1) _exit(98);
  DropTo(uid);
  auto pipes = platform::NewUnixNamedPipes(folder);
  CallOptions o = CallOptions::Timeout(std::chrono::seconds(10));
  o.pipes = pipes.get();
  Request r;
  r.Type = type;
  std::string text = Outcome(Call({}, r, o));
  (void)!write(out, text.data(), text.size());
  _exit(0);
}

// Ends only when every copy of the write end is closed, so the parent must close its own copy
// before calling this.
std::string ReadToEof(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

class UnixPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the pipe folder and peers of other accounts";
    // Peers under other accounts need search permission on this folder to get to the socket below
    // it. A parent folder may still shut them out, in which case the test is skipped.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    if (auto why = platform::testing::OthersCannotReach(dir_.path()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // Just a name at this point. The round-trip test expects to find the folder with mode 0755
    // once the server listens, while the test with the server that isn't root makes it itself.
    folder_ = dir_.Join("pipes");
  }
  platform::testing::TempDir dir_;
  std::string folder_;
};

TEST_F(UnixPipeTest, RoundTripBetweenThreadsAndAccounts) {
  // `go` carries the byte that starts the child and `out` brings its outcome back. Both are needed
  // because the child is forked long before there is a server to call.
  struct Child {
    const char* name;
    std::uint32_t uid;
    const char* type;
    std::string want;
    pid_t pid = 0;
    int go[2] = {-1, -1};
    int out[2] = {-1, -1};
  };
  // Uid 65534 lies above the usual login minimum of 1000 and is still expected to be denied, so a
  // lower bound alone would not satisfy these rows.
  std::vector<Child> children = {
      {"interactive user", InteractiveUid(), "GetStatus", "Handled:GetStatus"},
      {"interactive user, privileged type", InteractiveUid(), "TestCommand",
       "error: IPC request is not authorized"},
      {"system account", 1, "GetStatus", "error: IPC access denied"},
      {"nobody", 65534, "GetStatus", "error: IPC access denied"},
  };
  // The children are forked while this process has one thread.
  for (Child& c : children) {
    ASSERT_EQ(pipe2(c.go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(c.out, O_CLOEXEC), 0);
    c.pid = CallAs(c.uid, folder_, c.type, c.go[0], c.out[1]);
    ASSERT_GT(c.pid, 0);
    close(c.go[0]);
    // Without this, ReadToEof would wait forever on the parent's own copy. Closing it before the
    // next fork also keeps later children from inheriting it.
    close(c.out[1]);
  }

  auto pipes = platform::NewUnixNamedPipes(folder_);
  TypeHandler handler;
  auto listener_ready = [&] {
    struct stat st {};
    return stat((folder_ + "/KelvoraScheduler.v1").c_str(), &st) == 0;
  };
  // Written by the server thread and read only after join(), which makes the unlocked access
  // sound.
  Result<> served;
  std::jthread server([&](std::stop_token stop) {
    ServerOptions o;
    o.pipes = pipes.get();
    served = ListenAndServe(stop, handler, o);
  });
  // The listener is ready once a call gets through.
  for (;;) {
    CallOptions probe;
    probe.pipes = pipes.get();
    Request status;
    status.Type = "GetStatus";
    if (Call({}, status, probe)) break;
    std::this_thread::yield();
  }

  struct stat st {};
  ASSERT_EQ(stat((folder_ + "/KelvoraScheduler.v1").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Connecting to a Unix socket takes write permission on it, so 0666 lets any account connect.
  // The denials the children expect therefore come from the server's check of the peer, not from
  // the file mode.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  ASSERT_EQ(stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Root in a thread of this process: LocalSystem, privileged.
  CallOptions o = CallOptions::Timeout(std::chrono::seconds(10));
  o.pipes = pipes.get();
  Request r;
  r.Type = "TestCommand";
  r.CurrentPassword = "pw";  // root's server passes the client's check
  EXPECT_EQ(Outcome(Call({}, r, o)), "Handled:TestCommand privileged");

  // The server accepts calls by now, so the waiting children can be let go together.
  for (Child& c : children) {
    ASSERT_EQ(write(c.go[1], "x", 1), 1);
    close(c.go[1]);
  }
  for (Child& c : children) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadToEof(c.out[0]), c.want);
    close(c.out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(c.pid, &status, 0), c.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  // The explicit join is needed although jthread joins in its destructor: that would come after
  // `served` and the socket are checked.
  server.request_stop();
  server.join();
  EXPECT_TRUE(served) << served.error().message();
  EXPECT_FALSE(listener_ready());  // the socket goes with the listener
}

// Connections are served side by side: each call gets its own reply.
TEST_F(UnixPipeTest, ConcurrentCalls) {
  auto pipes = platform::NewUnixNamedPipes(folder_);
  TypeHandler handler;
  Result<> served;
  std::jthread server([&](std::stop_token stop) {
    ServerOptions o;
    o.pipes = pipes.get();
    served = ListenAndServe(stop, handler, o);
  });
  // Sized before the threads start and never resized; each caller writes its own element only, so
  // no lock is needed.
  std::vector<std::string> outcomes(16);
  {
    // The inner block makes the jthread destructors join all callers before the outcomes are read.
    std::vector<std::jthread> callers;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
      callers.emplace_back([&, i] {
        CallOptions o = CallOptions::Timeout(std::chrono::seconds(10));
        o.pipes = pipes.get();
        Request r;
        r.Type = "GetRunLog";
        r.LogName = std::to_string(i);
        // Until the listener exists the pipe reads as absent.
        for (;;) {
          auto got = Call({}, r, o);
          // Only the error for an absent pipe is retried. Any other failure is recorded and shows
          // up in the comparison below.
          if (got || platform::Win32CodeOf(got.error()) != platform::ERROR_FILE_NOT_FOUND) {
            outcomes[i] = Outcome(got);
            return;
          }
          std::this_thread::yield();
        }
      });
    }
  }
  for (const std::string& o : outcomes) EXPECT_EQ(o, "Handled:GetRunLog privileged");
  server.request_stop();
  server.join();
  EXPECT_TRUE(served) << served.error().message();
}

// A server that is not root never sees the password: the client refuses it right
// after connecting, before writing anything.
TEST_F(UnixPipeTest, ClientRefusesServerThatIsNotRoot) {
  std::uint32_t uid = InteractiveUid();
  // The folder is handed to the unprivileged account so that the child can still create its socket
  // there after it has dropped root.
  ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder_.c_str(), uid, uid), 0);
  int ready[2], out[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    close(out[0]);
    DropTo(uid);
    auto pipes = platform::NewUnixNamedPipes(folder_);
    auto listener = pipes->Listen(kPipeName, kPipeSecurityDescriptor);
    if (!listener) _exit(97);
    (void)!write(ready[1], "r", 1);
    auto conn = (*listener)->Accept({});
    if (!conn) _exit(96);
    std::uint8_t buf[64];
    // Blocks until the client writes or closes. A result of 0 bytes means that it closed without
    // sending anything, which is what the parent expects as "read 0".
    auto n = (*conn)->Read(buf);
    std::string text = n ? "read " + std::to_string(*n) : "error";
    (void)!write(out[1], text.data(), text.size());
    _exit(0);
  }
  // With the parent's copy closed, a child that exits before it listens ends the read below with 0
  // bytes instead of leaving it blocked.
  close(ready[1]);
  close(out[1]);
  char c;
  // Waits until the child is listening, so the call below meets a server and can't fail merely for
  // lack of a socket.
  ASSERT_EQ(read(ready[0], &c, 1), 1);

  auto pipes = platform::NewUnixNamedPipes(folder_);
  CallOptions o = CallOptions::Timeout(std::chrono::seconds(10));
  o.pipes = pipes.get();
  Request r;
  r.Type = "StartBackupNow";
  r.CurrentPassword = "backup-password";
  auto got = Call({}, r, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(platform::Win32CodeOf(got.error()), platform::ERROR_ACCESS_DENIED);
  EXPECT_EQ(ReadToEof(out[0]), "read 0");
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  close(ready[0]);
  close(out[0]);
}

}  // namespace
}  // namespace kv::ipc
