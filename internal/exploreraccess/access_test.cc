/*
 * Checks the permission rules of a connection and the write probe behind them. The probe runs
 * against the real file system for the good case and for a blocked folder, and against a
 * fault-injecting one to make each of its steps fail in turn.
 */
#include "internal/exploreraccess/access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/fs/testing/fault_file_system.h"

namespace kv::exploreraccess {
namespace {

using platform::testing::FaultInjectingFileSystem;
using platform::testing::FsOp;

TEST(ConnectionTest, MachineAccessAndGarbageCollection) {
  Connection user{.Path = "/r", .Mode = ModeUser, .MachineID = "me"};
  EXPECT_TRUE(user.CanAccessMachine("me"));
  EXPECT_FALSE(user.CanAccessMachine("other"));
  EXPECT_FALSE(user.CanGarbageCollect());
  Connection admin{.Path = "/r", .Mode = ModeAdmin, .MachineID = "me"};
  EXPECT_TRUE(admin.CanAccessMachine("other"));
  EXPECT_TRUE(admin.CanGarbageCollect());
}

TEST(DetectModeTest, WritableFolderIsAdminAndLeavesOnlyTheProbeFolder) {
  kv::testing::TempDir dir;
  // Neither folder exists, so the probe has to create the parents as well.
  const std::string root = dir.Join("not-a-repository/deeper");
  EXPECT_EQ(DetectMode(root), ModeAdmin);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/.tmp"));
  // Empty means that the probe file was removed again.
  EXPECT_TRUE(std::filesystem::is_empty(root + "/.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((root + "/.tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DetectModeTest, AnyFailingStepIsUser) {
  for (FsOp op : {FsOp::kMakeFolders, FsOp::kCreate, FsOp::kClose, FsOp::kRemove}) {
    SCOPED_TRACE(platform::testing::FsOpName(op));
    // A fresh folder and file system for each step, so the first call of that kind is the one that
    // fails.
    kv::testing::TempDir dir;
    FaultInjectingFileSystem fs;
    fs.FailNth(op, 1);
    EXPECT_EQ(DetectMode(dir.path(), fs), ModeUser);
  }
}

TEST(DetectModeTest, ReadOnlyFolderIsUser) {
  kv::testing::TempDir dir;
  // A regular file where the probe folder would go cannot hold the probe.
  std::filesystem::create_directories(dir.Join("r"));
  { std::ofstream(dir.Join("r/.tmp")) << "x"; }
  // MakeFolders cannot turn the file into a folder, so the probe ends at its first step.
  EXPECT_EQ(DetectMode(dir.Join("r")), ModeUser);
}

}  // namespace
}  // namespace kv::exploreraccess
