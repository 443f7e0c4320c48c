/*
 * Serves volume opens, space figures and the volume bitmap from files and devices on the Linux
 * host. A request first turns its path into a VolumeSource, through a drive letter, the
 * process-wide registry or a shadow copy; OpenSource then yields a descriptor and the byte range
 * the volume covers on it. Opened handles carry that pair on their own and parse NTFS at the first
 * bitmap request, while space requests open the source anew and fall back to statvfs on the
 * volume's folder when no NTFS figures come out. The registry and each handle have their own
 * mutex.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/unicode.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/ntfs_volume_linux.h"
#include "internal/platform/disk/partition_table_linux.h"
#include "internal/platform/disk/shadow_copy_linux.h"
#include "internal/platform/disk/volume_io.h"

namespace kv::platform {
namespace {

using internal::NtfsVolume;
using internal::OpenedVolume;
using internal::VolumeExtent;
using internal::VolumeFd;

// CreateFileW's write access bit.
constexpr std::uint32_t kGenericWrite = 0x40000000;

std::string Backslashed(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '/', '\\');
  return s;
}

// Expects backslashes already, so callers pass the path through Backslashed first.
bool HasDevicePrefix(std::string_view s) {
  return s.size() >= 4 && s[0] == '\\' && s[1] == '\\' && (s[2] == '?' || s[2] == '.') &&
         s[3] == '\\';
}

// The registry key of a device path: backslashes, no trailing separators, ASCII
// lower case; nullopt when it is no device path.
std::optional<std::string> DeviceKey(std::string_view device_path) {
  std::string s = Backslashed(device_path);
  if (!HasDevicePrefix(s)) return std::nullopt;
  while (s.size() > 4 && s.back() == '\\') s.pop_back();
  // Trimming stops at the four prefix characters, so "\\.\\\" ends as the bare "\\.\" and is
  // refused here.
  if (s.size() == 4) return std::nullopt;
  // The cast keeps bytes above 0x7F from reaching tolower as negative values, which would be
  // undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A function-local static is built at first use, so devices can be registered even while other
// static objects are still being initialized.
std::mutex& RegistryMutex() {
  static std::mutex mu;
  return mu;
}
// Registered device paths by DeviceKey. Guarded by RegistryMutex().
std::map<std::string, std::string>& Registry() {
  static std::map<std::string, std::string> devices;
  return devices;
}

std::optional<std::string> RegisteredDevice(std::string_view device_path) {
  auto key = DeviceKey(device_path);
  if (!key) return std::nullopt;
  std::lock_guard lock(RegistryMutex());
  auto it = Registry().find(*key);
  if (it == Registry().end()) return std::nullopt;
  // The string is copied into the result before the lock is released; a reference could dangle
  // after a concurrent unregister.
  return it->second;
}

// Where a volume's bytes and files are on this host.
struct VolumeSource {
  std::string device;                      // native device or image; empty when the volume has none
  std::optional<std::uint32_t> partition;  // partition number on `device`
  std::string root_folder;                 // native folder holding the volume's files, or empty
  // Takes precedence over `partition` in OpenSource.
  std::optional<VolumeExtent> extent;      // the volume's bytes on `device`, when known
};

Result<std::uint64_t> DeviceSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrorFromErrno(errno);
  // fstat reports no useful st_size for a block device, so its size comes from the driver.
  // Anything that is neither a block device nor a regular file is refused.
  if (S_ISBLK(st.st_mode)) {
    std::uint64_t size = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) return ErrorFromErrno(errno);
    return size;
  }
  if (!S_ISREG(st.st_mode)) return Win32Error(ERROR_INVALID_FUNCTION);
  return static_cast<std::uint64_t>(st.st_size);
}

// The byte range of partition `number` in the partition table on `fd`.
Result<VolumeExtent> PartitionExtent(int fd, std::uint32_t number) {
  auto part = internal::FindPartition(fd, number);
  // A lookup that yields nothing, for whatever reason, reads to the caller as a volume that does
  // not exist.
  if (!part) return Win32Error(ERROR_FILE_NOT_FOUND);
  return VolumeExtent{part->offset, part->length};
}

// Opens the source's device and settles which bytes of it are the volume: the known extent, else
// the numbered partition, else the whole device. Either kind of range must lie inside the device,
// or the volume counts as not found.
Result<OpenedVolume> OpenSource(const VolumeSource& source, bool write) {
  if (source.device.empty()) return Win32Error(ERROR_NOT_SUPPORTED);
  VolumeFd fd(::open(source.device.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC));
  if (fd.get() < 0) return ErrorFromErrno(errno);
  KV_ASSIGN_OR_RETURN(std::uint64_t size, DeviceSize(fd.get()));
  VolumeExtent extent{0, size};
  if (source.extent) {
    extent = *source.extent;
    // Compared by subtraction because offset + length could wrap around 64 bits. The first test
    // keeps the subtraction from going below zero: with size 1000 and offset 900, a length of 200
    // exceeds the 100 bytes left.
    if (extent.offset > size || extent.length > size - extent.offset) {
      return Win32Error(ERROR_FILE_NOT_FOUND);
    }
  } else if (source.partition) {
    KV_ASSIGN_OR_RETURN(extent, PartitionExtent(fd.get(), *source.partition));
    // A partition table can describe more than a shortened image holds, so its range gets the same
    // bounds check.
    if (extent.offset > size || extent.length > size - extent.offset) {
      return Win32Error(ERROR_FILE_NOT_FOUND);
    }
  }
  return OpenedVolume{std::move(fd), extent};
}

// Both methods hold mu_ from start to end, so a Close waits for a running control and cannot take
// the descriptor away under it.
class LinuxVolumeHandle final : public VolumeHandle {
 public:
  explicit LinuxVolumeHandle(OpenedVolume volume) : volume_(std::move(volume)) {}
  ~LinuxVolumeHandle() override = default;

  Result<> DeviceIoControl(std::uint32_t code, ByteView input, std::span<std::uint8_t> output,
                           std::uint32_t& bytes_returned) override {
    std::lock_guard lock(mu_);
    // Cleared before the first check, so each failure below except ERROR_MORE_DATA reports 0
    // bytes.
    bytes_returned = 0;
    if (closed_) return Win32Error(ERROR_INVALID_HANDLE);
    if (code != FSCTL_GET_VOLUME_BITMAP) return Win32Error(ERROR_INVALID_FUNCTION);
    // The parsed volume is kept for later requests. A failed open leaves ntfs_ null, so the next
    // request tries again.
    if (!ntfs_) {
      auto ntfs = NtfsVolume::Open(volume_);
      if (!ntfs) {
        // A volume that is not NTFS does not serve this control, which callers see as an unknown
        // function; other errors pass through unchanged.
        if (Win32CodeOf(ntfs.error()) == ERROR_UNRECOGNIZED_VOLUME) {
          return Win32Error(ERROR_INVALID_FUNCTION);
        }
        return ntfs.error();
      }
      ntfs_ = std::move(*ntfs);
    }
    if (input.size() < 8) return Win32Error(ERROR_INVALID_PARAMETER);
    if (output.size() < kVolumeBitmapHeaderSize) return Win32Error(ERROR_INSUFFICIENT_BUFFER);
    auto wanted = static_cast<std::int64_t>(GetLE64(input.data()));
    if (wanted < 0 || static_cast<std::uint64_t>(wanted) >= ntfs_->clusters()) {
      return Win32Error(ERROR_INVALID_PARAMETER);
    }
    // Bitmap bytes hold 8 clusters each, so an answer can only start at a multiple of 8. In a
    // volume of 4095 clusters, a request for 4094 starts at 4088, leaving size 7 and need 1.
    std::uint64_t start = static_cast<std::uint64_t>(wanted) & ~std::uint64_t{7};
    std::uint64_t size = ntfs_->clusters() - start;
    std::uint64_t need = (size + 7) / 8;
    // The subtraction relies on the header check above. The cap keeps header plus bitmap within
    // the 32-bit bytes_returned.
    std::uint64_t room = std::min<std::uint64_t>(output.size() - kVolumeBitmapHeaderSize,
                                                 0xFFFFFFFFu - kVolumeBitmapHeaderSize);
    std::uint64_t fit = std::min(need, room);
    // The bitmap is read before the header is written, so a failed read returns with
    // bytes_returned still 0.
    KV_TRY(ntfs_->ReadBitmap(
        start / 8, output.subspan(kVolumeBitmapHeaderSize, static_cast<std::size_t>(fit))));
    PutLE64(output.data(), start);
    PutLE64(output.data() + 8, size);
    bytes_returned = static_cast<std::uint32_t>(kVolumeBitmapHeaderSize + fit);
    // The part that fit is valid, and the caller goes on from there. With room for 100 of 512
    // bytes, the next request starts 800 clusters further on.
    if (fit < need) return Win32Error(ERROR_MORE_DATA);
    return {};
  }

  Result<> Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return Win32Error(ERROR_INVALID_HANDLE);
    closed_ = true;
    // The parsed volume goes before the descriptor it was opened on.
    ntfs_.reset();
    volume_.fd.Reset();
    return {};
  }

 private:
  std::mutex mu_;
  // The fields below are guarded by mu_.
  OpenedVolume volume_;
  std::unique_ptr<NtfsVolume> ntfs_;  // opened on the first bitmap request
  bool closed_ = false;
};

std::uint32_t Cap32(std::uint64_t v) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 0xFFFFFFFFu));
}

// The NTFS figures of a volume, or an error when it is not NTFS or cannot be read.
struct NtfsFigures {
  std::uint32_t cluster_size;
  std::uint32_t bytes_per_sector;
  std::uint64_t clusters;
  std::uint64_t free_clusters;
};

// Nothing is cached between calls: each one opens the source read-only, parses it and asks for the
// free clusters again. `volume` is declared before `ntfs` and so outlives it.
Result<NtfsFigures> ReadNtfsFigures(const VolumeSource& source) {
  KV_ASSIGN_OR_RETURN(OpenedVolume volume, OpenSource(source, false));
  KV_ASSIGN_OR_RETURN(auto ntfs, NtfsVolume::Open(volume));
  KV_ASSIGN_OR_RETURN(std::uint64_t free_clusters, ntfs->FreeClusters());
  return NtfsFigures{ntfs->cluster_size(), ntfs->bytes_per_sector(), ntfs->clusters(),
                     free_clusters};
}

// Resolves the path on every call through machine_, a function rather than a pointer, so that
// fetching the description can itself fail and its error reaches the caller.
class LinuxVolumeIo final : public VolumeIo {
 public:
  explicit LinuxVolumeIo(std::function<Result<const MachineDescription*>()> machine)
      : machine_(std::move(machine)) {}

  Result<std::unique_ptr<VolumeHandle>> OpenVolume(const std::string& device_path,
                                                   std::uint32_t access,
                                                   std::uint32_t /*share*/) override {
    // Three outcomes are kept apart: an error from the description, an empty optional for an
    // unknown volume, and a source that may still fail to open.
    KV_ASSIGN_OR_RETURN(auto source, SourceOfDevice(device_path));
    if (!source) return Win32Error(ERROR_FILE_NOT_FOUND);
    // Of the access bits only the write bit matters: it chooses between O_RDWR and O_RDONLY.
    KV_ASSIGN_OR_RETURN(OpenedVolume volume, OpenSource(*source, (access & kGenericWrite) != 0));
    return std::unique_ptr<VolumeHandle>(new LinuxVolumeHandle(std::move(volume)));
  }

  Result<DiskFreeSpaceEx> GetDiskFreeSpaceEx(const std::string& root) override {
    KV_ASSIGN_OR_RETURN(auto source, SourceOfRoot(root));
    if (!source) return Win32Error(ERROR_PATH_NOT_FOUND);
    auto ntfs = ReadNtfsFigures(*source);
    if (ntfs) {
      // The NTFS figures carry no per-caller limit, so one number fills both free fields.
      std::uint64_t free_bytes = ntfs->free_clusters * ntfs->cluster_size;
      return DiskFreeSpaceEx{free_bytes, ntfs->clusters * ntfs->cluster_size, free_bytes};
    }
    KV_ASSIGN_OR_RETURN(struct statvfs st, StatRoot(*source, ntfs.error()));
    // The statvfs block counts are in units of f_frsize. f_bavail leaves out blocks reserved for
    // privileged users, which f_bfree includes.
    std::uint64_t unit = st.f_frsize;
    return DiskFreeSpaceEx{st.f_bavail * unit, st.f_blocks * unit, st.f_bfree * unit};
  }

  Result<DiskFreeSpace> GetDiskFreeSpace(const std::string& root) override {
    KV_ASSIGN_OR_RETURN(auto source, SourceOfRoot(root));
    if (!source) return Win32Error(ERROR_PATH_NOT_FOUND);
    auto ntfs = ReadNtfsFigures(*source);
    if (ntfs) {
      return DiskFreeSpace{ntfs->cluster_size / ntfs->bytes_per_sector, ntfs->bytes_per_sector,
                           Cap32(ntfs->free_clusters), Cap32(ntfs->clusters)};
    }
    KV_ASSIGN_OR_RETURN(struct statvfs st, StatRoot(*source, ntfs.error()));
    std::uint64_t unit = st.f_frsize;
    // A unit that is no multiple of 512 is shown as one sector per cluster. Otherwise it is split
    // into 512-byte sectors, so 4096 becomes 8 of them.
    DiskFreeSpace out{1, Cap32(unit), Cap32(st.f_bfree), Cap32(st.f_blocks)};
    if (unit >= 512 && unit % 512 == 0) {
      out.sectors_per_cluster = Cap32(unit / 512);
      out.bytes_per_sector = 512;
    }
    return out;
  }

 private:
  // The volume of "\\.\X:" (or "\\?\X:") or of a registered device path; nullopt
  // when there is none.
  Result<std::optional<VolumeSource>> SourceOfDevice(std::string_view device_path) {
    std::string s = Backslashed(device_path);
    // Exactly six characters, such as "\\.\C:". With a trailing backslash the path is no letter
    // here and goes on to the registry.
    if (HasDevicePrefix(s) && s.size() == 6 && s[5] == ':') return SourceOfLetter(s[4]);
    // The registry is asked before the shadow folder, so a registered path wins over a shadow copy
    // of the same name.
    if (auto native = RegisteredDevice(s)) return std::optional(VolumeSource{*native, {}, {}});
    return SourceOfShadowCopy(s);
  }

  // The volume of "X:", "X:\..." or a registered device path with or without a
  // trailing backslash; nullopt when there is none.
  Result<std::optional<VolumeSource>> SourceOfRoot(std::string_view root) {
    std::string s = Backslashed(root);
    // A path below the root counts as its volume, so "E:\Users" gives E; "E:Users" does not match.
    if (s.size() >= 2 && s[1] == ':' && (s.size() == 2 || s[2] == '\\')) {
      return SourceOfLetter(s[0]);
    }
    if (auto native = RegisteredDevice(s)) return std::optional(VolumeSource{*native, {}, {}});
    return SourceOfShadowCopy(s);
  }

  // A shadow copy's device path (\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopyN,
  // with or without a trailing backslash): the copy's file that the shadow-copy
  // provider keeps in the shadow folder; nullopt for any other path and for a copy
  // that does not exist.
  Result<std::optional<VolumeSource>> SourceOfShadowCopy(const std::string& s) {
    constexpr std::string_view kPrefix = R"(\\?\globalroot\device\harddiskvolumeshadowcopy)";
    // At least one character must follow the prefix; the prefix alone names no copy.
    if (s.size() <= kPrefix.size() || !EqualFoldAscii(s.substr(0, kPrefix.size()), kPrefix)) {
      return std::optional<VolumeSource>();
    }
    KV_ASSIGN_OR_RETURN(const MachineDescription* machine, machine_());
    auto native = NativePath(s, *machine);
    if (!native || ::access(native->c_str(), F_OK) != 0) return std::optional<VolumeSource>();
    // A copy may stand for a byte range of another device instead of holding the data itself; the
    // source then points at that device and range.
    if (auto in_place = shadow_internal::FindInPlace(*native)) {
      return std::optional(VolumeSource{
          in_place->source(), {}, {}, VolumeExtent{in_place->offset(), in_place->length()}});
    }
    return std::optional(VolumeSource{*native, {}, {}, {}});
  }

  Result<std::optional<VolumeSource>> SourceOfLetter(char letter) {
    KV_ASSIGN_OR_RETURN(const MachineDescription* machine, machine_());
    const DriveLetter* entry = machine->FindLetter(letter);
    if (entry == nullptr) return std::optional<VolumeSource>();
    VolumeSource source{entry->device, {}, entry->root};
    if (entry->disk) {
      // A drive index past the end of the list makes the letter unknown instead of reading outside
      // the vector.
      if (*entry->disk >= machine->drives.size()) return std::optional<VolumeSource>();
      source.device = machine->drives[*entry->disk].path;
      // Without a partition number, OpenSource takes the whole drive as the volume.
      source.partition = entry->partition;
    }
    return std::optional(std::move(source));
  }

  // statvfs of the folder that holds the volume's files. A volume without one
  // fails with `device_error`, the reason its device gave no NTFS figures.
  static Result<struct statvfs> StatRoot(const VolumeSource& source, const Error& device_error) {
    if (source.root_folder.empty()) {
      if (source.device.empty()) return Win32Error(ERROR_UNRECOGNIZED_VOLUME);
      return device_error;
    }
    struct statvfs st {};
    if (::statvfs(source.root_folder.c_str(), &st) != 0) return ErrorFromErrno(errno);
    return st;
  }

  std::function<Result<const MachineDescription*>()> machine_;
};

}  // namespace

// Only the pointer is captured, so requests see the caller's description as it is at that moment.
std::unique_ptr<VolumeIo> NewLinuxVolumeIo(const MachineDescription& machine) {
  const MachineDescription* m = &machine;
  return std::make_unique<LinuxVolumeIo>([m]() -> Result<const MachineDescription*> { return m; });
}

VolumeIo& LocalVolumeIo() {
  // CurrentMachine() runs on each request, not when this object is built, so a failure there does
  // not prevent construction.
  static LinuxVolumeIo io([] { return CurrentMachine(); });
  return io;
}

Result<> RegisterVolumeDevice(std::string_view device_path, std::string native_path) {
  auto key = DeviceKey(device_path);
  if (!key) return Win32Error(ERROR_INVALID_NAME);
  // Only the form of the path is checked; a file that does not exist shows up as an error when the
  // volume is opened.
  if (native_path.empty() || native_path[0] != '/') return Win32Error(ERROR_INVALID_PARAMETER);
  std::lock_guard lock(RegistryMutex());
  Registry()[*key] = std::move(native_path);
  return {};
}

// Handles opened earlier hold their own descriptor and go on working.
void UnregisterVolumeDevice(std::string_view device_path) {
  auto key = DeviceKey(device_path);
  if (!key) return;
  std::lock_guard lock(RegistryMutex());
  Registry().erase(*key);
}

}  // namespace kv::platform
