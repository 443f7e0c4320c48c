/*
 * Exercises the Unix implementation of named pipes with real sockets in a temporary folder, plus
 * the UID_MIN parser. The fixture builds one NamedPipes object per test, and client and server
 * both live in the test process. The tests go from names and modes through refused dials and
 * folders to a full connection with identity, deadlines and closing, and end with the two ways to
 * stop a waiting Accept.
 */
#include "internal/platform/pipe/named_pipe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/core/win32.h"
#include "internal/platform/fs/testing/temp_dir.h"

namespace kv::platform {
namespace {

constexpr char kName[] = "\\\\.\\pipe\\Test.v1";
constexpr char kOpen[] = "D:P(D;;GA;;;AN)(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;WD)";

class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { pipes_ = NewUnixNamedPipes(folder_); }
  std::uint32_t ModeOf(const std::string& path) {
    // lstat looks at the entry itself rather than at a link's target, and the mask drops the file
    // type bits but keeps setuid, setgid and sticky.
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  testing::TempDir dir_;
  // Declared after dir_ because its initializer uses it. The folder does not exist yet when a test
  // starts.
  std::string folder_ = dir_.Join("pipes");
  std::unique_ptr<NamedPipes> pipes_;
};

TEST(LoginUidMinTest, Table) {
  struct Case {
    const char* text;
    std::uint32_t want;
  } cases[] = {
      {"", 1000},
      {"UID_MIN\t\t\t 500\nUID_MAX 60000\n", 500},
      {"# UID_MIN 10\n", 1000},
      {"UID_MINIMUM 10\n", 1000},
      {"  UID_MIN 2000 # local\n", 2000},
      {"UID_MIN x\n", 1000},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(LoginUidMin(tc.text), tc.want);
  }
}

TEST_F(NamedPipeTest, NamesAndDescriptors) {
  struct Case {
    const char* name;
    const char* sddl;
    std::uint32_t code;  // 0: created
    std::uint32_t mode;
  } cases[] = {
      {kName, kOpen, 0, 0666},
      {"\\\\.\\PIPE\\Closed", "D:P(A;;GA;;;SY)(A;;GA;;;BA)", 0, 0600},
      {"\\\\.\\pipe\\", kOpen, ERROR_INVALID_NAME, 0},
      {"\\\\.\\pipe\\a/b", kOpen, ERROR_INVALID_NAME, 0},
      {"\\\\server\\pipe\\x", kOpen, ERROR_INVALID_NAME, 0},
      {"C:\\x", kOpen, ERROR_INVALID_NAME, 0},
      {kName, "O:SY", ERROR_INVALID_PARAMETER, 0},
      {kName, "D:P(A;;GA;;SY)", ERROR_INVALID_PARAMETER, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(std::string(tc.name) + " " + tc.sddl);
    auto l = pipes_->Listen(tc.name, tc.sddl);
    if (tc.code != 0) {
      ASSERT_FALSE(l);
      EXPECT_EQ(Win32CodeOf(l.error()), tc.code);
      continue;
    }
    ASSERT_TRUE(l) << l.error().message();
    // The prefix is nine characters in either letter case, so "\\.\PIPE\Closed" leaves "Closed".
    std::string leaf = std::string(tc.name).substr(9);
    EXPECT_EQ(ModeOf(folder_ + "/" + leaf), tc.mode);
    EXPECT_EQ(ModeOf(folder_), 0755u);
    (*l)->Close();
  }
}

TEST_F(NamedPipeTest, DialFailures) {
  auto c = pipes_->Dial(kName, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(Win32CodeOf(c.error()), ERROR_FILE_NOT_FOUND);

  // A second server of one name is refused; a closed listener takes its socket along.
  {
    // The listener lives only in this block, so its destructor has run before the next Dial
    // expects ERROR_FILE_NOT_FOUND.
    auto l = pipes_->Listen(kName, kOpen);
    ASSERT_TRUE(l);
    auto second = pipes_->Listen(kName, kOpen);
    ASSERT_FALSE(second);
    EXPECT_EQ(Win32CodeOf(second.error()), ERROR_PIPE_BUSY);
  }
  c = pipes_->Dial(kName, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(Win32CodeOf(c.error()), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedPipeTest, FolderOthersCanWriteIsRefused) {
  ASSERT_EQ(mkdir(folder_.c_str(), 0777), 0);
  // mkdir's mode is reduced by the umask; chmod sets exactly 0777, so the folder is writable by
  // others under any umask.
  ASSERT_EQ(chmod(folder_.c_str(), 0777), 0);
  auto l = pipes_->Listen(kName, kOpen);
  ASSERT_FALSE(l);
  EXPECT_EQ(Win32CodeOf(l.error()), ERROR_ACCESS_DENIED);
}

TEST_F(NamedPipeTest, ConnectionAndIdentity) {
  auto l = pipes_->Listen(kName, kOpen);
  ASSERT_TRUE(l);
  // The server is this same process, so a LocalSystem server can be demanded only when the test
  // runs as root. Dial must return before Accept is called, since both run on this thread.
  auto client = pipes_->Dial(kName, {.require_local_system_server = geteuid() == 0});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->Client(), nullptr);
  auto server = (*l)->Accept({});
  ASSERT_TRUE(server);

  PipeClient* peer = (*server)->Client();
  ASSERT_NE(peer, nullptr);
  // A token can be opened only between Impersonate and RevertToSelf, so this first try has to
  // fail.
  auto no_token = peer->OpenThreadToken();
  ASSERT_FALSE(no_token);
  EXPECT_EQ(Win32CodeOf(no_token.error()), ERROR_NO_TOKEN);
  ASSERT_TRUE(peer->Impersonate());
  auto token = peer->OpenThreadToken();
  ASSERT_TRUE(token);
  bool root = geteuid() == 0;
  // The expected groups depend on who runs the test: root counts as LocalSystem and administrator
  // but not interactive, another user the other way round.
  EXPECT_EQ(*(*token)->CheckMembership(WellKnownSid::WinLocalSystemSid), root);
  EXPECT_EQ(*(*token)->CheckMembership(WellKnownSid::WinBuiltinAdministratorsSid), root);
  EXPECT_EQ(*(*token)->CheckMembership(WellKnownSid::WinInteractiveSid), !root);
  peer->RevertToSelf();

  const std::uint8_t hello[] = {'h', 'i'};
  ASSERT_TRUE((*client)->Write(hello));
  std::uint8_t buf[8];
  auto n = (*server)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);

  // A deadline that has passed fails reads and writes.
  (*server)->SetDeadline(std::chrono::steady_clock::now());
  auto late = (*server)->Read(buf);
  ASSERT_FALSE(late);
  EXPECT_EQ(Win32CodeOf(late.error()), ERROR_TIMEOUT);
  (*server)->SetDeadline(std::nullopt);

  (*client)->Close();
  // The peer's close reads as 0 bytes, the end of the stream, while reading on the end that was
  // itself closed is an error.
  n = (*server)->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  auto closed = (*client)->Read(buf);
  ASSERT_FALSE(closed);
  EXPECT_EQ(Win32CodeOf(closed.error()), ERROR_INVALID_HANDLE);
}

TEST_F(NamedPipeTest, AcceptStops) {
  auto l = pipes_->Listen(kName, kOpen);
  ASSERT_TRUE(l);
  std::stop_source stop;
  // The stop may arrive before Accept starts or while it waits; both orders must give
  // ERROR_OPERATION_ABORTED.
  std::thread stopper([&] { stop.request_stop(); });
  auto c = (*l)->Accept(stop.get_token());
  // Joined before the assertion, because a failing ASSERT returns from the test and destroying a
  // joinable std::thread ends the process.
  stopper.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(Win32CodeOf(c.error()), ERROR_OPERATION_ABORTED);

  auto l2 = pipes_->Listen("\\\\.\\pipe\\Other", kOpen);
  ASSERT_TRUE(l2);
  std::thread closer([&] { (*l2)->Close(); });
  c = (*l2)->Accept({});
  closer.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(Win32CodeOf(c.error()), ERROR_OPERATION_ABORTED);
  struct stat st {};
  // Close has finished once closer is joined, so the socket file must be gone by now.
  EXPECT_NE(lstat((folder_ + "/Other").c_str(), &st), 0);
}

}  // namespace
}  // namespace kv::platform
