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
#include "internal/base/scope_exit.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/smb/net_connection.h"
#include "internal/sqlitecrypto/sqlite_error.h"
#include "internal/transport/testing/samba_server.h"
#include "internal/transport/transport.h"
#include "internal/transport/transport_internal.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

constexpr char kPassword[] = "Kv-test pass\"word\\1";
constexpr char16_t kShareRoot[] = u"\\\\127.0.0.1\\backup";

using testing::FreePort;
using testing::MountsUnder;

class SambaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kv::testing::TempDir();
    server_ = new testing::SambaServer();
    skip_reason_ = server_->Start(dir_->path(), "backup", kPassword);
    if (skip_reason_.empty() &&
        (!MakeDirs(Share() + "/pc1", 0700) || !MakeDirs(dir_->path() + "/mnt", 0700))) {
      skip_reason_ = "cannot make the share folders";
    }
  }

  static void TearDownTestSuite() {
    delete server_;  // stops the server and undoes the mounts
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    mounter_ = platform::NewSmbMounter({.mount_base = dir_->path() + "/mnt",
                                        .port = server_->port(),
                                        .try_kernel = true,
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

  static std::string Share() { return server_->share_path(); }

  static inline kv::testing::TempDir* dir_ = nullptr;
  static inline testing::SambaServer* server_ = nullptr;
  static inline std::string skip_reason_;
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
    struct stat st {};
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

  auto closed_port = platform::NewSmbMounter({.mount_base = dir_->path() + "/mnt",
                                              .port = FreePort(),
                                              .try_kernel = true,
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
  ASSERT_TRUE(server_->SetPassword(changed));
  ScopeExit restore{[] { (void)server_->SetPassword(kPassword); }};
  auto again = ConnectSMB("\\\\127.0.0.1\\backup\\pc1", "", "root", changed, env_);
  ASSERT_TRUE(again) << again.error().message();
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

  server_->Interrupt();
  ScopeExit resume{[] { (void)server_->Resume(); }};
  auto lost = ReadWholeFile(file);
  ASSERT_FALSE(lost);
  const Error mapped = platform::SharedFileError(lost.error());
  EXPECT_EQ(platform::Win32CodeOf(mapped), platform::ERROR_NETNAME_DELETED) << mapped.message();
  EXPECT_TRUE(isTransientSMBError(mapped)) << mapped.message();
  // A catalog read on the share fails in SQLite, which keeps no errno: its I/O
  // error reads as the lost share too, whatever its text.
  const Error catalog =
      Error(sqlitecrypto::SqliteCode(SQLITE_IOERR_READ), "lesefehler").Wrap("catalog");
  const Error mapped_catalog = platform::SharedFileError(catalog);
  EXPECT_EQ(platform::Win32CodeOf(mapped_catalog), platform::ERROR_NETNAME_DELETED)
      << mapped_catalog.message();
  EXPECT_TRUE(isTransientSMBError(mapped_catalog)) << mapped_catalog.message();

  // The server comes back while the operation is being retried.
  std::thread back([] {
    std::this_thread::sleep_for(2s);
    (void)server_->Resume();
  });
  int attempts = 0;
  Result<> read = RetrySMBOperation(
      {},
      [&]() -> Result<> {
        ++attempts;
        KV_TRY(ReadWholeFile(file));
        return {};
      },
      env_);
  back.join();
  EXPECT_TRUE(read) << read.error().message();
  EXPECT_GT(attempts, 1);
}

}  // namespace
}  // namespace kv::transport
