/*
 * Answers Windows-style device paths and control codes on Linux, using disk images and block
 * devices that a machine description names. MachineDeviceIo sorts a path into drive, letter,
 * shadow copy or volume name, OpenNative opens the file behind it and gathers its facts, and a
 * LinuxDeviceFile then owns the descriptor. Its Control builds little-endian answers at fixed byte
 * offsets with the *Answer helpers, while ReadAt shifts and clamps reads to a partition or
 * snapshot extent. Volume names are recomputed from the partition tables at each enumeration, so
 * they must come out the same every time. CurrentMachineDeviceIo puts the process's own
 * description behind the same interface.
 */
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "internal/base/crypto.h"
#include "internal/base/unicode.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/partition_table_linux.h"
#include "internal/platform/disk/shadow_copy_linux.h"

namespace kv::platform {
namespace {

using internal::GuidBytes;
using internal::PartitionTable;
using internal::TablePartition;

constexpr std::uint32_t kFileDeviceDisk = 7;  // FILE_DEVICE_DISK
constexpr std::uint32_t kFixedMedia = 12;     // MEDIA_TYPE FixedMedia
// The same code as the "file" name in BusCode's table; OpenNative falls back to it for images.
constexpr std::uint32_t kBusFileBackedVirtual = 15;
constexpr std::uint32_t kFileReadAccess = 1;  // access bits 14-15 of a control code
// One of these bits in the requested access is enough for CreateFile to refuse the open.
constexpr std::uint32_t kWriteAccessMask = 0x40000000 | 0x10000000 | 0x00000002 | 0x00000004;

// STORAGE_BUS_TYPE of the description's bus names.
std::uint32_t BusCode(std::string_view bus) {
  struct Name {
    std::string_view name;
    std::uint32_t code;
  };
  static constexpr Name kNames[] = {
      {"scsi", 1},  {"atapi", 2}, {"ata", 3},      {"ide", 3},   {"1394", 4},    {"ssa", 5},
      {"fibre", 6}, {"usb", 7},   {"raid", 8},     {"iscsi", 9}, {"sas", 10},    {"sata", 11},
      {"sd", 12},   {"mmc", 13},  {"virtual", 14}, {"file", 15}, {"spaces", 16}, {"nvme", 17},
      {"scm", 18},  {"ufs", 19},  {"virtio", 1},
  };
  // Names match without regard to case. An unknown or empty name yields 0, which OpenNative takes
  // as "not stated" and may replace for an image.
  const std::string lower = AsciiLower(bus);
  for (const Name& n : kNames) {
    if (n.name == lower) return n.code;
  }
  return 0;
}

// A file that is missing or can't be opened reads as empty text, so callers can try one sysfs
// attribute after another. Trimming drops the newline that sysfs puts after a value.
std::string ReadSysText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(TrimSpace(ss.str()));
}

// The first three fields are stored little-endian and the last eight bytes in order, so the
// leading bytes 8A 2B 1C 5E print as "5e1c2b8a". The text is 36 characters plus the terminator and
// fits the buffer.
std::string FormatGuidLower(const GuidBytes& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                GetLE32(g.data()), GetLE16(g.data() + 4), GetLE16(g.data() + 6), g[8], g[9], g[10],
                g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

// A GUID of our own for a volume that has none: derived from what names it, so
// that it stays the same from one enumeration to the next.
GuidBytes DerivedGuid(const std::string& what) {
  // The digest input is part of the volume's identity: changing the prefix or the way callers
  // build `what` renames the volumes that have no GUID of their own.
  const auto digest = Sha256(AsBytes("kelvora volume\n" + what));
  GuidBytes g{};
  std::copy_n(digest.begin(), 16, g.begin());
  // Marks the GUID as version 4 with the standard variant. The version sits in the high half of
  // byte 7 because the third field is little-endian: 0xAB becomes 0x4B here, and 0xFF in byte 8
  // becomes 0xBF.
  g[7] = static_cast<std::uint8_t>((g[7] & 0x0F) | 0x40);
  g[8] = static_cast<std::uint8_t>((g[8] & 0x3F) | 0x80);
  return g;
}

// What the description says of a device, and what the device shows of itself.
struct Facts {
  bool image = false;
  // Why the sizes could not be read from a block device (a handle without access
  // rights on a device the process may not open for reading); the size controls
  // then fail with it rather than answer made-up sizes.
  std::optional<Error> size_error;
  // Stays 0 when size_error is set, so check that first.
  std::uint64_t size = 0;
  // Both sector sizes keep 512 for images and for block devices that don't report a usable value.
  std::uint32_t logical = 512;
  std::uint32_t physical = 512;
  std::string vendor, product, serial;
  // 0 means that no bus is known.
  std::uint32_t bus = 0;
};

// A plain carrier without a destructor: whoever receives it must hand it to a LinuxDeviceFile or
// close fd.
struct Opened {
  int fd = -1;
  // Records the access that was asked for, not how fd was opened: a handle requested without
  // GENERIC_READ refuses reads even over an O_RDONLY descriptor.
  bool readable = false;
  Facts facts;
};

// Opens `path` and collects its facts, preferring what `identity` says and filling gaps from
// sysfs; `identity` may be null. On failure the descriptor is already closed, on success the
// caller owns it.
Result<Opened> OpenNative(const std::string& path, std::uint32_t access,
                          const PhysicalDrive* identity) {
  Opened o;
  o.readable = (access & GENERIC_READ) != 0;
  o.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A caller that didn't ask to read can still have a handle on a device it has no permission for.
  // An O_PATH descriptor supports fstat but not reads or ioctls, so a block device opened this way
  // ends up with size_error set.
  if (o.fd < 0 && !o.readable && (errno == EACCES || errno == EPERM)) {
    o.fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  }
  if (o.fd < 0) return ErrorFromErrno(errno);
  struct stat st {};
  if (::fstat(o.fd, &st) != 0) {
    // The error is taken before close, which may overwrite errno.
    Error err = ErrorFromErrno(errno);
    ::close(o.fd);
    return err;
  }
  // Just regular files and block devices can stand for a disk. A directory reports access denied,
  // and other types such as character devices report not found.
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
    ::close(o.fd);
    return Win32Error(S_ISDIR(st.st_mode) ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
  }
  Facts& f = o.facts;
  std::string sys;
  if (S_ISREG(st.st_mode)) {
    f.image = true;
    f.size = static_cast<std::uint64_t>(st.st_size);
  } else {
    // Keyed by device numbers rather than by name, so it also works when `path` is a symbolic
    // link. A device with major 8 and minor 0 gives /sys/dev/block/8:0.
    sys = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
          std::to_string(minor(st.st_rdev));
    std::uint64_t size = 0;
    int logical = 0;
    unsigned int physical = 0;
    if (::ioctl(o.fd, BLKGETSIZE64, &size) == 0) {
      f.size = size;
    } else {
      // Kept instead of returned, so that the handle still opens and can answer controls that
      // don't need a size, such as the device number.
      f.size_error = ErrorFromErrno(errno);
    }
    if (::ioctl(o.fd, BLKSSZGET, &logical) == 0 && logical > 0) {
      f.logical = static_cast<std::uint32_t>(logical);
    }
    if (::ioctl(o.fd, BLKPBSZGET, &physical) == 0 && physical > 0) f.physical = physical;
  }
  if (identity) {
    f.vendor = identity->vendor;
    f.product = identity->product;
    f.serial = identity->serial;
    f.bus = BusCode(identity->bus);
  }
  // `sys` is empty for an image, which therefore has just the description's strings.
  if (!sys.empty()) {
    if (f.vendor.empty()) f.vendor = ReadSysText(sys + "/device/vendor");
    if (f.product.empty()) f.product = ReadSysText(sys + "/device/model");
    if (f.serial.empty()) f.serial = ReadSysText(sys + "/device/serial");
    // Drivers differ in where they publish the serial number, so the block device's own directory
    // is tried after its parent device's.
    if (f.serial.empty()) f.serial = ReadSysText(sys + "/serial");
  }
  // Runs after the description was applied, so an image described as "sata" stays 11 and one
  // without a known bus name becomes 15. A block device without one stays 0.
  if (f.bus == 0 && f.image) f.bus = kBusFileBackedVirtual;
  return o;
}

// The answer `full` copied into `out` as far as it fits; `fixed` bytes at least.
Result<std::uint32_t> Answer(const Bytes& full, std::span<std::uint8_t> out, std::size_t fixed) {
  // `fixed` is the smallest useful prefix. Between that and the full size the answer is cut
  // without an error: 80 bytes of geometry into a 40-byte buffer return 40.
  if (out.size() < fixed) return Win32Error(ERROR_INSUFFICIENT_BUFFER);
  const std::size_t n = std::min(full.size(), out.size());
  std::copy_n(full.begin(), n, out.begin());
  return static_cast<std::uint32_t>(n);
}

Bytes GeometryAnswer(const Facts& f, const PartitionTable* table) {
  Bytes b(80, 0);
  // The cylinder count comes from a nominal 255 heads and 63 sectors and rounds down. With
  // 512-byte sectors a cylinder is 8,225,280 bytes, so an 8 MiB disk reports 1 cylinder; the exact
  // size follows at offset 24.
  const std::uint64_t per_cylinder = 255ull * 63 * f.logical;
  PutLE64(b.data() + 0, f.size / per_cylinder);
  PutLE32(b.data() + 8, kFixedMedia);
  PutLE32(b.data() + 12, 255);
  PutLE32(b.data() + 16, 63);
  PutLE32(b.data() + 20, f.logical);
  PutLE64(b.data() + 24, f.size);
  // DISK_PARTITION_INFO, then DISK_DETECTION_INFO (no detection).
  PutLE32(b.data() + 32, 24);
  // Style 0 is MBR, 1 is GPT and 2 is raw, which also serves when the caller passes no table.
  const std::uint32_t style = table ? table->style : 2;
  PutLE32(b.data() + 36, style);
  // Bytes 40 to 55 are a union: the MBR signature and checksum, or the 16-byte disk GUID. For a
  // raw disk they stay zero.
  if (table && style == 0) {
    PutLE32(b.data() + 40, table->mbr_signature);
    PutLE32(b.data() + 44, table->mbr_checksum);
  } else if (table && style == 1) {
    std::copy(table->disk_guid.begin(), table->disk_guid.end(), b.begin() + 40);
  }
  PutLE32(b.data() + 56, 24);
  return b;
}

Bytes DeviceDescriptorAnswer(const Facts& f) {
  Bytes b(40, 0);
  // Appends a string with its terminator after the 40-byte header and stores its start in the
  // field at `at`. An empty string leaves the field 0, meaning absent. b.data() is fetched anew
  // per call because inserting can move the buffer.
  auto append = [&b](const std::string& s, std::size_t at) {
    if (s.empty()) return;
    PutLE32(b.data() + at, static_cast<std::uint32_t>(b.size()));
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  };
  append(f.vendor, 12);
  append(f.product, 16);
  append(f.serial, 24);
  PutLE32(b.data() + 0, 40);
  // Must follow the appends, since the size covers the strings. "Kelvora", "Test GPT" and
  // "GPT-0001" start at 40, 48 and 57 and give a total of 66.
  PutLE32(b.data() + 4, static_cast<std::uint32_t>(b.size()));
  b[8] = 0;  // DIRECT_ACCESS_DEVICE
  b[11] = 1;
  PutLE32(b.data() + 28, f.bus);
  return b;
}

Bytes AlignmentAnswer(const Facts& f) {
  Bytes b(28, 0);
  PutLE32(b.data() + 0, 28);
  PutLE32(b.data() + 4, 28);
  PutLE32(b.data() + 8, 64);
  PutLE32(b.data() + 16, f.logical);
  PutLE32(b.data() + 20, f.physical);
  return b;
}

// DRIVE_LAYOUT_INFORMATION_EX: MBR tables as four primary slots (empty slots with
// length 0) and the logical partitions after them, padded to a multiple of four
// entries, as Windows reports them; GPT tables in entry order.
Bytes LayoutAnswer(const PartitionTable& t) {
  // Points into t.partitions, so `t` must outlive the loop below. A null pointer stands for an
  // empty entry.
  std::vector<const TablePartition*> entries;
  if (t.style == 0) {
    for (std::uint32_t slot = 1; slot <= 4; ++slot) {
      // Looked up by slot number, so an unused slot in the middle keeps its place and later ones
      // don't move up.
      auto it = std::find_if(t.partitions.begin(), t.partitions.end(),
                             [slot](const TablePartition& p) { return p.slot == slot; });
      entries.push_back(it == t.partitions.end() ? nullptr : &*it);
    }
    for (const TablePartition& p : t.partitions) {
      if (p.slot > 4) entries.push_back(&p);
    }
    while (entries.size() % 4 != 0) entries.push_back(nullptr);
  } else if (t.style == 1) {
    for (const TablePartition& p : t.partitions) entries.push_back(&p);
  }
  // A 48-byte header and 144 bytes per entry. An MBR table with two logical partitions has 4 + 2
  // entries, padded to 8, which makes 1200 bytes.
  Bytes b(48 + 144 * entries.size(), 0);
  PutLE32(b.data() + 0, t.style);
  PutLE32(b.data() + 4, static_cast<std::uint32_t>(entries.size()));
  if (t.style == 0) {
    PutLE32(b.data() + 8, t.mbr_signature);
    PutLE32(b.data() + 12, t.mbr_checksum);
  } else if (t.style == 1) {
    std::copy(t.disk_guid.begin(), t.disk_guid.end(), b.begin() + 8);
    PutLE64(b.data() + 24, t.usable_offset);
    PutLE64(b.data() + 32, t.usable_length);
    PutLE32(b.data() + 40, t.max_entries);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    std::uint8_t* e = b.data() + 48 + 144 * i;
    // Written before the null check, so empty entries carry the table's style too while the rest
    // of them stays zero.
    PutLE32(e, t.style);
    const TablePartition* p = entries[i];
    if (!p) continue;
    PutLE64(e + 8, p->offset);
    PutLE64(e + 16, p->length);
    PutLE32(e + 24, p->number);
    if (t.style == 0) {
      e[32] = p->mbr_type;
      e[33] = p->boot ? 1 : 0;
      e[34] = internal::IsContainerType(p->mbr_type) ? 0 : 1;
      // The count of sectors before the partition, in units of 512 bytes whatever the drive's
      // logical sector size.
      PutLE32(e + 36, static_cast<std::uint32_t>(p->offset / 512));
    } else {
      std::copy(p->type_guid.begin(), p->type_guid.end(), e + 32);
      std::copy(p->unique_guid.begin(), p->unique_guid.end(), e + 48);
      PutLE64(e + 64, p->attributes);
      // The name field holds 36 UTF-16 units and ends exactly at the entry's end, 72 + 72 = 144.
      // Without the limit a longer name would run into the next entry; a name that fills the field
      // has no terminator.
      for (std::size_t u = 0; u < p->name.size() && u < 36; ++u) {
        PutLE16(e + 72 + 2 * u, static_cast<std::uint16_t>(p->name[u]));
      }
    }
  }
  return b;
}

// What a handle stands for.
enum class Kind { kDrive, kPartitionVolume, kDeviceVolume };

// One open handle. It owns the descriptor from construction on, and `kind_` decides which controls
// it answers and how read offsets are mapped.
class LinuxDeviceFile final : public DeviceFile {
 public:
  // `in_place`: the device is a shadow copy read in place, whose bytes are its
  // extent of the image `opened`, and whose reads fail once it is broken.
  LinuxDeviceFile(Opened opened, Kind kind, std::uint32_t disk, TablePartition partition,
                  std::shared_ptr<const shadow_internal::InPlace> in_place = nullptr,
                  std::string shadow_path = {})
      : fd_(opened.fd),
        readable_(opened.readable),
        facts_(std::move(opened.facts)),
        kind_(kind),
        disk_(disk),
        partition_(std::move(partition)),
        in_place_(std::move(in_place)),
        shadow_path_(std::move(shadow_path)) {
    // The facts describe the whole source image, so its size is replaced by the snapshot's own
    // length for the size controls.
    if (in_place_) facts_.size = in_place_->length();
  }
  ~LinuxDeviceFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  // A control that doesn't apply to this kind of handle breaks out of the switch and shares the
  // ERROR_INVALID_FUNCTION at the end with unknown codes.
  Result<std::uint32_t> Control(std::uint32_t code, ByteView in,
                                std::span<std::uint8_t> out) override {
    if (fd_ < 0) return Win32Error(ERROR_INVALID_HANDLE);
    // The code itself says which access it needs. For 0x00070000 the two bits are 0, so such a
    // control passes even on a handle opened without read access.
    if ((((code >> 14) & 3) & kFileReadAccess) && !readable_) {
      return Win32Error(ERROR_ACCESS_DENIED);
    }
    switch (code) {
      case IOCTL_DISK_GET_LENGTH_INFO: {
        // A partition's length comes from the partition table, so a failed size query on the drive
        // doesn't matter to it.
        if (facts_.size_error && kind_ != Kind::kPartitionVolume) return *facts_.size_error;
        Bytes b(8);
        PutLE64(b.data(), kind_ == Kind::kPartitionVolume ? partition_.length : facts_.size);
        return Answer(b, out, 8);
      }
      case IOCTL_DISK_GET_DRIVE_GEOMETRY_EX: {
        if (facts_.size_error) return *facts_.size_error;
        std::optional<PartitionTable> table;
        // The table is read from the device at each call. A volume on its own device isn't
        // partitioned here and is reported as raw.
        if (kind_ != Kind::kDeviceVolume) table = internal::ReadPartitionTable(fd_, facts_.logical);
        // A partition volume answers with the geometry of its whole drive. 24 bytes suffice for
        // the plain geometry part without the disk size.
        return Answer(GeometryAnswer(facts_, table ? &*table : nullptr), out, 24);
      }
      case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        if (kind_ == Kind::kDeviceVolume) break;
        Bytes b(12, 0);
        PutLE32(b.data(), kFileDeviceDisk);
        PutLE32(b.data() + 4, disk_);
        // Partition 0 stands for the whole drive.
        PutLE32(b.data() + 8, kind_ == Kind::kPartitionVolume ? partition_.number : 0);
        return Answer(b, out, 12);
      }
      case IOCTL_STORAGE_QUERY_PROPERTY: {
        if (in.size() < 8) return Win32Error(ERROR_INVALID_PARAMETER);
        const std::uint32_t property = GetLE32(in.data());
        const std::uint32_t query = GetLE32(in.data() + 4);
        // Checked ahead of the query type, so an exists query for another property fails; that
        // failure is how a caller learns it isn't supported.
        if (property != StorageDeviceProperty && property != StorageAccessAlignmentProperty) {
          break;
        }
        if (query == PropertyExistsQuery) return 0u;
        if (query != PropertyStandardQuery) return Win32Error(ERROR_INVALID_PARAMETER);
        // Sector sizes would be mere defaults after a failed size query. The device descriptor
        // holds no sizes and is still answered.
        if (property == StorageAccessAlignmentProperty && facts_.size_error) {
          return *facts_.size_error;
        }
        // The first 8 bytes hold version and size, so a caller can ask with a small buffer to
        // learn how much the full answer needs.
        return Answer(property == StorageDeviceProperty ? DeviceDescriptorAnswer(facts_)
                                                        : AlignmentAnswer(facts_),
                      out, 8);
      }
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        if (kind_ != Kind::kPartitionVolume) break;
        Bytes b(32, 0);
        // One extent: the count at 0, then the disk number at 8, the start at 16 and the length at
        // 24. Offset and length are in bytes on the drive.
        PutLE32(b.data(), 1);
        PutLE32(b.data() + 8, disk_);
        PutLE64(b.data() + 16, partition_.offset);
        PutLE64(b.data() + 24, partition_.length);
        return Answer(b, out, 32);
      }
      case IOCTL_DISK_GET_DRIVE_LAYOUT_EX: {
        if (kind_ != Kind::kDrive) break;
        const Bytes b = LayoutAnswer(internal::ReadPartitionTable(fd_, facts_.logical));
        // Passing the full size as the minimum makes this all or nothing: a GPT disk with two
        // partitions needs 336 bytes, and a shorter buffer is refused rather than given a cut
        // list.
        return Answer(b, out, b.size());
      }
      default:
        break;
    }
    return Win32Error(ERROR_INVALID_FUNCTION);
  }

  // Reads at an offset relative to what the handle stands for. It returns fewer bytes near the end
  // and 0 from the end on.
  Result<std::size_t> ReadAt(std::span<std::uint8_t> out, std::uint64_t offset) override {
    if (fd_ < 0) return Win32Error(ERROR_INVALID_HANDLE);
    if (!readable_) return Win32Error(ERROR_ACCESS_DENIED);
    std::size_t want = out.size();
    std::uint64_t base = 0;
    if (kind_ == Kind::kPartitionVolume) {
      // Must come before the subtraction below, which would wrap around for an offset past the
      // end. With 100 bytes left, a 4096-byte request is cut to 100.
      if (offset >= partition_.length) return std::size_t{0};
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, partition_.length - offset));
      base = partition_.offset;
    } else if (in_place_) {
      if (in_place_->broken()) return shadow_internal::BrokenSnapshotError(shadow_path_);
      if (offset >= in_place_->length()) return std::size_t{0};
      want = static_cast<std::size_t>(std::min<std::uint64_t>(want, in_place_->length() - offset));
      base = in_place_->offset();
    }
    std::size_t done = 0;
    // pread may deliver less than asked, so it repeats until the request is met. It carries its
    // own offset, so reads don't depend on a shared file position.
    while (done < want) {
      ssize_t n =
          ::pread(fd_, out.data() + done, want - done, static_cast<off_t>(base + offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Bytes already read are returned as a short read; the error is reported just when there
        // is nothing to return.
        if (done > 0) break;
        return ErrorFromErrno(errno);
      }
      // The end of the file or device. Whole drives and volumes on their own device have no clamp
      // above and stop here.
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Checked after the read: a writer can write only after the snapshot was
    // marked broken, so bytes read before that mark are the snapshot's.
    if (in_place_ && in_place_->broken()) return shadow_internal::BrokenSnapshotError(shadow_path_);
    return done;
  }

  Result<> Close() override {
    if (fd_ < 0) return Win32Error(ERROR_INVALID_HANDLE);
    const int fd = fd_;
    // Cleared before closing, whatever close returns. A second Close or the destructor then can't
    // close a descriptor number that has since been reused.
    fd_ = -1;
    // On Linux the descriptor is gone even when close reports EINTR, so that counts as success and
    // must not be retried.
    if (::close(fd) != 0 && errno != EINTR) return ErrorFromErrno(errno);
    return {};
  }

 private:
  int fd_;
  bool readable_;
  Facts facts_;
  Kind kind_;
  std::uint32_t disk_;
  TablePartition partition_;
  std::shared_ptr<const shadow_internal::InPlace> in_place_;
  std::string shadow_path_;
};

// One volume of the enumeration.
struct Volume {
  std::string name;  // \\?\Volume{...}, without the trailing backslash
  // Set for a partition on a described drive, together with `partition`; empty when `device` names
  // the volume.
  std::optional<std::uint32_t> disk;
  std::uint32_t partition = 0;
  std::string device;  // a letter's own device
};

// Walks a list fixed when the search began, so later changes to the disks don't disturb a running
// enumeration.
class ListedVolumes final : public VolumeSearch {
 public:
  explicit ListedVolumes(std::vector<std::string> names) : names_(std::move(names)) {}
  Result<std::string> Next(std::size_t buffer_units) override {
    if (next_ >= names_.size()) return Win32Error(ERROR_NO_MORE_FILES);
    const std::string& name = names_[next_];
    // One unit more for the terminator. The position doesn't advance on this error, so a retry
    // with a larger buffer gets the same name. A volume name with its backslash has 49 characters
    // and needs 50 units.
    if (name.size() + 1 > buffer_units) return Win32Error(ERROR_FILENAME_EXCED_RANGE);
    ++next_;
    return name;
  }

 private:
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};

// Keeps a reference to the description, which must outlive this object and is consulted at each
// call.
class MachineDeviceIo final : public DeviceIo {
 public:
  explicit MachineDeviceIo(const MachineDescription& machine) : machine_(machine) {}

  Result<std::unique_ptr<DeviceFile>> CreateFile(const std::string& path, std::uint32_t access,
                                                 std::uint32_t /*share*/, std::uint32_t disposition,
                                                 std::uint32_t /*flags*/) override {
    if (disposition != OPEN_EXISTING) return Win32Error(ERROR_INVALID_PARAMETER);
    // The system only reads its disks; the stand-in refuses to open one for writing.
    if (access & kWriteAccessMask) return Win32Error(ERROR_ACCESS_DENIED);
    const std::string lower = AsciiLower(path);
    constexpr std::string_view kDrivePrefix = "\\\\.\\physicaldrive";
    if (lower.starts_with(kDrivePrefix)) {
      const std::string_view digits = std::string_view(lower).substr(kDrivePrefix.size());
      std::uint32_t index = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
      // The rest of the path must be a plain decimal index. This turns away an empty one, signs,
      // trailing text, numbers over 32 bits and leading zeros, so "01" isn't another name for
      // drive 1.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
          (digits.size() > 1 && digits[0] == '0')) {
        return Win32Error(ERROR_FILE_NOT_FOUND);
      }
      return OpenDrive(index, access);
    }
    // Exactly six characters, as in \\.\c:. With a trailing backslash the path would name the root
    // folder, and it falls through to not found.
    if (lower.size() == 6 && (lower.starts_with("\\\\.\\") || lower.starts_with("\\\\?\\")) &&
        lower[5] == ':' && lower[4] >= 'a' && lower[4] <= 'z') {
      return OpenLetter(lower[4], access);
    }
    // A shadow copy's device: the copy file that the shadow-copy provider keeps.
    if (lower.starts_with(R"(\\?\globalroot\device\harddiskvolumeshadowcopy)") &&
        !lower.ends_with("\\")) {
      // Takes the path as given, not the lowercase copy, because file names on Linux are
      // case-sensitive.
      auto native = NativePath(path, machine_);
      if (!native) return Win32Error(ERROR_FILE_NOT_FOUND);
      // A snapshot read in place has no file of its own bytes, so the source image is opened and
      // the handle maps reads to the snapshot's extent.
      if (auto in_place = shadow_internal::FindInPlace(*native)) {
        KV_ASSIGN_OR_RETURN(Opened o, OpenNative(in_place->source(), access, nullptr));
        return std::make_unique<LinuxDeviceFile>(std::move(o), Kind::kDeviceVolume, 0,
                                                 TablePartition{}, std::move(in_place), *native);
      }
      return OpenOwnDevice(*native, access);
    }
    if (lower.starts_with("\\\\?\\volume{") && !lower.ends_with("\\")) {
      // Enumerates afresh, opening the drives again, so a name resolves to the partition that
      // bears it now.
      for (const Volume& v : Volumes()) {
        if (AsciiLower(v.name) == lower) return OpenVolume(v, access);
      }
    }
    return Win32Error(ERROR_FILE_NOT_FOUND);
  }

  Result<FirstVolume> FindFirstVolume(std::size_t buffer_units) override {
    std::vector<std::string> names;
    for (const Volume& v : Volumes()) names.push_back(v.name + "\\");
    auto search = std::make_unique<ListedVolumes>(std::move(names));
    // The first name is taken from the same search that is returned, so its next call yields the
    // second volume. With no volumes this fails with ERROR_NO_MORE_FILES.
    KV_ASSIGN_OR_RETURN(std::string first, search->Next(buffer_units));
    return FirstVolume{std::move(search), std::move(first)};
  }

 private:
  Result<std::unique_ptr<DeviceFile>> OpenDrive(std::uint32_t index, std::uint32_t access) {
    if (index >= machine_.drives.size()) return Win32Error(ERROR_FILE_NOT_FOUND);
    const PhysicalDrive& d = machine_.drives[index];
    KV_ASSIGN_OR_RETURN(Opened o, OpenNative(d.path, access, &d));
    return std::make_unique<LinuxDeviceFile>(std::move(o), Kind::kDrive, index, TablePartition{});
  }

  // Opens the whole drive and finds the partition by its number in the table. The handle keeps the
  // drive's descriptor and restricts itself to the partition's range.
  Result<std::unique_ptr<DeviceFile>> OpenPartition(std::uint32_t disk, std::uint32_t number,
                                                    std::uint32_t access) {
    if (disk >= machine_.drives.size()) return Win32Error(ERROR_FILE_NOT_FOUND);
    const PhysicalDrive& d = machine_.drives[disk];
    KV_ASSIGN_OR_RETURN(Opened o, OpenNative(d.path, access, &d));
    const PartitionTable table = internal::ReadPartitionTable(o.fd, o.facts.logical);
    for (const TablePartition& p : table.partitions) {
      // The same conditions as in Volumes(), so that what is listed can be opened. The container
      // check applies to MBR tables alone, since mbr_type says nothing for GPT.
      if (p.number == number && p.length > 0 &&
          !(table.style == 0 && internal::IsContainerType(p.mbr_type))) {
        // The descriptor passes to the handle here; if no partition matches, it is closed after
        // the loop.
        return std::make_unique<LinuxDeviceFile>(std::move(o), Kind::kPartitionVolume, disk, p);
      }
    }
    ::close(o.fd);
    return Win32Error(ERROR_FILE_NOT_FOUND);
  }

  Result<std::unique_ptr<DeviceFile>> OpenOwnDevice(const std::string& device,
                                                    std::uint32_t access) {
    KV_ASSIGN_OR_RETURN(Opened o, OpenNative(device, access, nullptr));
    return std::make_unique<LinuxDeviceFile>(std::move(o), Kind::kDeviceVolume, 0,
                                             TablePartition{});
  }

  Result<std::unique_ptr<DeviceFile>> OpenLetter(char letter, std::uint32_t access) {
    const DriveLetter* l = machine_.FindLetter(letter);
    if (!l) return Win32Error(ERROR_FILE_NOT_FOUND);
    // A letter with a disk must carry a partition as well, since both are read here. A letter with
    // neither disk nor device has just a root folder and can't be opened as a volume.
    if (l->disk) return OpenPartition(*l->disk, *l->partition, access);
    if (!l->device.empty()) return OpenOwnDevice(l->device, access);
    return Win32Error(ERROR_FILE_NOT_FOUND);
  }

  Result<std::unique_ptr<DeviceFile>> OpenVolume(const Volume& v, std::uint32_t access) {
    if (v.disk) return OpenPartition(*v.disk, v.partition, access);
    return OpenOwnDevice(v.device, access);
  }

  // The partitions of every drive that opens, in drive order, then the letters'
  // own devices.
  std::vector<Volume> Volumes() {
    std::vector<Volume> out;
    for (std::uint32_t i = 0; i < machine_.drives.size(); ++i) {
      const PhysicalDrive& d = machine_.drives[i];
      auto o = OpenNative(d.path, GENERIC_READ, &d);
      // A drive that can't be read is left out without ending the enumeration. `i` still counts
      // it, so the disk numbers of later drives don't shift.
      if (!o) continue;
      const PartitionTable table = internal::ReadPartitionTable(o->fd, o->facts.logical);
      ::close(o->fd);
      for (const TablePartition& p : table.partitions) {
        if (p.length == 0 || (table.style == 0 && internal::IsContainerType(p.mbr_type))) {
          continue;
        }
        // A GPT partition is named by its own GUID unless that is zero. Otherwise the name derives
        // from the drive's path and the partition's offset, not its number, so it survives
        // renumbering.
        const GuidBytes guid = table.style == 1 && p.unique_guid != GuidBytes{}
                                   ? p.unique_guid
                                   : DerivedGuid(d.path + "\n" + std::to_string(p.offset));
        out.push_back({"\\\\?\\Volume{" + FormatGuidLower(guid) + "}", i, p.number, {}});
      }
    }
    for (const DriveLetter& l : machine_.letters) {
      if (l.device.empty()) continue;
      out.push_back({"\\\\?\\Volume{" + FormatGuidLower(DerivedGuid(l.device)) + "}", std::nullopt,
                     0, l.device});
    }
    return out;
  }

  const MachineDescription& machine_;
};

// LocalDeviceIo(): the stand-in over the process's description, or its error.
class CurrentMachineDeviceIo final : public DeviceIo {
 public:
  Result<std::unique_ptr<DeviceFile>> CreateFile(const std::string& path, std::uint32_t access,
                                                 std::uint32_t share, std::uint32_t disposition,
                                                 std::uint32_t flags) override {
    KV_ASSIGN_OR_RETURN(DeviceIo * io, Get());
    return io->CreateFile(path, access, share, disposition, flags);
  }
  Result<FirstVolume> FindFirstVolume(std::size_t buffer_units) override {
    KV_ASSIGN_OR_RETURN(DeviceIo * io, Get());
    return io->FindFirstVolume(buffer_units);
  }

 private:
  // A failure to get the description returns before call_once and isn't remembered, so a later
  // call may succeed. Once io_ is made it stays bound to that first description, and concurrent
  // first calls make just one.
  Result<DeviceIo*> Get() {
    KV_ASSIGN_OR_RETURN(const MachineDescription* m, CurrentMachine());
    std::call_once(once_, [&] { io_ = NewMachineDeviceIo(*m); });
    return io_.get();
  }
  std::once_flag once_;
  std::unique_ptr<DeviceIo> io_;
};

}  // namespace

// The result refers to `machine` without copying it, so the caller must keep it alive and in
// place.
std::unique_ptr<DeviceIo> NewMachineDeviceIo(const MachineDescription& machine) {
  return std::make_unique<MachineDeviceIo>(machine);
}

DeviceIo& LocalDeviceIo() {
  // Created at first use and not destroyed, so it remains usable while other static objects are
  // torn down at exit.
  static CurrentMachineDeviceIo* io = new CurrentMachineDeviceIo;
  return *io;
}

}  // namespace kv::platform
