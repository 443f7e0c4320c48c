/*
 * Checks reading the host name through a fake platform and writing it into real temporary folders.
 * The write tests build a repository tree with MakeDirs, call writeHostnameFile and then look at
 * the result from outside, by content, mode and inode. The refusal cases also keep a file outside
 * the repository and compare its content after the call, because an error alone would not show
 * that nothing was written.
 */
#include "internal/repository/hostname_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <fstream>
#include <sstream>
#include <string>

#include "internal/base/native_file.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/platform/sys/testing/fake_host_info.h"
#include "internal/repository/tree.h"

namespace kv::repository {
namespace {

constexpr char kMachine[] = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// Gives an empty string for a file that cannot be opened; the expected texts here end in a line
// feed, so that never passes as a match.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PhysicalHostName, TrimmedPhysicalDnsName) {
  struct Case {
    const char* name;
    Result<std::string> answer;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", std::string("kelvora-pc"), "kelvora-pc"},
      {"white space around", std::string(" \tkelvora-pc\r\n"), "kelvora-pc"},
      {"unreadable", std::unexpected(Error("GetComputerNameExW: not found")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake for each case, so that the recorded formats start empty.
    platform::testing::FakeHostInfo host;
    host.SetComputerName(c.answer);
    EXPECT_EQ(physicalHostName(host), c.want);
    // Exactly one query, for the physical DNS name; a second query or another format fails here.
    EXPECT_EQ(host.name_formats(),
              std::vector<platform::ComputerNameFormat>{platform::ComputerNamePhysicalDnsHostname});
  }
}

// The file is rewritten in place: the same file, truncated to the new name.
TEST(HostnameFile, CreatedThenRewrittenInPlace) {
  platform::testing::TempDir dir;
  const std::string root = dir.Join("repo");
  ASSERT_TRUE(MakeDirs(MachineDir(root, kMachine), 0700).has_value());
  const std::string path = HostnamePath(root, kMachine);

  // The long name goes first: it leaves 24 bytes, so writing the 4 bytes of "pc1\n" without
  // truncating would leave 20 old ones behind.
  ASSERT_TRUE(writeHostnameFile(root, kMachine, "a-much-longer-host-name").has_value());
  EXPECT_EQ(ReadText(path), "a-much-longer-host-name\n");
  struct stat first;
  ASSERT_EQ(::stat(path.c_str(), &first), 0);
  EXPECT_EQ(first.st_mode & 0777, 0600u);

  ASSERT_TRUE(writeHostnameFile(root, kMachine, "pc1").has_value());
  EXPECT_EQ(ReadText(path), "pc1\n");
  struct stat second;
  ASSERT_EQ(::stat(path.c_str(), &second), 0);
  // An equal inode shows that the file was not swapped for a new one by a rename.
  EXPECT_EQ(second.st_ino, first.st_ino);
}

TEST(HostnameFile, MissingMachineFolderFails) {
  platform::testing::TempDir dir;
  // No folder is made beforehand, and O_CREAT creates only the last part of a path.
  auto got = writeHostnameFile(dir.Join("repo"), kMachine, "pc1");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsNotFound(got.error())) << got.error().message();
}

// Nothing planted in the repository steers the write elsewhere: a link in place of
// the file or of the machine folder, a second name of another file, or a FIFO.
// Each is refused and the file outside stays as it was.
TEST(HostnameFile, PlantedLinksAndSpecialFilesAreRefused) {
  struct Case {
    const char* name;
    // Returns void because the ASSERT macros used in the cases need that.
    std::function<void(const std::string& root, const std::string& outside)> plant;
  };
  const std::vector<Case> cases = {
      {"link as the file",
       [](const std::string& root, const std::string& outside) {
         ASSERT_TRUE(MakeDirs(MachineDir(root, kMachine), 0700).has_value());
         ASSERT_EQ(::symlink(outside.c_str(), HostnamePath(root, kMachine).c_str()), 0);
       }},
      {"link as the machine folder",
       [](const std::string& root, const std::string& outside) {
         ASSERT_TRUE(MakeDirs(MachinesDir(root), 0700).has_value());
         // The link leads to the folder of `outside`, whose file is also called hostname, so
         // following it would hit that file.
         ASSERT_EQ(::symlink(ParentDir(outside).c_str(), MachineDir(root, kMachine).c_str()), 0);
       }},
      {"hard link as the file",
       [](const std::string& root, const std::string& outside) {
         ASSERT_TRUE(MakeDirs(MachineDir(root, kMachine), 0700).has_value());
         // No link is there to follow, so the open succeeds; the link count of 2 is what stops the
         // write before the truncation.
         ASSERT_EQ(::link(outside.c_str(), HostnamePath(root, kMachine).c_str()), 0);
       }},
      {"FIFO as the file",
       [](const std::string& root, const std::string&) {
         ASSERT_TRUE(MakeDirs(MachineDir(root, kMachine), 0700).has_value());
         // A plain write-only open of a FIFO without a reader blocks, so a regression may show as
         // a hang.
         ASSERT_EQ(::mkfifo(HostnamePath(root, kMachine).c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir;
    const std::string root = dir.Join("repo");
    ASSERT_TRUE(MakeDirs(dir.Join("elsewhere"), 0700).has_value());
    const std::string outside = dir.Join("elsewhere/hostname");
    std::ofstream(outside) << "root-owned content\n";
    c.plant(root, outside);
    // The cases fail at different steps with different errors, so only the failure itself is
    // checked.
    EXPECT_FALSE(writeHostnameFile(root, kMachine, "pc1").has_value());
    EXPECT_EQ(ReadText(outside), "root-owned content\n");
  }
}

}  // namespace
}  // namespace kv::repository
