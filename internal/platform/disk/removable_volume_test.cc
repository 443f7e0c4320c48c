// File attributes on the file systems of removable media, each mounted for real:
// FAT through the kernel (where it has vfat) and through FUSE, exFAT through FUSE.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/testing/disk_image.h"
#include "internal/platform/fs/file_system.h"
#include "internal/platform/proc/testing/run_tool.h"

namespace kv::platform {
namespace {

using kv::testing::TempDir;
using testing::FindTool;
using testing::RunTool;

// The tab makes the match cover the whole name: without it, asking for "fat" would also match the
// line for vfat. If the list can't be opened, the loop reads nothing and the answer is false.
bool KernelHas(const std::string& fs) {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    if (line.ends_with("\t" + fs)) return true;
  }
  return false;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// SetUp works through a row: tools and kernel_fs decide whether the test can run, mkfs formats the
// image, and loop decides which source mount is given. TearDown uses fuse to pick the unmount
// program.
struct Medium {
  const char* name;
  std::vector<const char*> tools;  // needed on PATH
  const char* kernel_fs;           // needed in /proc/filesystems, or null
  const char* mkfs;
  bool loop;  // mounted from a loop device rather than the image
  std::function<std::vector<std::string>(const std::string& source, const std::string& dir)> mount;
  bool fuse;
  // The word read back after setting READONLY | HIDDEN | SYSTEM | ARCHIVE.
  std::uint32_t kept;
};

// FILE_ATTRIBUTE_NORMAL in the last field means that no attribute bit is held; as in Win32, it
// stands only by itself. The kernel vfat row expects all four bits: 0x01 | 0x02 | 0x04 | 0x20 =
// 0x27.
const Medium kMedia[] = {
    {"vfat",
     {"mkfs.fat", "losetup", "mount", "umount"},
     "vfat",
     "mkfs.fat",
     true,
     [](const std::string& dev, const std::string& dir) {
       return std::vector<std::string>{"mount", "-t", "vfat", dev, dir};
     },
     false,
     FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
         FILE_ATTRIBUTE_ARCHIVE},
    {"fat_fuse",
     {"mkfs.fat", "fusefat", "fusermount"},
     "fuse",
     "mkfs.fat",
     false,
     [](const std::string& image, const std::string& dir) {
       return std::vector<std::string>{"fusefat", "-o", "rw+", image, dir};
     },
     true,
     FILE_ATTRIBUTE_NORMAL},
    {"exfat_fuse",
     {"mkfs.exfat", "mount.exfat-fuse", "losetup", "fusermount"},
     "fuse",
     "mkfs.exfat",
     true,
     [](const std::string& dev, const std::string& dir) {
       return std::vector<std::string>{"mount.exfat-fuse", dev, dir};
     },
     true,
     FILE_ATTRIBUTE_NORMAL},
};

// googletest finds this by argument-dependent lookup; without it, a parameter would be printed as
// raw bytes.
void PrintTo(const Medium& m, std::ostream* os) { *os << m.name; }

class RemovableVolume : public ::testing::TestWithParam<Medium> {
 protected:
  void SetUp() override {
    const Medium& m = GetParam();
    // A missing prerequisite skips the test before anything is created. From mkdir on, a failed
    // step fails the test.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    for (const char* tool : m.tools) {
      if (FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    if (m.kernel_fs && !KernelHas(m.kernel_fs)) GTEST_SKIP() << "the kernel has no " << m.kernel_fs;
    image_ = dir_.Join("medium.img");
    mount_ = dir_.Join("mnt");
    ASSERT_EQ(::mkdir(mount_.c_str(), 0755), 0);
    ASSERT_TRUE(testing::MakeSparseFile(image_, 32 << 20));
    auto made = RunTool({FindTool(m.mkfs), image_});
    ASSERT_TRUE(made) << made.error().message();
    std::string source = image_;
    if (m.loop) {
      auto dev = RunTool({FindTool("losetup"), "-f", "--show", image_});
      ASSERT_TRUE(dev) << dev.error().message();
      // losetup ends its output with a newline, and "/dev/loop0\n" would name no device. loop_ is
      // set before the mount so that TearDown detaches the device even when mounting fails.
      loop_ = Trim(*dev);
      source = loop_;
    }
    std::vector<std::string> argv = m.mount(source, mount_);
    // FindTool also looks in the sbin folders, which PATH may lack, so the bare program name is
    // replaced by the path it found.
    argv[0] = FindTool(argv[0]);
    auto mounted = RunTool(argv);
    ASSERT_TRUE(mounted) << mounted.error().message();
    mounted_ = true;
  }

  // googletest calls this even when SetUp skipped or failed, so mounted_ and loop_ tell how far it
  // got. The unmount comes first because a mounted file system keeps its loop device in use.
  void TearDown() override {
    if (mounted_) {
      if (GetParam().fuse) {
        (void)RunTool({FindTool("fusermount"), "-u", mount_});
      } else {
        (void)RunTool({FindTool("umount"), mount_});
      }
    }
    if (!loop_.empty()) (void)RunTool({FindTool("losetup"), "-d", loop_});
  }

  TempDir dir_;
  std::string image_, mount_, loop_;
  bool mounted_ = false;
};

// Setting attributes never fails on these media: the bits the file system holds
// are kept, the rest is left out.
TEST_P(RemovableVolume, AttributesAreKeptWhereHeldAndNeverFail) {
  FileSystem& fs = LocalFileSystem();
  const std::string file = mount_ + "/report.txt";
  const std::string folder = mount_ + "/Folder";
  {
    auto f = fs.CreateExclusive(file, 0600);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE((*f)->Write(AsBytes(std::string_view("data"))));
    ASSERT_TRUE((*f)->Close());
  }
  ASSERT_TRUE(fs.MakeFolders(folder, 0700));

  const std::uint32_t all = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                            FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
  auto set = fs.SetAttributes(file, all);
  ASSERT_TRUE(set) << set.error().message();
  auto got = fs.GetAttributes(file);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, GetParam().kept);

  // Asking for ARCHIVE alone shows that a set replaces the earlier bits instead of adding to them:
  // on vfat the word must go from 0x27 to 0x20.
  set = fs.SetAttributes(file, FILE_ATTRIBUTE_ARCHIVE);
  ASSERT_TRUE(set) << set.error().message();
  got = fs.GetAttributes(file);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, GetParam().kept == FILE_ATTRIBUTE_NORMAL ? FILE_ATTRIBUTE_NORMAL
                                                           : FILE_ATTRIBUTE_ARCHIVE);

  set = fs.SetAttributes(folder, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(set) << set.error().message();
  got = fs.GetAttributes(folder);
  ASSERT_TRUE(got);
  // Only the directory bit is checked, since whether HIDDEN is held depends on the medium.
  EXPECT_TRUE(*got & FILE_ATTRIBUTE_DIRECTORY);

  // The file is still there and readable after the changes.
  auto read = fs.ReadFile(file);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(AsString(*read), "data");
}

// The row's name ends the test's name, where googletest accepts only letters, digits and
// underscores, hence "fat_fuse".
INSTANTIATE_TEST_SUITE_P(Media, RemovableVolume, ::testing::ValuesIn(kMedia),
                         [](const ::testing::TestParamInfo<Medium>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kv::platform
