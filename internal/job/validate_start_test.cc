/*
 * Tests the start check for the order of its refusals and for its lookup of source paths. A table
 * of failing settings covers the order, and a real folder mapped as drive E covers the lookup.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/testing/temp_dir.h"
#include "internal/job/pipeline.h"
#include "internal/platform/fs/testing/fault_file_system.h"

namespace kv::job {
namespace {

TEST(ValidateStartTest, ChecksInOrder) {
  kv::testing::TempDir dir;
  const std::string pending = dir.Join("restore_pending");
  struct Case {
    std::string name;
    bool pending = false;
    std::string destination = "D:\\Backups";
    std::vector<std::string> sources = {"E:\\"};
    std::string want;
  };
  const std::vector<Case> cases = {
      {.name = "restore pending wins",
       .pending = true,
       .destination = "",
       .want = "restore_pending: resume backup first"},
      {.name = "settings error unchanged",
       .destination = "",
       .want = config::Settings().ValidateForSave().error().message()},
      {.name = "inaccessible source",
       .sources = {"E:\\"},
       .want = "source volume is not accessible: E:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one path, so a file left by an earlier case would otherwise refuse the later
    // ones.
    std::remove(pending.c_str());
    if (c.pending) std::ofstream(pending) << "";
    config::Settings s;
    s.Connection.Path = c.destination;
    s.SourcePaths = c.sources;
    // A new file system for each case starts with no earlier calls counted towards the injected
    // failure. Only the last case gets past the settings check to the sources.
    platform::testing::FaultInjectingFileSystem fs;
    fs.FailNth(platform::testing::FsOp::kGetAttributes, 1,
               platform::testing::FaultInjectingFileSystem::DefaultError(), true);
    Result<> r = ValidateStart(pending, s, fs);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// A source volume is looked up through its native folder, as the machine maps it.
TEST(ValidateStartTest, SourceVolumeThroughTheDriveTable) {
  kv::testing::TempDir dir;
  platform::MachineDescription machine;
  // Only E has a native folder. The destination on D needs none, because the drive table is
  // consulted for source paths alone.
  machine.letters.push_back({'E', dir.path(), std::nullopt, std::nullopt, "", "", "NTFS"});
  config::Settings s;
  s.Connection.Path = "D:\\Backups";
  s.SourcePaths = std::vector<std::string>{"E:\\"};
  // An empty pending path skips the first check.
  EXPECT_TRUE(ValidateStart("", s, platform::LocalFileSystem(), &machine).has_value());
  s.SourcePaths = std::vector<std::string>{"F:\\"};
  auto missing = ValidateStart("", s, platform::LocalFileSystem(), &machine);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "source volume is not accessible: F:\\");
}

}  // namespace
}  // namespace kv::job
