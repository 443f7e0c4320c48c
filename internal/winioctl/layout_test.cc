/*
 * Checks GetDriveLayout against a fake device with prepared control answers, covering both table
 * styles, truncated answers, failures and the source of the disk length. WithLayout prepares a
 * device with a layout and a length answer; Layout installs it as drive 0, opens it through the
 * package, decodes it and also checks the request that was sent. Tests that need a missing or
 * failing control fill in the device themselves and pass it to the same helper.
 */
#include <gtest/gtest.h>

#include "internal/platform/core/win32.h"
#include "internal/platform/disk/testing/fake_device_io.h"
#include "internal/winioctl/winioctl.h"

namespace kv::winioctl {
namespace {

using platform::testing::FakeDeviceIo;
namespace answers = platform::testing::answers;
using answers::LayoutEntry;

// The path OpenPhysicalDrive(0) asks for; the fake has to hold its device under this same name.
constexpr char kDrive[] = "\\\\.\\PhysicalDrive0";
constexpr char kEsp[] = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr char kBasicData[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr char kDiskGuid[] = "5E1C2B8A-0D3F-4A8B-9C1D-2E3F4A5B6C7D";

Result<DriveLayout> Layout(FakeDeviceIo::Device device) {
  FakeDeviceIo io;
  io.Add(kDrive) = std::move(device);
  auto file = OpenPhysicalDrive(0, io);
  EXPECT_TRUE(file.has_value());
  // The ASSERT macros of gtest need a void function, so after the EXPECT an explicit return guards
  // the dereference.
  if (!file) return file.error();
  auto layout = GetDriveLayout(**file);
  for (const auto& call : io.Controls()) {
    if (call.code == platform::IOCTL_DISK_GET_DRIVE_LAYOUT_EX) {
      // Room for the header and 128 entries: 48 + 128 * 144 = 18480.
      EXPECT_EQ(call.output_size, 18480u);
      EXPECT_TRUE(call.output_zeroed);
      EXPECT_TRUE(call.input.empty());
    }
  }
  return layout;
}

FakeDeviceIo::Device WithLayout(Bytes layout, std::int64_t length = 1 << 30) {
  FakeDeviceIo::Device d;
  d.controls[platform::IOCTL_DISK_GET_DRIVE_LAYOUT_EX].bytes = std::move(layout);
  d.controls[platform::IOCTL_DISK_GET_LENGTH_INFO].bytes = answers::Length(length);
  return d;
}

TEST(GetDriveLayout, Gpt) {
  // The zero-length entry between two used ones shows that decoding skips it and goes on; the
  // count of 3 passed below includes it.
  std::vector<LayoutEntry> entries = {
      {1, 1 << 20, 100 << 20, 1, 0, kEsp, u"EFI system partition"},
      {1, 0, 0, 0, 0, "", u""},  // unused entry
      {1, 101 << 20, 500 << 20, 2, 0, kBasicData, u"Basic data partition"},
  };
  auto layout = Layout(WithLayout(answers::DriveLayout(1, 3, kDiskGuid, entries)));
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  DriveLayout want;
  want.Style = "gpt";
  want.DiskGUID = kDiskGuid;
  want.Length = 1 << 30;
  want.Partitions = {
      {1, 1 << 20, 100 << 20, kEsp, "EFI system partition", 0},
      {2, 101 << 20, 500 << 20, kBasicData, "Basic data partition", 0},
  };
  EXPECT_EQ(*layout, want);
}

TEST(GetDriveLayout, Mbr) {
  // Windows reports four slots per table; empty slots have length 0.
  std::vector<LayoutEntry> entries = {
      {0, 1 << 20, 50 << 20, 1, 0x07},
      {0, 51 << 20, 200 << 20, 2, 0x05},
      {0, 0, 0, 0, 0},
      {0, 0, 0, 0, 0},
      {0, 52 << 20, 100 << 20, 5, 0x83},
  };
  Bytes b = answers::DriveLayout(0, 5, "", entries);
  // Offset 8 is where the GUID of a GPT header is read, so these bytes would show up in DiskGUID
  // if the style were ignored.
  PutLE32(b.data() + 8, 0xA1B2C3D4);  // the signature is not part of the record
  auto layout = Layout(WithLayout(b));
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  DriveLayout want;
  want.Style = "mbr";
  want.Length = 1 << 30;
  want.Partitions = {
      {1, 1 << 20, 50 << 20, "", "", 0x07},
      {2, 51 << 20, 200 << 20, "", "", 0x05},
      {5, 52 << 20, 100 << 20, "", "", 0x83},
  };
  EXPECT_EQ(*layout, want);
}

TEST(GetDriveLayout, HeaderAndEntryBounds) {
  auto entries = [](int n) {
    std::vector<LayoutEntry> v;
    for (int i = 0; i < n; ++i) {
      // Every length is 4096, so no entry is dropped as empty and the partition count depends on
      // the bounds alone.
      v.push_back({0, (i + 1) * 4096, 4096, static_cast<std::uint32_t>(i + 1), 0x83});
    }
    return v;
  };
  Bytes four = answers::DriveLayout(0, 4, "", entries(4));
  // 436 bytes in all; a third entry would need 480.
  Bytes two_of_four(four.begin(), four.begin() + 48 + 2 * 144 + 100);  // 2 whole entries
  // 623 bytes, where the fourth entry ends at 624.
  Bytes one_byte_short(four.begin(), four.begin() + 48 + 4 * 144 - 1);
  struct Case {
    const char* name;
    Bytes answer;
    std::size_t want_partitions;
    std::string want_style;
  };
  // Count 200 stops at the 128-entry limit, and count 0 reads nothing although two entries follow.
  // Styles 2 and 7 both give raw, the fallback for codes other than 0 and 1.
  const std::vector<Case> cases = {
      {"count 200, 130 entries present", answers::DriveLayout(0, 200, "", entries(130)), 128,
       "mbr"},
      {"count 4, bytes for 2", two_of_four, 2, "mbr"},
      {"last entry one byte short", one_byte_short, 3, "mbr"},
      {"count 0", answers::DriveLayout(0, 0, "", entries(2)), 0, "mbr"},
      {"header only", answers::DriveLayout(2, 0, "", {}), 0, "raw"},
      {"unknown style", answers::DriveLayout(7, 0, "", {}), 0, "raw"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto layout = Layout(WithLayout(c.answer));
    ASSERT_TRUE(layout.has_value()) << layout.error().message();
    EXPECT_EQ(layout->Style, c.want_style);
    EXPECT_EQ(layout->DiskGUID, "");
    EXPECT_EQ(layout->Partitions.size(), c.want_partitions);
  }
}

TEST(GetDriveLayout, EntryStyleDecidesTheFields) {
  // A GPT entry inside an MBR header still reads as GPT, and the other way round.
  std::vector<LayoutEntry> entries = {
      {1, 4096, 4096, 1, 0, kEsp, u"x"},
      {0, 8192, 4096, 2, 0x0C},
  };
  Bytes b = answers::DriveLayout(0, 2, "", entries);
  // Byte 224 is the type byte of the second entry: 48 for the header, 144 for the first entry, 32
  // into the second.
  b[48 + 144 + 32] = 0x0C;
  auto layout = Layout(WithLayout(b));
  ASSERT_TRUE(layout.has_value());
  ASSERT_EQ(layout->Partitions.size(), 2u);
  EXPECT_EQ(layout->Partitions[0].TypeGUID, kEsp);
  EXPECT_EQ(layout->Partitions[0].Name, "x");
  EXPECT_EQ(layout->Partitions[0].MBRType, 0u);
  EXPECT_EQ(layout->Partitions[1].TypeGUID, "");
  EXPECT_EQ(layout->Partitions[1].MBRType, 0x0Cu);
}

TEST(GetDriveLayout, Errors) {
  Bytes short47(47, 0);
  auto layout = Layout(WithLayout(short47));
  ASSERT_FALSE(layout.has_value());
  EXPECT_TRUE(Is(layout.error(), ErrDriveLayoutTooShort));
  EXPECT_EQ(layout.error().message(), "ドライブレイアウトが短すぎます");

  FakeDeviceIo::Device failing;
  failing.controls[platform::IOCTL_DISK_GET_DRIVE_LAYOUT_EX].error =
      platform::Win32Error(platform::ERROR_INSUFFICIENT_BUFFER);
  layout = Layout(failing);
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(platform::Win32CodeOf(layout.error()), platform::ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(layout.error().message(), "システム コールに渡されるデータ領域が小さすぎます。");

  // A device with no answers set up rejects the control, and that code must come through.
  layout = Layout(FakeDeviceIo::Device{});
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(platform::Win32CodeOf(layout.error()), platform::ERROR_INVALID_FUNCTION);
}

TEST(GetDriveLayout, LengthFallsBackToGeometry) {
  // A header without entries decodes successfully, leaving the length as the only thing that
  // varies.
  Bytes header = answers::DriveLayout(2, 0, "", {});
  struct Case {
    const char* name;
    std::optional<Bytes> length;
    std::optional<Bytes> geometry;
    std::uint64_t want;
  };
  // A 7-byte length answer cannot hold the 64-bit value, so the geometry's 7000 is used. A 31-byte
  // geometry ends one byte before its disk size is complete, and the length becomes 0 without an
  // error.
  const std::vector<Case> cases = {
      {"length", answers::Length(5000), answers::Geometry(512, 7000), 5000},
      {"short length answer", Bytes(7, 1), answers::Geometry(512, 7000), 7000},
      {"no length", std::nullopt, answers::Geometry(512, 7000), 7000},
      {"geometry without disk size", std::nullopt, Bytes(31, 0), 0},
      {"neither", std::nullopt, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceIo::Device d;
    d.controls[platform::IOCTL_DISK_GET_DRIVE_LAYOUT_EX].bytes = header;
    if (c.length) d.controls[platform::IOCTL_DISK_GET_LENGTH_INFO].bytes = *c.length;
    if (c.geometry) d.controls[platform::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX].bytes = *c.geometry;
    auto layout = Layout(d);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(layout->Length, c.want);
  }
}

}  // namespace
}  // namespace kv::winioctl
