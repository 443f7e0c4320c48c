/*
 * Turns a drive letter into a byte range of a Linux device or image file, then reads, measures or
 * copies that range. ResolveVolume yields the VolumeSource that ReadBootSector, VolumeLength and
 * CopyVolume take, while MountedReadWrite works from a path alone. Partitions are found through
 * sysfs for block devices and through the partition table for images. A block device is only
 * linked to, while an image is cloned by the file system or copied region by region. No state is
 * kept between calls.
 */
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/partition_table_linux.h"
#include "internal/platform/wmi/wmi_volume_internal.h"

namespace kv::platform::wmi_internal {
namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::size_t kCopyBuffer = 1 << 20;

// A missing or unreadable file gives an empty string, which the sysfs scans below take to mean
// that the entry lacks the attribute.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

// The node of partition `number` of the block device `disk`, from /sys/class/block.
Result<std::string> PartitionNode(const std::string& disk, std::uint32_t number) {
  // Symbolic links are resolved first because sysfs lists a disk under its kernel name: /dev/sda
  // gives "sda".
  std::string base = RealPath(disk);
  base = base.substr(base.rfind('/') + 1);
  std::string folder = "/sys/class/block/" + base;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return ErrorFromErrno(errno, "open " + folder);
  std::string found;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Only a partition's folder holds a `partition` file, so other entries read as empty. The node
    // is named after the entry, not built from disk and number, since partition 2 is sda2 on sda
    // but nvme0n1p2 on nvme0n1.
    std::string part = ReadLine(folder + "/" + name + "/partition");
    if (!part.empty() && part == std::to_string(number)) {
      found = "/dev/" + name;
      break;
    }
  }
  ::closedir(dir);
  if (found.empty()) return Win32Error(ERROR_NOT_FOUND, "partition " + std::to_string(number));
  return found;
}

// The extent of partition `number` in the partition table of image `path`.
Result<VolumeSource> ImagePartition(const std::string& path, std::uint32_t number) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrorFromErrno(errno, "probe " + path);
  auto part = internal::FindPartition(fd.get(), number);
  (void)fd.Close();
  if (!part) return Win32Error(ERROR_NOT_FOUND, "partition " + std::to_string(number));
  VolumeSource out;
  out.path = path;
  out.offset = part->offset;
  out.length = part->length;
  return out;
}

// The "major:minor" texts of loop devices whose backing file is `st`'s file.
std::vector<std::string> LoopDevicesOf(const struct stat& st) {
  std::vector<std::string> out;
  DIR* dir = ::opendir("/sys/block");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (!name.starts_with("loop")) continue;
    std::string backing = ReadLine("/sys/block/" + name + "/loop/backing_file");
    if (backing.empty()) continue;
    // The kernel adds this mark when the backing file has been unlinked, so the text no longer
    // names that file.
    if (backing.ends_with(" (deleted)")) continue;
    struct stat bst;
    if (::stat(backing.c_str(), &bst) != 0) continue;
    // Device and inode are compared instead of paths, so a hard link or another spelling of the
    // path still matches.
    if (bst.st_dev == st.st_dev && bst.st_ino == st.st_ino) {
      out.push_back(ReadLine("/sys/block/" + name + "/dev"));
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace

Result<VolumeSource> ResolveVolume(const MachineDescription& machine, const DriveLetter& letter) {
  VolumeSource out;
  // An explicit device wins over a disk and partition pair. A disk index outside `machine.drives`
  // ends in ERROR_NOT_SUPPORTED, like a letter with no source at all.
  if (!letter.device.empty()) {
    out.path = letter.device;
  } else if (letter.disk && letter.partition && *letter.disk < machine.drives.size()) {
    const std::string& disk = machine.drives[*letter.disk].path;
    struct stat st;
    if (::stat(disk.c_str(), &st) != 0) return ErrorFromErrno(errno, "stat " + disk);
    if (S_ISBLK(st.st_mode)) {
      KV_ASSIGN_OR_RETURN(out.path, PartitionNode(disk, *letter.partition));
    } else {
      // An image's partition is a range inside the file, so its offset and length are returned at
      // once. The steps below serve sources that are used whole, with both left at 0.
      return ImagePartition(disk, *letter.partition);
    }
  } else {
    return Win32Error(ERROR_NOT_SUPPORTED);
  }
  struct stat st;
  if (::stat(out.path.c_str(), &st) != 0) return ErrorFromErrno(errno, "stat " + out.path);
  out.block_device = S_ISBLK(st.st_mode);
  if (!out.block_device && !S_ISREG(st.st_mode)) return Win32Error(ERROR_NOT_SUPPORTED);
  return out;
}

Result<bool> MountedReadWrite(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ErrorFromErrno(errno, "stat " + path);
  std::vector<std::string> devices;
  // Stays empty for a block device, which turns off the match by source path below.
  std::string source;
  if (S_ISBLK(st.st_mode)) {
    devices.push_back(std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)));
  } else {
    devices = LoopDevicesOf(st);
    source = RealPath(path);
  }
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return ErrorFromErrno(errno ? errno : EIO, "read /proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    // A mountinfo line has six fixed fields, a varying number of optional ones, a "-", then type,
    // source and options, so ten is the least. With one optional field the dash is f[7] and the
    // source f[9].
    if (f.size() < 10) continue;
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 2 >= f.size()) continue;
    // f[5] holds the options of this mount, with "ro" or "rw" first.
    bool rw = f[5] == "rw" || f[5].starts_with("rw,");
    if (!rw) continue;
    bool same_device = false;
    for (const std::string& d : devices) same_device = same_device || d == f[2];
    bool same_source = !source.empty() && f[dash + 2] == source;
    if (same_device || same_source) return true;
  }
  return false;
}

Result<Bytes> ReadBootSector(const VolumeSource& volume) {
  UniqueFd fd(::open(volume.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return ErrorFromErrno(errno, "open " + volume.path);
  Bytes sector(kSector);
  std::size_t done = 0;
  while (done < sector.size()) {
    // A read may return fewer bytes than asked for, so the loop goes on from `done` until the
    // sector is full. A volume that ends earlier fails with ERROR_HANDLE_EOF instead of giving a
    // partial sector.
    ssize_t n = ::pread(fd.get(), sector.data() + done, sector.size() - done,
                        static_cast<off_t>(volume.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrorFromErrno(errno, "read " + volume.path);
    if (n == 0) return Win32Error(ERROR_HANDLE_EOF, "read " + volume.path);
    done += static_cast<std::size_t>(n);
  }
  return sector;
}

namespace {

// Goes on after a short write: if 600 of 1000 bytes at 4096 are written, the next round writes 400
// at 4696.
Result<> WriteAll(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrorFromErrno(errno, "write snapshot");
    data += n;
    size -= static_cast<std::size_t>(n);
    at += static_cast<std::uint64_t>(n);
  }
  return {};
}

// Copies [begin, end) of `src` to `dst` at `begin - base`.
Result<> CopyRange(int src, int dst, std::uint64_t begin, std::uint64_t end, std::uint64_t base,
                   std::vector<std::uint8_t>& buffer) {
  while (begin < end) {
    // Source positions are shifted by `base` on writing: with `base` 1048576, the byte at 1052672
    // lands at 4096.
    std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), end - begin));
    ssize_t n = ::pread(src, buffer.data(), want, static_cast<off_t>(begin));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrorFromErrno(errno, "read volume");
    // An early end of the source is not an error. SparseCopy has already given the target its full
    // size, so the part not read stays zero.
    if (n == 0) break;
    KV_TRY(WriteAll(dst, buffer.data(), static_cast<std::size_t>(n), begin - base));
    begin += static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<> SparseCopy(int src, int dst, std::uint64_t offset, std::uint64_t length) {
  // Sizing the target first makes all of it a hole. The regions skipped below then read as zeros,
  // and a hole at the end still counts towards the length.
  if (::ftruncate(dst, static_cast<off_t>(length)) != 0) {
    return ErrorFromErrno(errno, "size snapshot");
  }
  std::vector<std::uint8_t> buffer(kCopyBuffer);
  const std::uint64_t end = offset + length;
  std::uint64_t pos = offset;
  while (pos < end) {
    off_t data = ::lseek(src, static_cast<off_t>(pos), SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) break;  // only a hole remains
      // The file system cannot report data regions, so everything from `pos` on is read and
      // written in full.
      if (errno == EINVAL || errno == EOPNOTSUPP)
        return CopyRange(src, dst, pos, end, offset, buffer);
      return ErrorFromErrno(errno, "seek volume");
    }
    std::uint64_t from = static_cast<std::uint64_t>(data);
    if (from >= end) break;
    off_t hole = ::lseek(src, data, SEEK_HOLE);
    if (hole < 0) return ErrorFromErrno(errno, "seek volume");
    // A data region can run on into the next partition, so it is cut at `end`. For a volume from 1
    // to 5 MiB with data from 2 to 8 MiB, 2 to 5 MiB is copied to 1 to 4 MiB of the target.
    std::uint64_t to = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole), end);
    KV_TRY(CopyRange(src, dst, from, to, offset, buffer));
    pos = to;
  }
  return {};
}

}  // namespace

Result<std::uint64_t> VolumeLength(const VolumeSource& volume) {
  struct stat st;
  if (::stat(volume.path.c_str(), &st) != 0) return ErrorFromErrno(errno, "stat " + volume.path);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // An extent reaching past the end of the file gives way to what is left: size 100, offset 40 and
  // length 80 give 60. An offset at or past the end gives 0, which also keeps the unsigned
  // subtraction from wrapping.
  if (volume.length != 0 && volume.offset + volume.length <= size) return volume.length;
  return volume.offset < size ? size - volume.offset : 0;
}

Result<std::string_view> CopyVolume(const VolumeSource& volume, const std::string& target) {
  if (volume.block_device) {
    if (::symlink(volume.path.c_str(), target.c_str()) != 0) {
      return ErrorFromErrno(errno, "link snapshot " + target);
    }
    return kMethodDevice;
  }
  UniqueFd src(::open(volume.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (src.get() < 0) return ErrorFromErrno(errno, "open " + volume.path);
  KV_ASSIGN_OR_RETURN(const std::uint64_t length, VolumeLength(volume));
  // O_EXCL refuses an existing target, so the unlink after a failed copy can only remove the file
  // created here. The length is found before this point so that its failure leaves no target
  // behind.
  UniqueFd dst(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (dst.get() < 0) return ErrorFromErrno(errno, "create snapshot " + target);
  Result<> copied;
  std::string_view method = kMethodReflink;
  struct file_clone_range range {};
  range.src_fd = src.get();
  range.src_offset = volume.offset;
  range.src_length = length;
  range.dest_offset = 0;
  // FICLONERANGE takes a zero length as "to the end of the source", so an empty volume goes to
  // SparseCopy, which makes an empty file. A failed clone goes there too, for example on a file
  // system without reflinks, across file systems or with an extent not aligned to blocks.
  if (length == 0 || ::ioctl(dst.get(), FICLONERANGE, &range) != 0) {
    method = kMethodCopy;
    copied = SparseCopy(src.get(), dst.get(), volume.offset, length);
  }
  // Not flushed: the copy lives only as long as the process that made it.
  if (!copied) {
    ::unlink(target.c_str());
    return copied.error();
  }
  return method;
}

}  // namespace kv::platform::wmi_internal
