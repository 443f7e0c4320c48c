/*
 * Checks the decoders that turn raw device answers into text and records, without opening a
 * device. The inputs are byte buffers built by hand or by the answers helpers, many of them cut
 * short or malformed, because the decoders must yield empty or repaired values instead of failing.
 */
#include <gtest/gtest.h>

#include "internal/base/bytes.h"
#include "internal/platform/disk/testing/fake_device_io.h"
#include "internal/winioctl/winioctl.h"
#include "internal/winioctl/winioctl_internal.h"

namespace kv::winioctl {
namespace {

namespace answers = platform::testing::answers;
using internal::ParseStorageDescriptor;
using internal::ReadDescString;
using internal::StorageIdentity;

TEST(ReadDescString, Table) {
  // 40-byte header area, then strings.
  auto desc = [](std::string tail) {
    // Were offset 0 read as a position, the 0xAA bytes would be dropped as invalid UTF-8 and "ATA"
    // would come out, so the first row shows that 0 means no string.
    Bytes b(40, 0xAA);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes desc;
    std::uint32_t offset;
    std::string want;
  };
  // Offset 43 is the header's 40 bytes plus the 3 of "ATA", the first position outside. In the row
  // trimmed twice, dropping 0xFF uncovers a blank that the first trim could not reach.
  const std::vector<Case> cases = {
      {"offset 0", desc(std::string("ATA\0", 4)), 0, ""},
      {"padded vendor", desc(std::string("  ATA     \0XYZ", 14)), 40, "ATA"},
      {"offset at the end", desc("ATA"), 43, ""},
      {"offset past the end", desc("ATA"), 500, ""},
      {"no terminating zero", desc("Samsung SSD "), 40, "Samsung SSD"},
      {"invalid bytes dropped, trimmed again", desc(std::string(" \xff X\xfe\0", 6)), 40, "X"},
      {"valid UTF-8 kept", desc(std::string("\xe6\x97\xa5\xe6\x9c\xac\0", 7)), 40,
       "\xe6\x97\xa5\xe6\x9c\xac"},
      {"empty string", desc(std::string("\0", 1)), 40, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadDescString(c.desc, c.offset), c.want);
  }
}

TEST(ParseStorageDescriptor, Table) {
  Bytes full = answers::DeviceDescriptor("  ATA     ", "WDC WD10", " WD-123 ", 11);
  Bytes no_serial = answers::DeviceDescriptor("ATA", "Disk", "", 17);
  // The serial lies past the bytes returned.
  Bytes cut = answers::DeviceDescriptor("ATA", "Disk", "SERIAL", 3);
  // Seven bytes are "SERIAL" and its terminating zero, so the serial's offset now equals the size.
  cut.resize(cut.size() - 7);
  // One byte below the 32 required. The bus byte at 28 is present, yet the whole record stays
  // empty.
  Bytes short31(full.begin(), full.begin() + 31);
  // The bus byte is the low byte of BusType.
  Bytes wide_bus = answers::DeviceDescriptor("", "", "", 0);
  // Little-endian puts 7 at byte 28 and 1 at byte 29; the second must not reach the bus value.
  PutLE32(wide_bus.data() + 28, 0x0107);

  struct Case {
    const char* name;
    Bytes desc;
    StorageIdentity want;
  };
  const std::vector<Case> cases = {
      {"full", full, {11, "ATA", "WDC WD10", "WD-123"}},
      {"serial offset 0", no_serial, {17, "ATA", "Disk", ""}},
      {"serial past the bytes returned", cut, {3, "ATA", "Disk", ""}},
      {"31 bytes", short31, {0, "", "", ""}},
      {"low byte of the bus", wide_bus, {7, "", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseStorageDescriptor(c.desc), c.want);
  }
}

TEST(StorageBusName, Table) {
  // Codes without a name of their own keep their number, as 18 gives "Bus18"; 0 alone gives no
  // name.
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, ""},       {1, "SCSI"},  {2, "Bus2"},   {3, "ATA"},      {7, "USB"},
      {8, "RAID"},   {10, "SAS"},  {11, "SATA"},  {14, "SCSI"},    {15, "SCSI"},
      {16, "Bus16"}, {17, "NVMe"}, {18, "Bus18"}, {255, "Bus255"},
  };
  for (const auto& [code, name] : cases) {
    SCOPED_TRACE(code);
    EXPECT_EQ(StorageBusName(code), name);
  }
}

TEST(FormatGUID, StoredOrder) {
  // The first three fields are stored little-endian, so 28 73 2A C1 prints as C12A7328; the last
  // eight bytes print in stored order.
  const Bytes esp = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                     0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  EXPECT_EQ(internal::FormatGUID(esp), "C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  EXPECT_EQ(internal::FormatGUID(Bytes(16, 0)), "00000000-0000-0000-0000-000000000000");
}

TEST(ReadUTF16Pad, Table) {
  auto field = [](std::u16string units) {
    Bytes b(72, 0);
    for (std::size_t i = 0; i < units.size() && i < 36; ++i) PutLE16(b.data() + 2 * i, units[i]);
    return b;
  };
  const std::u16string full36(36, u'x');
  struct Case {
    const char* name;
    Bytes field;
    std::string want;
  };
  // A full field has no zero, so reading must stop after 36 units (72 bytes). Unpaired surrogates
  // become U+FFFD, the bytes EF BF BD. The expected literal is split before "b" because a hex
  // escape would otherwise take that letter as another digit.
  const std::vector<Case> cases = {
      {"ends at the first zero", field(u"Basic data partition"), "Basic data partition"},
      {"36 units, no zero", field(full36), std::string(36, 'x')},
      {"unpaired high surrogate", field(std::u16string{u'a', char16_t(0xD800), u'b'}),
       "a\xef\xbf\xbd"
       "b"},
      {"unpaired low surrogate", field(std::u16string{char16_t(0xDC01)}), "\xef\xbf\xbd"},
      {"surrogate pair", field(std::u16string{char16_t(0xD83D), char16_t(0xDE00)}),
       "\xf0\x9f\x98\x80"},
      {"Japanese", field(u"回復"), "\xe5\x9b\x9e\xe5\xbe\xa9"},
      {"zero in the middle", field(std::u16string{u'a', 0, u'b'}), "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::ReadUTF16Pad(c.field), c.want);
  }
}

}  // namespace
}  // namespace kv::winioctl
