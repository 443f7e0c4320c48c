// Shadow copies end to end against the Linux WMI stand-in.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/wmi/wmi.h"
#include "internal/vss/vss.h"
#include "internal/wbem/wbem.h"
#include "internal/winpath/shadow.h"

namespace kv::vss {
namespace {

constexpr std::uint64_t kImageSize = 8 << 20;

void WriteAt(const std::string& path, std::uint64_t offset, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(text.size()));
  ::close(fd);
}

std::string ReadAt(const std::string& path, std::uint64_t offset, std::size_t size) {
  std::string out(size, '\0');
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return "<" + std::string(std::strerror(errno)) + ">";
  ssize_t n = ::pread(fd, out.data(), size, static_cast<off_t>(offset));
  ::close(fd);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// An image-backed drive E:, a drive R: with no volume behind it and a private
// shadow folder, all under the test's folder.
class LocalShadowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = dir_.Join("e.img");
    ASSERT_TRUE(MakeDirs(dir_.Join("e"), 0700));
    int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kImageSize), 0);  // truncate -s 8M
    ::close(fd);
    WriteAt(image_, 0, "boot sector of E");
    WriteAt(image_, 3 << 20, "old content");

    platform::DriveLetter e;
    e.letter = 'E';
    e.root = dir_.Join("e");
    e.device = image_;
    platform::DriveLetter r;
    r.letter = 'R';
    r.root = dir_.Join("e");
    machine_.letters = {e, r};
    machine_.computer_name = "PC1";
    machine_.shadow_folder = dir_.Join("shadow");
    com_ = platform::NewLocalCom(machine_);
  }

  // `size` bytes at `offset` of a device, read as the backup reads it; the error's
  // text in angle brackets when that fails.
  std::string ReadDevice(const std::string& device, std::uint64_t offset, std::size_t size) {
    auto io = platform::NewMachineDeviceIo(machine_);
    auto file = io->CreateFile(device, platform::GENERIC_READ,
                               platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                               platform::OPEN_EXISTING, 0);
    if (!file) return "<" + file.error().message() + ">";
    std::string out(size, '\0');
    auto n = (*file)->ReadAt(std::span(reinterpret_cast<std::uint8_t*>(out.data()), size), offset);
    if (!n) return "<" + n.error().message() + ">";
    out.resize(*n);
    return out;
  }

  // How the snapshot was made, from its record.
  std::string MethodOf(const std::string& device) {
    std::ifstream in(Native(device) + ".meta");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Method\t")) return line.substr(7);
    }
    return "";
  }

  std::string Native(const std::string& device) {
    auto native = platform::NativePath(device, machine_);
    EXPECT_TRUE(native) << native.error().message();
    return native ? *native : std::string();
  }

  kv::testing::TempDir dir_;
  std::string image_;
  platform::MachineDescription machine_;
  std::unique_ptr<platform::Com> com_;
};

TEST_F(LocalShadowTest, CopyKeepsTheOldContentUntilClosed) {
  // An image that a process holds open for writing cannot be read in place: it is
  // copied (no reflinks on this file system, or a reflink where there are).
  const int writer = ::open(image_.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  auto snapshot = Create("e:\\data\\x", *com_, machine_);
  ::close(writer);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  const std::string method = MethodOf(snapshot->DevicePath);
  EXPECT_TRUE(method == "copy" || method == "reflink") << method;
  EXPECT_EQ(snapshot->ID.size(), 38u);
  EXPECT_EQ(snapshot->ID.front(), '{');
  EXPECT_TRUE(winpath::IsShadowVolumeRoot(snapshot->DevicePath)) << snapshot->DevicePath;
  EXPECT_TRUE(
      snapshot->DevicePath.starts_with("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy"));
  EXPECT_EQ(snapshot->ReadPath, snapshot->DevicePath + "\\data\\x");

  // The instance names the same device; so does a query by its ID.
  auto device = wbem::GetProperty("root\\cimv2", "Win32_ShadowCopy.ID=\"" + snapshot->ID + "\"",
                                  "DeviceObject", *com_);
  ASSERT_TRUE(device) << device.error().message();
  EXPECT_EQ(device->text, snapshot->DevicePath);
  auto volume = wbem::GetProperty("root\\cimv2", "Win32_ShadowCopy.ID=\"" + snapshot->ID + "\"",
                                  "VolumeName", *com_);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->text, "E:\\");
  auto found = wbem::QueryValues(
      "root\\cimv2", "SELECT DeviceObject FROM Win32_ShadowCopy WHERE ID='" + snapshot->ID + "'",
      "DeviceObject", *com_);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, std::vector<std::string>{snapshot->DevicePath});

  const std::string copy = Native(snapshot->DevicePath);
  EXPECT_EQ(Native(snapshot->DevicePath + "\\"), copy);
  EXPECT_EQ(ReadAt(copy, 3 << 20, 11), "old content");
  WriteAt(image_, 3 << 20, "new content");
  WriteAt(image_, 0, "changed boot");
  EXPECT_EQ(ReadAt(image_, 3 << 20, 11), "new content");
  EXPECT_EQ(ReadAt(copy, 3 << 20, 11), "old content");
  EXPECT_EQ(ReadAt(copy, 0, 16), "boot sector of E");

  struct stat st;
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kImageSize);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, kImageSize / 2);  // holes stay holes
  ASSERT_EQ(::stat(machine_.shadow_folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(snapshot->Close());
  EXPECT_NE(::access(copy.c_str(), F_OK), 0);
  auto gone = wbem::GetProperty("root\\cimv2", "Win32_ShadowCopy.ID=\"" + snapshot->ID + "\"",
                                "DeviceObject", *com_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "WMI オブジェクト Win32_ShadowCopy.ID=\"" + snapshot->ID +
                                        "\" を取得できません: 0x80041002");
  auto again = snapshot->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "WMI DeleteInstance Win32_ShadowCopy.ID=\"" + snapshot->ID + "\": 0x80041002");
}

// Writes `text` at `offset` of `path` from another process.
void WriteFromAnotherProcess(const std::string& path, std::uint64_t offset, std::string_view text) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    const bool ok = fd >= 0 && ::pwrite(fd, text.data(), text.size(), static_cast<off_t>(offset)) ==
                                   static_cast<ssize_t>(text.size());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(LocalShadowTest, ImageNobodyWritesIsReadInPlaceUntilAWriterOpensIt) {
  auto snapshot = Create("E:\\", *com_, machine_);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(MethodOf(snapshot->DevicePath), "in-place");
  // Nothing was copied: the name is held by an empty file.
  struct stat st;
  ASSERT_EQ(::stat(Native(snapshot->DevicePath).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(ReadDevice(snapshot->DevicePath, 3 << 20, 11), "old content");
  EXPECT_EQ(ReadDevice(snapshot->DevicePath, kImageSize - 4, 10).size(), 4u);

  // A writer gets its way at once, and the snapshot's reads fail from then on.
  const auto started = std::chrono::steady_clock::now();
  WriteFromAnotherProcess(image_, 3 << 20, "new content");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  const std::string broken = ReadDevice(snapshot->DevicePath, 3 << 20, 11);
  EXPECT_NE(broken.find("is no longer a point-in-time copy: its volume was opened for writing"),
            std::string::npos)
      << broken;
  ASSERT_TRUE(snapshot->Close());
  EXPECT_NE(::access(Native(snapshot->DevicePath).c_str(), F_OK), 0);

  // With the writer gone, a new snapshot is in place again and sees the new bytes.
  auto next = Create("E:\\", *com_, machine_);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(MethodOf(next->DevicePath), "in-place");
  EXPECT_EQ(ReadDevice(next->DevicePath, 3 << 20, 11), "new content");
}

TEST_F(LocalShadowTest, EachCopyHasItsOwnDevice) {
  auto first = Create("E:\\", *com_, machine_);
  ASSERT_TRUE(first) << first.error().message();
  auto second = Create("E:\\", *com_, machine_);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(first->DevicePath, second->DevicePath);
  EXPECT_NE(first->ID, second->ID);
  EXPECT_EQ(ReadDevice(first->DevicePath, 3 << 20, 6), "old co");
  EXPECT_EQ(ReadDevice(second->DevicePath, 3 << 20, 6), "old co");
  const std::string first_copy = Native(first->DevicePath);
  { Snapshot dropped = std::move(*first); }  // never closed: deleted as it goes
  EXPECT_NE(::access(first_copy.c_str(), F_OK), 0);
  EXPECT_EQ(ReadDevice(second->DevicePath, 3 << 20, 6), "old co");
  auto listed = wbem::QueryValues("root\\cimv2", "SELECT ID FROM Win32_ShadowCopy", "ID", *com_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<std::string>{second->ID});
}

TEST_F(LocalShadowTest, RefusalsCarryTheCreateReturnValue) {
  platform::DriveLetter folder;
  folder.letter = 'S';
  folder.root = dir_.path();
  folder.device = dir_.path();  // neither an image nor a device
  platform::DriveLetter missing;
  missing.letter = 'T';
  missing.root = dir_.path();
  missing.device = dir_.Join("missing.img");
  machine_.letters.push_back(folder);
  machine_.letters.push_back(missing);
  struct Case {
    const char* source;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"Q:\\", "Win32_ShadowCopy.Create failed: ReturnValue=3"},  // no such drive
      {"T:\\", "Win32_ShadowCopy.Create failed: ReturnValue=3"},  // its image is missing
      {"R:\\", "Win32_ShadowCopy.Create failed: ReturnValue=4"},  // no volume behind it
      {"S:\\", "Win32_ShadowCopy.Create failed: ReturnValue=4"},
      {"\\\\nas\\share\\x", "Win32_ShadowCopy.Create failed: ReturnValue=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    auto snapshot = Create(c.source, *com_, machine_);
    ASSERT_FALSE(snapshot);
    EXPECT_EQ(snapshot.error().message(), c.text);
  }
  // A shadow folder that others can enter is not used.
  ASSERT_TRUE(MakeDirs(machine_.shadow_folder, 0755));
  auto open_folder = Create("E:\\", *com_, machine_);
  ASSERT_FALSE(open_folder);
  EXPECT_EQ(open_folder.error().message(), "Win32_ShadowCopy.Create failed: ReturnValue=1");
}

TEST_F(LocalShadowTest, PartitionOfADiskImage) {
  const std::string disk = dir_.Join("disk.img");
  int fd = ::open(disk.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, kImageSize), 0);
  ::close(fd);
  // An MBR with one NTFS-type partition: LBA 2048, 8192 sectors.
  std::string mbr(512, '\0');
  const unsigned char entry[16] = {0x00, 0,    0, 0, 0x07, 0,    0, 0,
                                   0x00, 0x08, 0, 0, 0x00, 0x20, 0, 0};
  std::memcpy(mbr.data() + 446, entry, sizeof entry);
  mbr[510] = '\x55';
  mbr[511] = '\xAA';
  WriteAt(disk, 0, mbr);
  WriteAt(disk, 2048 * 512, "partition one");
  WriteAt(disk, 2048 * 512 + (4 << 20) - 4, "tail");
  machine_.drives = {platform::PhysicalDrive{disk}};
  platform::DriveLetter p;
  p.letter = 'P';
  p.root = dir_.path();
  p.disk = 0;
  p.partition = 1;
  machine_.letters.push_back(p);

  // Read in place, and copied when the disk is open for writing: the partition's
  // bytes and nothing else either way.
  for (bool held_for_writing : {false, true}) {
    SCOPED_TRACE(held_for_writing ? "copy" : "in place");
    const int writer = held_for_writing ? ::open(disk.c_str(), O_WRONLY) : -1;
    auto snapshot = Create("P:\\", *com_, machine_);
    if (writer >= 0) ::close(writer);
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    EXPECT_EQ(MethodOf(snapshot->DevicePath) == "in-place", !held_for_writing);
    EXPECT_EQ(ReadDevice(snapshot->DevicePath, 0, 13), "partition one");
    EXPECT_EQ(ReadDevice(snapshot->DevicePath, (4 << 20) - 4, 10), "tail");
    ASSERT_TRUE(snapshot->Close());
  }

  machine_.letters.back().partition = 2;
  auto none = Create("P:\\", *com_, machine_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "Win32_ShadowCopy.Create failed: ReturnValue=3");
}

// Runs `command` and returns its first output line, or nullopt when it fails.
std::optional<std::string> Shell(const std::string& command) {
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return std::nullopt;
  char buf[512] = {0};
  std::string line = std::fgets(buf, sizeof buf, pipe) ? buf : "";
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// A loop device over the image, and a mount of it, both undone at the end.
class LoopDeviceTest : public LocalShadowTest {
 protected:
  void TearDown() override {
    if (!mount_.empty()) (void)Shell("umount " + mount_);
    if (!loop_.empty()) (void)Shell("losetup -d " + loop_);
  }
  std::string loop_;
  std::string mount_;
};

TEST_F(LoopDeviceTest, UnmountedDeviceIsItsOwnCopyAndAMountedOneIsRefused) {
  auto loop = Shell("losetup -f --show " + image_);
  if (!loop || loop->empty()) GTEST_SKIP() << "no loop devices here";
  loop_ = *loop;
  machine_.letters[0].device = loop_;

  auto snapshot = Create("E:\\", *com_, machine_);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(ReadAt(Native(snapshot->DevicePath), 3 << 20, 11), "old content");
  ASSERT_TRUE(snapshot->Close());

  if (!Shell("mkfs.ext4 -q -F " + loop_)) GTEST_SKIP() << "no mkfs.ext4";
  mount_ = dir_.Join("mnt");
  ASSERT_TRUE(MakeDirs(mount_, 0700));
  if (!Shell("mount " + loop_ + " " + mount_)) {
    mount_.clear();
    GTEST_SKIP() << "cannot mount here";
  }
  // Neither the mounted device nor the image behind it has a point-in-time copy.
  auto live = Create("E:\\", *com_, machine_);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message(), "Win32_ShadowCopy.Create failed: ReturnValue=4");
  machine_.letters[0].device = image_;
  auto image = Create("E:\\", *com_, machine_);
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().message(), "Win32_ShadowCopy.Create failed: ReturnValue=4");

  ASSERT_TRUE(Shell("mount -o remount,ro " + mount_));
  auto read_only = Create("E:\\", *com_, machine_);
  ASSERT_TRUE(read_only) << read_only.error().message();
}

// On a file system with reflinks, an image that is held open for writing is
// cloned, not copied: the clone keeps the old bytes and costs no data blocks.
TEST_F(LoopDeviceTest, ReflinkWhereTheFileSystemHasThem) {
  const std::string fs_image = dir_.Join("btrfs.img");
  if (!Shell("truncate -s 128M " + fs_image + " && mkfs.btrfs -q " + fs_image)) {
    GTEST_SKIP() << "no mkfs.btrfs";
  }
  auto loop = Shell("losetup -f --show " + fs_image);
  if (!loop || loop->empty()) GTEST_SKIP() << "no loop devices here";
  loop_ = *loop;
  mount_ = dir_.Join("btrfs");
  ASSERT_TRUE(MakeDirs(mount_, 0700));
  if (!Shell("mount " + loop_ + " " + mount_)) {
    mount_.clear();
    GTEST_SKIP() << "cannot mount btrfs here";
  }
  const std::string image = mount_ + "/e.img";
  ASSERT_TRUE(Shell("cp --reflink=never " + image_ + " " + image));
  machine_.letters[0].device = image;
  machine_.shadow_folder = mount_ + "/shadow";
  com_ = platform::NewLocalCom(machine_);

  const int writer = ::open(image.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  auto snapshot = Create("E:\\", *com_, machine_);
  ASSERT_TRUE(snapshot) << snapshot.error().message();
  EXPECT_EQ(MethodOf(snapshot->DevicePath), "reflink");
  ASSERT_EQ(::pwrite(writer, "new content", 11, 3 << 20), 11);
  ::close(writer);
  EXPECT_EQ(ReadDevice(snapshot->DevicePath, 3 << 20, 11), "old content");
  EXPECT_EQ(ReadAt(image, 3 << 20, 11), "new content");
  ASSERT_TRUE(snapshot->Close());
}

}  // namespace
}  // namespace kv::vss
