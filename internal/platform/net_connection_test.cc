/*
 * Checks the error codes an SMB mounter gives for connections it refuses and for names it never
 * connected, with its mount base placed inside a temporary folder.
 */
#include "internal/platform/net_connection.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/platform/testing/temp_dir.h"
#include "internal/platform/win32.h"

namespace kv::platform {
namespace {

// The answers of the stand-in that need no server; a real server is exercised by
// the destination connection's tests.
TEST(SmbMounterTest, AnswersWithoutAServer) {
  testing::TempDir dir;
  auto mounter = NewSmbMounter({.mount_base = dir.Join("mnt")});
  NetResource bad;
  bad.type = RESOURCETYPE_DISK;
  // Only the share part is missing here; the type is set, so the name decides the answer.
  bad.remote_name = u"\\\\host";
  EXPECT_EQ(mounter->AddConnection2(bad, u"pw", u"user", CONNECT_TEMPORARY), ERROR_BAD_NET_NAME);
  NetResource no_type;
  no_type.remote_name = u"\\\\host\\share";
  EXPECT_EQ(mounter->AddConnection2(no_type, u"pw", u"user", CONNECT_TEMPORARY),
            ERROR_INVALID_PARAMETER);
  // Nothing was connected before, so well-formed and malformed names get the same code.
  for (const char16_t* name : {u"\\\\host\\share", u"\\\\host", u"\\\\host\\IPC$", u"junk"}) {
    EXPECT_EQ(mounter->CancelConnection2(name, 0, true), ERROR_NOT_CONNECTED);
  }
}

TEST(SmbMounterTest, RefusesAMountBaseOthersMayWrite) {
  testing::TempDir dir;
  ASSERT_EQ(mkdir(dir.Join("open").c_str(), 0777), 0);
  // mkdir obeys the umask: 0777 under 022 would end as 0755, with no write for others.
  ASSERT_EQ(chmod(dir.Join("open").c_str(), 0777), 0);
  auto mounter = NewSmbMounter({.mount_base = dir.Join("open")});
  NetResource share;
  share.type = RESOURCETYPE_DISK;
  share.remote_name = u"\\\\127.0.0.1\\share";
  EXPECT_EQ(mounter->AddConnection2(share, u"pw", u"user", CONNECT_TEMPORARY),
            ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace kv::platform
