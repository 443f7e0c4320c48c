/*
 * Runs the disk listing, drive opening, sector size query and volume-to-disk lookup against a fake
 * device layer. A test adds device paths with scripted answers or errors, calls the function, then
 * checks the result together with what the fake recorded: opens, controls, and handles or searches
 * still open. Paths that were not added fail to open, which is how absent drives are modelled.
 * Many rows break just one answer of a good drive, to show which field falls back and that the
 * others stay.
 */
#include <gtest/gtest.h>

#include "internal/platform/core/win32.h"
#include "internal/platform/disk/testing/fake_device_io.h"
#include "internal/winioctl/winioctl.h"
#include "internal/winioctl/winioctl_internal.h"

namespace kv::winioctl {
namespace {

using platform::testing::FakeDeviceIo;
namespace answers = platform::testing::answers;

std::string Drive(int n) { return "\\\\.\\PhysicalDrive" + std::to_string(n); }

// A drive that answers every control of a listing.
FakeDeviceIo::Device GoodDrive(std::uint32_t number, std::int64_t size) {
  FakeDeviceIo::Device d;
  d.controls[platform::IOCTL_DISK_GET_LENGTH_INFO].bytes = answers::Length(size);
  d.controls[platform::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX].bytes = answers::Geometry(512, size);
  d.controls[platform::IOCTL_STORAGE_GET_DEVICE_NUMBER].bytes = answers::DeviceNumber(number);
  // The blanks around the texts are part of the answer; the expected records hold them trimmed.
  d.properties[platform::StorageDeviceProperty].bytes =
      answers::DeviceDescriptor("ATA     ", " Samsung SSD 870 ", "S5Y1NX0 ", 11);
  return d;
}

// A volume whose single extent lies on `disk` at `offset`.
FakeDeviceIo::Device VolumeOn(std::uint32_t disk, std::int64_t offset) {
  FakeDeviceIo::Device d;
  d.controls[platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS].bytes =
      answers::DiskExtents(1, disk, offset, 1 << 20);
  return d;
}

std::vector<int> Numbers(const std::vector<PhysicalDisk>& disks) {
  std::vector<int> out;
  for (const PhysicalDisk& d : disks) out.push_back(d.Number);
  return out;
}

TEST(ListPhysicalDisks, FullRecord) {
  FakeDeviceIo io;
  io.Add(Drive(0)) = GoodDrive(0, 500107862016);
  auto disks = ListPhysicalDisks(io);
  ASSERT_TRUE(disks.has_value()) << disks.error().message();
  ASSERT_EQ(disks->size(), 1u);
  const PhysicalDisk want{0, 500107862016, 512, 11, "SATA", "ATA", "Samsung SSD 870", "S5Y1NX0"};
  EXPECT_EQ((*disks)[0], want);
  // Opens and closes must balance on every path, including those where a control or a second open
  // fails.
  EXPECT_EQ(io.OpenHandles(), 0);
  EXPECT_EQ(io.OpenSearches(), 0);

  for (const auto& call : io.Controls()) {
    SCOPED_TRACE(call.code);
    EXPECT_TRUE(call.output_zeroed);
    if (call.code == platform::IOCTL_STORAGE_QUERY_PROPERTY) {
      // Property and query type are both 0 here, so the 12-byte query is all zeros;
      // PhysicalSectorSize below shows a property number in the first byte.
      EXPECT_EQ(call.input, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      EXPECT_EQ(call.output_size, 2048u);
    }
  }
}

TEST(ListPhysicalDisks, GapsAndVolumeFallback) {
  struct Case {
    const char* name;
    std::vector<int> drives;                           // drive paths that exist
    std::vector<std::pair<char, int>> letters;         // letter -> disk of its volume
    std::vector<std::pair<std::string, int>> volumes;  // GUID path -> disk
    std::vector<int> want;
  };
  const std::string v1 = "\\\\?\\Volume{11111111-0000-0000-0000-000000000001}\\";
  const std::string v2 = "\\\\?\\Volume{11111111-0000-0000-0000-000000000002}\\";
  // Probing covers 0 to 63, so drive 64 is not found beside 63, and disk 70 is reached only
  // through a letter or volume. With drive 1 answering, the volume on disk 70 is not consulted. In
  // the last row disk 65 is named twice but listed once, and disk 66 has no drive path, so it is
  // tried and left out.
  const std::vector<Case> cases = {
      {"drives 0 and 2", {0, 2}, {}, {}, {0, 2}},
      {"drive 63 is the last probed", {63, 64}, {}, {}, {63}},
      {"no drive below 64, a volume on disk 70", {70}, {}, {{v1, 70}}, {70}},
      {"a letter on disk 70", {70}, {{'E', 70}}, {}, {70}},
      {"volumes are not asked when a drive answered", {1, 70}, {}, {{v1, 70}}, {1}},
      {"a volume on a disk already tried is not tried again", {5}, {}, {{v1, 5}}, {}},
      {"letter and volume on the same disk", {65}, {{'C', 65}}, {{v1, 65}, {v2, 66}}, {65}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceIo io;
    for (int n : c.drives) {
      // Drive 5 opens only once the listing probes it; the fake answers both times,
      // so make it fail as a drive that is gone.
      FakeDeviceIo::Device& d = io.Add(Drive(n)) = GoodDrive(n, 1 << 20);
      // Both errors must be set, because an open refused for reading is repeated with access 0 and
      // would succeed there.
      if (n == 5) {
        d.open_error = platform::Win32Error(platform::ERROR_FILE_NOT_FOUND);
        d.open_error_no_access = d.open_error;
      }
    }
    for (auto [letter, disk] : c.letters) {
      io.Add(std::string("\\\\.\\") + letter + ":") = VolumeOn(disk, 1 << 20);
    }
    for (const auto& [name, disk] : c.volumes) {
      // Enumerated volume names end in a backslash, but the device is opened without it, so it is
      // registered under the shortened path.
      io.Add(name.substr(0, name.size() - 1)) = VolumeOn(disk, 1 << 20);
      io.volumes.push_back(name);
    }
    auto disks = ListPhysicalDisks(io);
    if (c.want.empty()) {
      ASSERT_FALSE(disks.has_value());
      EXPECT_TRUE(Is(disks.error(), ErrNoPhysicalDisks));
      EXPECT_EQ(disks.error().message(), "物理ディスクが見つかりません");
      int drive5_opens = 0;
      for (const auto& o : io.Opens()) drive5_opens += o.path == Drive(5);
      // The volume names disk 5 again after its probe failed. A second attempt would make four
      // opens instead of two.
      EXPECT_EQ(drive5_opens, 2);  // once with GENERIC_READ, once with access 0
    } else {
      ASSERT_TRUE(disks.has_value()) << disks.error().message();
      EXPECT_EQ(Numbers(*disks), c.want);
    }
    EXPECT_EQ(io.OpenHandles(), 0);
    EXPECT_EQ(io.OpenSearches(), 0);
  }
}

TEST(ListPhysicalDisks, NothingAnswers) {
  FakeDeviceIo io;
  // It opens but has no scripted extents answer. The enumerated volume below is not registered at
  // all, so it fails one step earlier, at the open.
  io.Add("\\\\.\\C:");  // a volume that maps to no disk
  io.volumes = {"\\\\?\\Volume{22222222-0000-0000-0000-000000000001}\\"};
  auto disks = ListPhysicalDisks(io);
  ASSERT_FALSE(disks.has_value());
  EXPECT_EQ(disks.error().message(), "物理ディスクが見つかりません");
}

TEST(ListPhysicalDisks, DegradedAnswers) {
  using Device = FakeDeviceIo::Device;
  auto layout_ending_at_4mib = [] {
    // The second partition starts at 1 MiB and is 3 MiB long, so it ends at the 4194304 bytes
    // expected as the disk size.
    return answers::DriveLayout(0, 4, "",
                                {{0, 0, 1 << 20, 1, 0x07}, {0, 1 << 20, 3 << 20, 2, 0x83}});
  };
  struct Case {
    const char* name;
    std::function<void(Device&)> change;
    PhysicalDisk want;
  };
  // Number 9 in a row means the device number was answered, 3 that the index from the path was
  // used. Size 8 << 20 comes from the length control, or from the geometry in the row that has no
  // length. Even a drive that answers nothing is listed, with size 0 and sector size 512.
  const std::vector<Case> cases = {
      {"no answers at all", [](Device& d) { d = Device{}; }, {3, 0, 512, 0, "", "", "", ""}},
      {"length and geometry fail, layout gives the size",
       [&](Device& d) {
         d = Device{};
         d.controls[platform::IOCTL_DISK_GET_DRIVE_LAYOUT_EX].bytes = layout_ending_at_4mib();
       },
       {3, 4194304, 512, 0, "", "", "", ""}},
      {"length 0 from both, layout fails",
       [](Device& d) {
         d.controls[platform::IOCTL_DISK_GET_LENGTH_INFO].bytes = answers::Length(0);
         d.controls[platform::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX].bytes = answers::Geometry(512, 0);
         // With both sizes 0 the layout is the last source. Its failure must leave the size at 0
         // and not turn into an error of the listing.
         d.controls[platform::IOCTL_DISK_GET_DRIVE_LAYOUT_EX].error =
             platform::Win32Error(platform::ERROR_IO_DEVICE);
       },
       {9, 0, 512, 11, "SATA", "ATA", "Samsung SSD 870", "S5Y1NX0"}},
      {"geometry only",
       [](Device& d) { d.controls.erase(platform::IOCTL_DISK_GET_LENGTH_INFO); },
       {9, 8 << 20, 512, 11, "SATA", "ATA", "Samsung SSD 870", "S5Y1NX0"}},
      {"sector size 520 becomes 512",
       [](Device& d) {
         // The geometry's own size is 0 here, which does no harm: the length control answers
         // first.
         d.controls[platform::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX].bytes = answers::Geometry(520, 0);
       },
       {9, 8 << 20, 512, 11, "SATA", "ATA", "Samsung SSD 870", "S5Y1NX0"}},
      {"sector size 4096 stays",
       [](Device& d) {
         d.controls[platform::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX].bytes = answers::Geometry(4096, 0);
       },
       {9, 8 << 20, 4096, 11, "SATA", "ATA", "Samsung SSD 870", "S5Y1NX0"}},
      {"geometry of 23 bytes gives 512",
       [](Device& d) {
         Bytes g = answers::Geometry(4096, 0);
         // One byte short of the end of the sector size at 20 to 23, so the 4096 in it must not be
         // used.
         g.resize(23);
         d.controls[platform::IOCTL_DISK_GET_DRIVE_GEOMETRY_EX].bytes = g;
       },
       {9, 8 << 20, 512, 11, "SATA", "ATA", "Samsung SSD 870", "S5Y1NX0"}},
      {"device number of 7 bytes gives the index",
       [](Device& d) {
         Bytes n = answers::DeviceNumber(9);
         // The number takes bytes 4 to 7, so 7 bytes cut it and the index 3 is used; the next row
         // shows that 8 suffice.
         n.resize(7);
         d.controls[platform::IOCTL_STORAGE_GET_DEVICE_NUMBER].bytes = n;
       },
       {3, 8 << 20, 512, 11, "SATA", "ATA", "Samsung SSD 870", "S5Y1NX0"}},
      {"device number of 8 bytes is enough",
       [](Device& d) {
         Bytes n = answers::DeviceNumber(9);
         n.resize(8);
         d.controls[platform::IOCTL_STORAGE_GET_DEVICE_NUMBER].bytes = n;
       },
       {9, 8 << 20, 512, 11, "SATA", "ATA", "Samsung SSD 870", "S5Y1NX0"}},
      {"descriptor fails",
       [](Device& d) {
         d.properties[platform::StorageDeviceProperty].error =
             platform::Win32Error(platform::ERROR_NOT_SUPPORTED);
       },
       {9, 8 << 20, 512, 0, "", "", "", ""}},
      {"NVMe bus",
       [](Device& d) {
         d.properties[platform::StorageDeviceProperty].bytes =
             answers::DeviceDescriptor("", "KXG60ZNV", "", 17);
       },
       {9, 8 << 20, 512, 17, "NVMe", "", "KXG60ZNV", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceIo io;
    // Path number and answered number differ on purpose, 3 against 9, so the result shows which
    // was taken. The reference points at the device inside the fake, so the change below takes
    // effect there.
    Device& d = io.Add(Drive(3)) = GoodDrive(9, 8 << 20);
    c.change(d);
    auto disks = ListPhysicalDisks(io);
    ASSERT_TRUE(disks.has_value()) << disks.error().message();
    ASSERT_EQ(disks->size(), 1u);
    EXPECT_EQ((*disks)[0], c.want);
    EXPECT_EQ(io.OpenHandles(), 0);
  }
}

TEST(OpenPhysicalDrive, TwoSteps) {
  const auto denied = platform::Win32Error(platform::ERROR_ACCESS_DENIED);
  const auto gone = platform::Win32Error(platform::ERROR_FILE_NOT_FOUND);
  struct Case {
    const char* name;
    std::optional<Error> read_error, no_access_error;
    std::vector<std::uint32_t> want_access;
    std::uint32_t want_code;  // 0 when it opens
  };
  // The second open happens only after the first fails. When both fail, the expected code is that
  // of the second, so "not found" hides the earlier "access denied".
  const std::vector<Case> cases = {
      {"opens for reading", std::nullopt, std::nullopt, {platform::GENERIC_READ}, 0},
      {"opens without access rights", denied, std::nullopt, {platform::GENERIC_READ, 0}, 0},
      {"second error is reported",
       denied,
       gone,
       {platform::GENERIC_READ, 0},
       platform::ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceIo io;
    auto& d = io.Add(Drive(4));
    d.open_error = c.read_error;
    d.open_error_no_access = c.no_access_error;
    auto file = OpenPhysicalDrive(4, io);
    EXPECT_EQ(file.has_value(), c.want_code == 0);
    if (!file) {
      EXPECT_EQ(platform::Win32CodeOf(file.error()), c.want_code);
    }
    const auto opens = io.Opens();
    // A fatal check, since the loop indexes want_access by the number of opens.
    ASSERT_EQ(opens.size(), c.want_access.size());
    for (std::size_t i = 0; i < opens.size(); ++i) {
      EXPECT_EQ(opens[i].path, "\\\\.\\PhysicalDrive4");
      EXPECT_EQ(opens[i].access, c.want_access[i]);
      // 7 is 1 + 2 + 4: sharing for read, write and delete, so the open does not shut out other
      // users of the disk.
      EXPECT_EQ(opens[i].share, 7u);
      EXPECT_EQ(opens[i].disposition, platform::OPEN_EXISTING);
      EXPECT_EQ(opens[i].flags, 0u);
    }
  }
}

TEST(PhysicalSectorSize, Answers) {
  Bytes short24 = answers::Alignment(512, 4096);
  // 24 bytes still hold the value at 20 to 23, yet the answer must be refused because 28 are
  // required.
  short24.resize(24);
  struct Case {
    const char* name;
    FakeDeviceIo::Reply reply;
    bool opens;
    std::string want_error;
    std::uint32_t want = 0;
  };
  // 520 comes back unchanged, where a listing would replace it with 512.
  const std::vector<Case> cases = {
      {"4096", {answers::Alignment(512, 4096), std::nullopt}, true, "", 4096},
      {"as reported", {answers::Alignment(512, 520), std::nullopt}, true, "", 520},
      {"24 bytes", {short24, std::nullopt}, true, "short alignment descriptor"},
      {"control error",
       {{}, platform::Win32Error(platform::ERROR_NOT_SUPPORTED)},
       true,
       "要求はサポートされていません。"},
      {"open error", {}, false, "指定されたファイルが見つかりません。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceIo io;
    // With opens false no device is added, so the open itself fails and no control is recorded for
    // the loop below.
    if (c.opens) io.Add(Drive(1)).properties[platform::StorageAccessAlignmentProperty] = c.reply;
    auto size = PhysicalSectorSize(1, io);
    if (c.want_error.empty()) {
      ASSERT_TRUE(size.has_value()) << size.error().message();
      EXPECT_EQ(*size, c.want);
    } else {
      ASSERT_FALSE(size.has_value());
      EXPECT_EQ(size.error().message(), c.want_error);
    }
    EXPECT_EQ(io.OpenHandles(), 0);
    for (const auto& call : io.Controls()) {
      EXPECT_EQ(call.input, (Bytes{6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
      EXPECT_EQ(call.output_size, 32u);
    }
  }
  FakeDeviceIo io;
  io.Add(Drive(1)).properties[platform::StorageAccessAlignmentProperty].bytes = short24;
  auto size = PhysicalSectorSize(1, io);
  ASSERT_FALSE(size.has_value());
  // The table compares only the text; callers match the sentinel, so its identity is checked here
  // too.
  EXPECT_TRUE(Is(size.error(), ErrShortAlignmentDescriptor));
}

TEST(DriveLetterExtent, Table) {
  struct Case {
    const char* name;
    char letter;
    std::optional<FakeDeviceIo::Reply> extents;  // of \\.\C:
    VolumeExtent want;
  };
  const Bytes extents27 = answers::DiskExtents(1, 2, 0, 1);
  // Only a complete answer with one extent counts. A volume across several disks does not fit the
  // buffer for one, and its ERROR_MORE_DATA is treated like any failure: nothing found.
  const std::vector<Case> cases = {
      {"upper case",
       'C',
       FakeDeviceIo::Reply{answers::DiskExtents(1, 2, 1 << 20, 1 << 30), {}},
       {2, 1 << 20, true}},
      {"lower case",
       'c',
       FakeDeviceIo::Reply{answers::DiskExtents(1, 2, 1 << 20, 1 << 30), {}},
       {2, 1 << 20, true}},
      {"a digit", '1', FakeDeviceIo::Reply{answers::DiskExtents(1, 2, 0, 1), {}}, {}},
      {"two disks: the one-extent buffer is too small",
       'C',
       FakeDeviceIo::Reply{{}, platform::Win32Error(platform::ERROR_MORE_DATA)},
       {}},
      {"zero extents", 'C', FakeDeviceIo::Reply{answers::DiskExtents(0, 2, 0, 1), {}}, {}},
      {"27 bytes",
       'C',
       FakeDeviceIo::Reply{Bytes(extents27.begin(), extents27.begin() + 27), {}},
       {}},
      {"does not open", 'D', std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDeviceIo io;
    if (c.extents)
      io.Add("\\\\.\\C:").controls[platform::IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS] = *c.extents;
    EXPECT_EQ(DriveLetterExtent(c.letter, io), c.want);
    // -1 is the answer for nothing found, because 0 is a valid disk number.
    EXPECT_EQ(VolumeDiskNumber(c.letter, io), c.want.Found ? c.want.Disk : -1);
    EXPECT_EQ(io.OpenHandles(), 0);
    if (c.letter == '1') {
      // A character that is no letter is turned away before any device path is opened.
      EXPECT_TRUE(io.Opens().empty());
    }
  }
}

TEST(DiskNumbersFromVolumes, LettersThenEnumeration) {
  FakeDeviceIo io;
  io.Add("\\\\.\\C:") = VolumeOn(0, 1 << 20);
  io.Add("\\\\.\\Z:") = VolumeOn(4, 1 << 20);
  const std::string a = "\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000001}";
  const std::string b = "\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000002}";
  const std::string c = "\\\\?\\Volume{aaaaaaaa-0000-0000-0000-000000000003}";
  io.Add(a) = VolumeOn(7, 0);
  io.Add(b) = VolumeOn(0, 0);
  io.Add(c) = VolumeOn(9, 0);
  // The name past the 260-unit buffer ends the enumeration before c.
  io.volumes = {a + "\\", b + "\\\\", "\\\\?\\Volume{" + std::string(300, 'x') + "}\\", c + "\\"};
  // Letters come first, C: with 0 and Z: with 4, then the enumeration adds 7. The second volume
  // names disk 0 again and adds nothing. Disk 9 is absent because the overlong name stops the
  // enumeration before its volume.
  EXPECT_EQ(internal::DiskNumbersFromVolumes(io), (std::vector<int>{0, 4, 7}));
  // The search handle must be closed although the enumeration ended early.
  EXPECT_EQ(io.OpenSearches(), 0);
  EXPECT_EQ(io.OpenHandles(), 0);

  io.find_first_error = platform::Win32Error(platform::ERROR_NO_MORE_FILES);
  // When the enumeration cannot even start, the numbers found through letters are still returned.
  EXPECT_EQ(internal::DiskNumbersFromVolumes(io), (std::vector<int>{0, 4}));
}

}  // namespace
}  // namespace kv::winioctl
