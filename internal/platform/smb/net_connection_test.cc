#include "internal/platform/smb/net_connection.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"

namespace kv::platform {
namespace {

// The answers of the stand-in that need no server; a real server is exercised by
// the destination connection's tests.
TEST(SmbMounterTest, AnswersWithoutAServer) {
  kv::testing::TempDir dir;
  auto mounter = NewSmbMounter({.mount_base = dir.Join("mnt")});
  NetResource bad;
  bad.type = RESOURCETYPE_DISK;
  bad.remote_name = u"\\\\host";
  EXPECT_EQ(mounter->AddConnection2(bad, u"pw", u"user", CONNECT_TEMPORARY), ERROR_BAD_NET_NAME);
  NetResource no_type;
  no_type.remote_name = u"\\\\host\\share";
  EXPECT_EQ(mounter->AddConnection2(no_type, u"pw", u"user", CONNECT_TEMPORARY),
            ERROR_INVALID_PARAMETER);
  for (const char16_t* name : {u"\\\\host\\share", u"\\\\host", u"\\\\host\\IPC$", u"junk"}) {
    EXPECT_EQ(mounter->CancelConnection2(name, 0, true), ERROR_NOT_CONNECTED);
  }
}

TEST(SmbMounterTest, RefusesAMountBaseOthersMayWrite) {
  kv::testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.Join("open").c_str(), 0777), 0);
  auto mounter = NewSmbMounter({.mount_base = dir.Join("open")});
  NetResource share;
  share.type = RESOURCETYPE_DISK;
  share.remote_name = u"\\\\127.0.0.1\\share";
  EXPECT_EQ(mounter->AddConnection2(share, u"pw", u"user", CONNECT_TEMPORARY), ERROR_ACCESS_DENIED);
}

// Making the private mount base leaves the folders above it open to every user:
// the service's pipe folder is the usual one.
TEST(SmbMounterTest, TheFoldersAboveTheMountBaseStayReachable) {
  kv::testing::TempDir dir;
  auto mounter = NewSmbMounter({.mount_base = dir.Join("run/kelvora/smb")});
  NetResource share;
  share.type = RESOURCETYPE_DISK;
  share.remote_name = u"\\\\127.0.0.1\\noshare";
  (void)mounter->AddConnection2(share, u"pw", u"user", CONNECT_TEMPORARY);
  struct stat st {};
  ASSERT_EQ(stat(dir.Join("run/kelvora").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(dir.Join("run/kelvora/smb").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The codes of a library above the platform layer whose I/O failures are the
// generic I/O error, as SQLite's are.
const std::error_category& LibraryCategory() {
  static const class : public std::error_category {
   public:
    const char* name() const noexcept override { return "library"; }
    std::string message(int) const override { return "library failure"; }
    std::error_condition default_error_condition(int rc) const noexcept override {
      if (rc == 10) return std::errc::io_error;
      return {rc, *this};
    }
  } category;
  return category;
}

// Only a lost-connection error under a connected share reads as the network
// name being gone; a local disk's I/O error and other failures stay as they are.
TEST(SharedFileErrorTest, MapsLostConnectionsUnderShares) {
  kv::testing::TempDir dir;
  const std::string share = dir.Join("share");
  ASSERT_EQ(::mkdir(share.c_str(), 0700), 0);
  ASSERT_TRUE(RegisterShare("\\\\nas\\backup", share));
  struct Case {
    const char* name;
    Error err;
    std::uint32_t want;  // 0: unchanged
  };
  const Case cases[] = {
      {"EIO on the share", Error::FromErrno(EIO, "read " + share + "/data/x"),
       ERROR_NETNAME_DELETED},
      {"mapped I/O error on the share", Win32Error(ERROR_IO_DEVICE, "open " + share + "/y"),
       ERROR_NETNAME_DELETED},
      {"reset on the share", Error::FromErrno(ECONNRESET, "write " + share + "/z"),
       ERROR_NETNAME_DELETED},
      {"EIO on a local disk", Error::FromErrno(EIO, "read /var/data/x"), 0},
      {"missing file on the share", Error::FromErrno(ENOENT, "open " + share + "/none"), 0},
      {"no code", Error("read " + share + "/x: short read"), 0},
      {"database text while the share answers", Error("catalog: disk I/O error"), 0},
      {"database I/O error while the share answers",
       Error(std::error_code(10, LibraryCategory()), "catalog: read"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error got = SharedFileError(c.err);
    if (c.want == 0) {
      EXPECT_EQ(got.message(), c.err.message());
      EXPECT_NE(Win32CodeOf(got), ERROR_NETNAME_DELETED);
    } else {
      EXPECT_EQ(Win32CodeOf(got), c.want);
      EXPECT_TRUE(got.message().starts_with(c.err.message())) << got.message();
    }
  }
  UnregisterShare("\\\\nas\\backup");
}

}  // namespace
}  // namespace kv::platform
