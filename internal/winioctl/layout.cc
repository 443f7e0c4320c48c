/*
 * Decodes the drive layout control's answer into a DriveLayout, reading a header and up to 128
 * fixed-size entries at set offsets. The disk length comes from a separate query on the same
 * drive. A failed control or short header is an error; a truncated entry list only yields fewer
 * partitions.
 */
#include <cstdio>

#include "internal/base/unicode.h"
#include "internal/winioctl/winioctl.h"
#include "internal/winioctl/winioctl_internal.h"

namespace kv::winioctl {
namespace internal {

// Needs 16 bytes; the first three groups are little-endian, so 28 73 2A C1 prints as C12A7328.
std::string FormatGUID(ByteView g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                GetLE32(g.data()), GetLE16(g.data() + 4), GetLE16(g.data() + 6), g[8], g[9], g[10],
                g[11], g[12], g[13], g[14], g[15]);
  return buf;
}

std::string ReadUTF16Pad(ByteView field) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < field.size(); i += 2) {
    const char16_t u = GetLE16(field.data() + i);
    if (u == 0) break;
    units.push_back(u);
  }
  return FromUtf16(units);
}

}  // namespace internal

namespace {

constexpr std::size_t kHeaderSize = 48;
constexpr std::size_t kEntrySize = 144;
constexpr std::size_t kMaxEntries = 128;

}  // namespace

Result<DriveLayout> GetDriveLayout(platform::DeviceFile& drive) {
  KV_ASSIGN_OR_RETURN(Bytes answer,
                      internal::DeviceIo(drive, platform::IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {},
                                         kHeaderSize + kMaxEntries * kEntrySize));
  if (answer.size() < kHeaderSize) return ErrDriveLayoutTooShort;
  const ByteView b = answer;
  DriveLayout layout;
  const std::uint32_t style = GetLE32(b.data());
  layout.Style = style == 0 ? "mbr" : style == 1 ? "gpt" : "raw";
  const std::uint32_t count = GetLE32(b.data() + 4);
  if (style == 1) layout.DiskGUID = internal::FormatGUID(b.subspan(8, 16));
  layout.Length = internal::DiskLength(drive);
  for (std::size_t i = 0; i < std::min<std::size_t>(count, kMaxEntries); ++i) {
    // The count may exceed the bytes returned; two entries need 48 + 288 = 336 bytes.
    if (kHeaderSize + kEntrySize * (i + 1) > b.size()) break;
    const ByteView e = b.subspan(kHeaderSize + kEntrySize * i, kEntrySize);
    const std::uint64_t length = GetLE64(e.data() + 16);
    // Unused slots can sit between used ones, so skip rather than stop.
    if (length == 0) continue;
    LayoutPartition p;
    p.Number = static_cast<int>(GetLE32(e.data() + 24));
    p.Offset = GetLE64(e.data() + 8);
    p.Size = length;
    // Byte 32 starts the type GUID in a GPT entry but is the type itself in an MBR one.
    if (GetLE32(e.data()) == 1) {
      p.TypeGUID = internal::FormatGUID(e.subspan(32, 16));
      p.Name = internal::ReadUTF16Pad(e.subspan(72, 72));
    } else {
      p.MBRType = e[32];
    }
    layout.Partitions.push_back(std::move(p));
  }
  return layout;
}

}  // namespace kv::winioctl
