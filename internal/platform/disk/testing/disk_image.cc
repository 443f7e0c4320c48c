/*
 * Builds small disk images for tests and attaches images as read-only loop devices. Both
 * partitioned images are made the same way: find sfdisk, create a sparse file, then pass sfdisk a
 * script that lays out the table. MakeTestMachine builds on these two, writes a JSON description
 * that points at the images and returns it loaded. A LoopDevice holds its descriptor open from
 * Attach until its destructor, which needs it to detach.
 */
#include "internal/platform/disk/testing/disk_image.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace kv::platform::testing {

std::string FindTool(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(dirs);
  for (std::string dir; std::getline(ss, dir, ':');) {
    // With PATH unset the string starts with a colon. That empty entry is skipped, as is any
    // other, and not taken as the current folder.
    if (dir.empty()) continue;
    const std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

Result<> MakeSparseFile(const std::string& path, std::uint64_t size) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Error::FromErrno(errno, "create " + path);
  const int rc = ::ftruncate(fd, static_cast<off_t>(size));
  // errno is saved first because close may overwrite it.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::FromErrno(err, "truncate " + path);
  return {};
}

Result<> MakeGptImage(const std::string& path) {
  const std::string sfdisk = FindTool("sfdisk");
  if (sfdisk.empty()) return Error("sfdisk is not installed");
  // 8 << 20 bytes are 16384 sectors of 512. Partition 2 ends at sector 4096 + 6144 - 1 = 10239,
  // which leaves room for the backup GPT at the end of the disk.
  KV_TRY(MakeSparseFile(path, 8 << 20));
  KV_TRY(RunTool({sfdisk, "-q", "--no-reread", "--no-tell-kernel", path},
                 std::string("label: gpt\n"
                             "label-id: ") +
                     kGptDiskGuid +
                     "\n"
                     "unit: sectors\n"
                     "first-lba: 34\n"
                     "start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, uuid=" +
                     kGptPart1Guid +
                     ", name=\"EFI system partition\"\n"
                     "start=4096, size=6144, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, uuid=" +
                     kGptPart2Guid + ", name=\"Basic data\"\n"));
  return {};
}

Result<> MakeMbrImage(const std::string& path) {
  const std::string sfdisk = FindTool("sfdisk");
  if (sfdisk.empty()) return Error("sfdisk is not installed");
  KV_TRY(MakeSparseFile(path, 8 << 20));
  // The type 5 entry spans sectors 4096 to 14335, and the two entries after it lie inside, so
  // sfdisk makes them logical partitions, numbered from 5. The gaps before them hold their
  // extended boot records.
  KV_TRY(RunTool({sfdisk, "-q", "--no-reread", "--no-tell-kernel", path},
                 "label: dos\n"
                 "label-id: 0x12345678\n"
                 "unit: sectors\n"
                 "start=2048, size=2048, type=7, bootable\n"
                 "start=4096, size=10240, type=5\n"
                 "start=6144, size=2048, type=83\n"
                 "start=10240, size=2048, type=82\n"));
  return {};
}

Result<std::unique_ptr<LoopDevice>> LoopDevice::Attach(const std::string& image) {
  const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
  if (control < 0) return Error::FromErrno(errno, "open /dev/loop-control");
  const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
  const int err = errno;
  ::close(control);
  if (number < 0) return Error::FromErrno(err, "find a free loop device");
  const std::string path = "/dev/loop" + std::to_string(number);
  const int backing = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (backing < 0) return Error::FromErrno(errno, "open " + image);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    ::close(backing);
    return Error::FromErrno(e, "open " + path);
  }
  // The kernel takes its own reference to the image, so backing can be closed whether or not this
  // succeeds.
  const int rc = ::ioctl(fd, LOOP_SET_FD, backing);
  const int e = errno;
  ::close(backing);
  if (rc != 0) {
    ::close(fd);
    return Error::FromErrno(e, "attach " + path);
  }
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<LoopDevice>(new LoopDevice(fd, path));
}

LoopDevice::~LoopDevice() {
  ::ioctl(fd_, LOOP_CLR_FD, 0);
  ::close(fd_);
}

Result<MachineDescription> MakeTestMachine(const std::string& dir) {
  KV_TRY(MakeGptImage(dir + "/gpt.img"));
  KV_TRY(MakeMbrImage(dir + "/mbr.img"));
  const std::string json = R"({"drives": [
      {"path": ")" + dir + R"(/gpt.img", "vendor": "Kelvora", "product": "Test GPT",
       "serial": "GPT-0001", "bus": "sata"},
      {"path": ")" + dir + R"(/mbr.img"}],
    "letters": [
      {"letter": "C:", "root": ")" +
                           dir + R"(/c", "disk": 0, "partition": 2},
      {"letter": "E:", "root": ")" +
                           dir + R"(/e", "disk": 1, "partition": 2}]})";
  const std::string path = dir + "/machine.json";
  std::ofstream out(path);
  out << json;
  out.close();
  // Checked after close, which flushes the buffer, so a failed open, write or flush is caught
  // before the file is loaded.
  if (!out) return Error("write " + path);
  return LoadMachineDescription(path);
}

}  // namespace kv::platform::testing
