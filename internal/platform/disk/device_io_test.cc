#include "internal/platform/disk/device_io.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/testing/disk_image.h"
#include "internal/platform/proc/testing/run_tool.h"

namespace kv::platform {
namespace {

using kv::testing::TempDir;

constexpr std::uint64_t kMiB = 1 << 20;

// The file must already exist. Opening for both input and output keeps its contents, where output
// alone would truncate the image.
void WriteAt(const std::string& path, std::uint64_t offset, const std::string& bytes) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Two drives (an 8 MiB GPT image and an 8 MiB MBR image), C: on the GPT disk's
// second partition, D: on an image of its own and E: on the first logical partition
// of the MBR disk.
class DeviceIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The partitioned images need sfdisk, so without it the tests are skipped rather than failed.
    if (testing::FindTool("sfdisk").empty()) {
      GTEST_SKIP() << "sfdisk is not installed";
    }
    gpt_ = dir_.Join("gpt.img");
    mbr_ = dir_.Join("mbr.img");
    own_ = dir_.Join("d.img");
    ASSERT_TRUE(testing::MakeGptImage(gpt_).has_value());
    ASSERT_TRUE(testing::MakeMbrImage(mbr_).has_value());
    ASSERT_TRUE(testing::MakeSparseFile(own_, 3 * kMiB).has_value());
    // Sector 4096, byte 2,097,152, is where the second GPT partition begins, so this text is what
    // C: must return at offset 0.
    WriteAt(gpt_, 4096 * 512, "volume C");
    WriteAt(own_, 0, "volume D");
    // The second drive has no identity, which exercises the fallbacks. Letters appear with and
    // without a colon. E:'s partition 2 is the first logical one because the extended container
    // gets no number, and F: has a root folder but no device.
    const std::string json = R"({"drives": [
        {"path": ")" + gpt_ + R"(", "vendor": "Kelvora", "product": "Test GPT",
         "serial": "GPT-0001", "bus": "sata"},
        {"path": ")" + mbr_ + R"("}],
      "letters": [
        {"letter": "C:", "root": ")" +
                             dir_.Join("c") + R"(", "disk": 0, "partition": 2},
        {"letter": "D", "root": ")" +
                             dir_.Join("d") + R"(", "device": ")" + own_ + R"("},
        {"letter": "E", "root": ")" +
                             dir_.Join("e") + R"(", "disk": 1, "partition": 2},
        {"letter": "F", "root": ")" +
                             dir_.Join("f") + R"("}]})";
    const std::string path = dir_.Join("machine.json");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // it is loaded.
    std::ofstream(path) << json;
    auto machine = LoadMachineDescription(path);
    ASSERT_TRUE(machine.has_value()) << machine.error().message();
    // Moved into the member first, because the DeviceIo made next keeps a reference to the
    // description it is given.
    machine_ = std::move(*machine);
    io_ = NewMachineDeviceIo(machine_);
  }

  // Records a failure and returns null when the open fails, so callers check the pointer before
  // using it.
  std::unique_ptr<DeviceFile> Open(const std::string& path, std::uint32_t access = GENERIC_READ) {
    auto f = io_->CreateFile(path, access, 7, OPEN_EXISTING, 0);
    EXPECT_TRUE(f.has_value()) << path << ": " << f.error().message();
    return f ? std::move(*f) : nullptr;
  }

  // Runs a control with an output buffer of out_size bytes and cuts the result to the count
  // reported, so the size of the returned bytes is itself testable.
  Result<Bytes> Control(DeviceFile& f, std::uint32_t code, Bytes in, std::size_t out_size) {
    Bytes out(out_size, 0);
    KV_ASSIGN_OR_RETURN(std::uint32_t n, f.Control(code, in, out));
    out.resize(n);
    return out;
  }

  // The property goes at offset 0 and the query type at offset 4; the four bytes after them stay
  // zero.
  static Bytes Query(std::uint32_t property, std::uint32_t type = PropertyStandardQuery) {
    Bytes q(12, 0);
    PutLE32(q.data(), property);
    PutLE32(q.data() + 4, type);
    return q;
  }

  TempDir dir_;
  std::string gpt_, mbr_, own_;
  // Declared before io_ so that it is destroyed after it, as io_ refers to it.
  MachineDescription machine_;
  std::unique_ptr<DeviceIo> io_;
};

TEST_F(DeviceIoTest, OpenPaths) {
  struct Case {
    std::string path;
    std::uint32_t access;
    std::uint32_t disposition;
    std::uint32_t want;  // 0 when it opens
  };
  const std::vector<Case> cases = {
      {"\\\\.\\PhysicalDrive0", GENERIC_READ, OPEN_EXISTING, 0},
      {"\\\\.\\physicaldrive1", 0, OPEN_EXISTING, 0},
      {"\\\\.\\PhysicalDrive2", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"\\\\.\\PhysicalDrive01", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"\\\\.\\PhysicalDrive-1", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"\\\\.\\PhysicalDrive", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"\\\\.\\PhysicalDrive0", 0x40000000, OPEN_EXISTING, ERROR_ACCESS_DENIED},
      {"\\\\.\\PhysicalDrive0", GENERIC_READ, 1, ERROR_INVALID_PARAMETER},
      {"\\\\.\\C:", GENERIC_READ, OPEN_EXISTING, 0},
      {"\\\\?\\c:", GENERIC_READ, OPEN_EXISTING, 0},
      {"\\\\.\\D:", GENERIC_READ, OPEN_EXISTING, 0},
      {"\\\\.\\F:", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"\\\\.\\G:", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
      {"C:\\", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto f = io_->CreateFile(c.path, c.access, 7, c.disposition, 0);
    if (c.want == 0) {
      EXPECT_TRUE(f.has_value()) << f.error().message();
    } else {
      // Must stop the test on an unexpected success, since the next line reads the error.
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(Win32CodeOf(f.error()), c.want);
    }
  }
}

TEST_F(DeviceIoTest, ShadowCopyDevices) {
  // The fixture's description has no shadow folder, so it is set here and the DeviceIo is made
  // again over the changed description.
  machine_.shadow_folder = dir_.path();
  io_ = NewMachineDeviceIo(machine_);
  const std::string copy = dir_.Join("HarddiskVolumeShadowCopy3");
  ASSERT_TRUE(testing::MakeSparseFile(copy, kMiB).has_value());
  // Placed away from offset 0 to show that the read honours its offset within the copy.
  WriteAt(copy, 512, "snapshot");
  auto f = Open("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy3");
  ASSERT_NE(f, nullptr);
  Bytes got(8);
  auto n = f->ReadAt(got, 512);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(AsString(got), "snapshot");
  // No file exists for copy 4, so the path is well formed but leads nowhere.
  auto missing = io_->CreateFile("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy4",
                                 GENERIC_READ, 7, OPEN_EXISTING, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(Win32CodeOf(missing.error()), ERROR_FILE_NOT_FOUND);
}

TEST_F(DeviceIoTest, DriveAnswers) {
  auto drive = Open("\\\\.\\PhysicalDrive0");
  ASSERT_TRUE(drive);
  auto length = Control(*drive, IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
  ASSERT_TRUE(length.has_value());
  EXPECT_EQ(GetLE64(length->data()), 8 * kMiB);

  // The full geometry answer is 80 bytes. A 40-byte buffer gets exactly its first 40, which still
  // include the partition style at offset 36.
  auto geometry = Control(*drive, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, 40);
  ASSERT_TRUE(geometry.has_value());
  ASSERT_EQ(geometry->size(), 40u);
  EXPECT_EQ(GetLE32(geometry->data() + 20), 512u);
  EXPECT_EQ(GetLE64(geometry->data() + 24), 8 * kMiB);
  EXPECT_EQ(GetLE32(geometry->data() + 36), 1u);  // GPT partition info

  auto number = Control(*drive, IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, 12);
  ASSERT_TRUE(number.has_value());
  // Device type 7, then disk 0 and partition 0, as four-byte little-endian numbers; partition 0
  // means the whole drive.
  EXPECT_EQ(*number, (Bytes{7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  auto desc = Control(*drive, IOCTL_STORAGE_QUERY_PROPERTY, Query(StorageDeviceProperty), 2048);
  ASSERT_TRUE(desc.has_value());
  ASSERT_GE(desc->size(), 40u);
  // The size field covers the header and the strings, here 40 + 8 + 9 + 9 = 66 bytes, and must
  // equal the count returned for a large enough buffer.
  EXPECT_EQ(GetLE32(desc->data() + 4), desc->size());
  // The field at 12 holds an offset from the start of the answer, and the string there ends with a
  // zero byte. Product and serial work the same way through 16 and 24.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(desc->data() + GetLE32(desc->data() + 12))),
            "Kelvora");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(desc->data() + GetLE32(desc->data() + 16))),
            "Test GPT");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(desc->data() + GetLE32(desc->data() + 24))),
            "GPT-0001");
  EXPECT_EQ(GetLE32(desc->data() + 28), 11u);  // SATA

  auto alignment =
      Control(*drive, IOCTL_STORAGE_QUERY_PROPERTY, Query(StorageAccessAlignmentProperty), 32);
  ASSERT_TRUE(alignment.has_value());
  // The count is the size of the answer, not that of the 32-byte buffer.
  ASSERT_EQ(alignment->size(), 28u);
  EXPECT_EQ(GetLE32(alignment->data() + 16), 512u);
  EXPECT_EQ(GetLE32(alignment->data() + 20), 512u);

  auto exists = Control(*drive, IOCTL_STORAGE_QUERY_PROPERTY,
                        Query(StorageDeviceProperty, PropertyExistsQuery), 2048);
  // An exists query succeeds without data; success alone is the answer.
  ASSERT_TRUE(exists.has_value());
  EXPECT_TRUE(exists->empty());

  struct Failure {
    const char* name;
    std::uint32_t code;
    Bytes in;
    std::size_t out;
    std::uint32_t want;
  };
  // The small buffers sit below what is needed: 7 of 8 bytes for the length, and 48 of 336 for a
  // layout with two entries. The 4-byte query lacks its type field.
  const std::vector<Failure> failures = {
      {"unused control", 0x00070000, {}, 64, ERROR_INVALID_FUNCTION},
      {"extents of a drive", IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 32, ERROR_INVALID_FUNCTION},
      {"unused property", IOCTL_STORAGE_QUERY_PROPERTY, Query(1), 64, ERROR_INVALID_FUNCTION},
      {"query too short", IOCTL_STORAGE_QUERY_PROPERTY, Bytes(4, 0), 64, ERROR_INVALID_PARAMETER},
      {"length buffer too small", IOCTL_DISK_GET_LENGTH_INFO, {}, 7, ERROR_INSUFFICIENT_BUFFER},
      {"layout buffer too small",
       IOCTL_DISK_GET_DRIVE_LAYOUT_EX,
       {},
       48,
       ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.name);
    auto r = Control(*drive, f.code, f.in, f.out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Win32CodeOf(r.error()), f.want);
  }

  // The image file without a bus name is a file-backed virtual disk.
  auto mbr = Open("\\\\.\\PhysicalDrive1");
  ASSERT_TRUE(mbr);
  desc = Control(*mbr, IOCTL_STORAGE_QUERY_PROPERTY, Query(StorageDeviceProperty), 2048);
  ASSERT_TRUE(desc.has_value());
  // An image has no sysfs entry to fill in a vendor, so the offset stays 0.
  EXPECT_EQ(GetLE32(desc->data() + 12), 0u);
  EXPECT_EQ(GetLE32(desc->data() + 28), 15u);
}

TEST_F(DeviceIoTest, GptLayout) {
  auto drive = Open("\\\\.\\PhysicalDrive0");
  ASSERT_TRUE(drive);
  // Room for 128 entries, far more than needed, so the reported size comes from the table and not
  // from the buffer.
  auto layout = Control(*drive, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 48 + 128 * 144);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  // GPT layouts list the partitions in use without padding, so two partitions give 48 + 288 = 336
  // bytes.
  ASSERT_EQ(layout->size(), 48u + 2 * 144);
  const std::uint8_t* b = layout->data();
  EXPECT_EQ(GetLE32(b), 1u);
  EXPECT_EQ(GetLE32(b + 4), 2u);
  // Disk GUID 5E1C2B8A-0D3F-4A8B-9C1D-2E3F4A5B6C7D in Windows layout.
  EXPECT_EQ(Bytes(b + 8, b + 24), (Bytes{0x8A, 0x2B, 0x1C, 0x5E, 0x3F, 0x0D, 0x8B, 0x4A, 0x9C, 0x1D,
                                         0x2E, 0x3F, 0x4A, 0x5B, 0x6C, 0x7D}));
  EXPECT_EQ(GetLE64(b + 24), 34u * 512);  // first usable sector
  // The table's capacity, as opposed to the count of 2 above.
  EXPECT_EQ(GetLE32(b + 40), 128u);
  const std::uint8_t* e = b + 48;
  EXPECT_EQ(GetLE32(e), 1u);
  // Start and length are in bytes: sector 2048 is 1,048,576.
  EXPECT_EQ(GetLE64(e + 8), 2048u * 512);
  EXPECT_EQ(GetLE64(e + 16), 2048u * 512);
  EXPECT_EQ(GetLE32(e + 24), 1u);
  // EFI system partition type C12A7328-F81F-11D2-BA4B-00A0C93EC93B.
  EXPECT_EQ(Bytes(e + 32, e + 48), (Bytes{0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11, 0xBA,
                                          0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B}));
  // The name is UTF-16 little-endian, so the letter is followed by a zero byte.
  EXPECT_EQ(e[72], 'E');
  EXPECT_EQ(e[73], 0);
  // Moves to the second entry, which holds the partition behind C:.
  e += 144;
  EXPECT_EQ(GetLE64(e + 8), 4096u * 512);
  EXPECT_EQ(GetLE64(e + 16), 6144u * 512);
  EXPECT_EQ(GetLE32(e + 24), 2u);
}

TEST_F(DeviceIoTest, MbrLayout) {
  auto drive = Open("\\\\.\\PhysicalDrive1");
  ASSERT_TRUE(drive);
  auto layout = Control(*drive, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, 48 + 128 * 144);
  ASSERT_TRUE(layout.has_value()) << layout.error().message();
  const std::uint8_t* b = layout->data();
  EXPECT_EQ(GetLE32(b), 0u);
  // The padding would hide a wrong number of partitions, so the rows below check the entries one
  // by one.
  ASSERT_EQ(GetLE32(b + 4), 8u);  // four primary slots, two logical, padded to eight
  ASSERT_EQ(layout->size(), 48u + 8 * 144);
  EXPECT_EQ(GetLE32(b + 8), testing::kMbrSignature);
  struct Want {
    std::uint64_t start, sectors;
    std::uint32_t number;
    std::uint8_t type;
    bool boot;
  };
  // The first four rows are the primary slots: a bootable partition, the extended container with
  // number 0, and two empty ones. The two logical partitions follow with numbers 2 and 3, then two
  // entries of padding.
  const std::vector<Want> want = {{2048, 2048, 1, 0x07, true},  {4096, 10240, 0, 0x05, false},
                                  {0, 0, 0, 0, false},          {0, 0, 0, 0, false},
                                  {6144, 2048, 2, 0x83, false}, {10240, 2048, 3, 0x82, false},
                                  {0, 0, 0, 0, false},          {0, 0, 0, 0, false}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const std::uint8_t* e = b + 48 + 144 * i;
    // Empty entries carry the style too, though 0 is also the MBR style and so can't be told from
    // an unwritten field here.
    EXPECT_EQ(GetLE32(e), 0u);
    EXPECT_EQ(GetLE64(e + 8), want[i].start * 512);
    EXPECT_EQ(GetLE64(e + 16), want[i].sectors * 512);
    EXPECT_EQ(GetLE32(e + 24), want[i].number);
    EXPECT_EQ(e[32], want[i].type);
    EXPECT_EQ(e[33], want[i].boot ? 1 : 0);
  }
}

// Windows numbers the MBR partitions in use from 1: primary slots in table order,
// then the logical ones; empty slots and extended containers get no number.
TEST(MbrNumbering, PartitionsInUseInTableOrder) {
  if (testing::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is not installed";
  TempDir dir;
  const std::string disk = dir.Join("disk.img");
  ASSERT_TRUE(testing::MakeSparseFile(disk, 16 * kMiB).has_value());
  // Slot 1 empty, 2 NTFS, 3 an extended container with two logical partitions,
  // 4 FAT32 after the container on the disk.
  auto made =
      testing::RunTool({testing::FindTool("sfdisk"), "-q", "--no-reread", "--no-tell-kernel", disk},
                       "label: dos\nunit: sectors\n"
                       "disk.img2 : start=2048, size=2048, type=7\n"
                       "disk.img3 : start=4096, size=10240, type=f\n"
                       "disk.img5 : start=6144, size=2048, type=83\n"
                       "disk.img6 : start=10240, size=2048, type=82\n"
                       "disk.img4 : start=16384, size=4096, type=c\n");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  // Sector 10240 is the start of the second logical partition, so reading this text through G:
  // shows which partition its number chose.
  WriteAt(disk, 10240 * 512, "logical two");
  const std::string path = dir.Join("machine.json");
  std::ofstream(path) << R"({"drives": [{"path": ")" + disk + R"("}], "letters": [
      {"letter": "G", "root": ")" +
                             dir.Join("g") + R"(", "disk": 0, "partition": 4}]})";
  auto machine = LoadMachineDescription(path);
  ASSERT_TRUE(machine.has_value()) << machine.error().message();
  auto io = NewMachineDeviceIo(*machine);

  auto drive = io->CreateFile("\\\\.\\PhysicalDrive0", GENERIC_READ, 7, OPEN_EXISTING, 0);
  ASSERT_TRUE(drive.has_value()) << drive.error().message();
  Bytes layout(48 + 128 * 144, 0);
  auto n = (*drive)->Control(IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {}, layout);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // Four primary slots and two logical partitions make six entries, padded to eight.
  ASSERT_EQ(GetLE32(layout.data() + 4), 8u);
  struct Want {
    std::uint64_t start;
    std::uint32_t number;
    std::uint8_t type;
  };
  // The partition at sector 16384 gets number 2 although it lies last on the disk, because its
  // primary slot counts before the logical partitions, which get 3 and 4. Ordering by offset would
  // fail here.
  const std::vector<Want> want = {{0, 0, 0},        {2048, 1, 0x07}, {4096, 0, 0x0F},
                                  {16384, 2, 0x0C}, {6144, 3, 0x83}, {10240, 4, 0x82},
                                  {0, 0, 0},        {0, 0, 0}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const std::uint8_t* e = layout.data() + 48 + 144 * i;
    EXPECT_EQ(GetLE64(e + 8), want[i].start * 512);
    EXPECT_EQ(GetLE32(e + 24), want[i].number);
    EXPECT_EQ(e[32], want[i].type);
  }

  // The letter's partition number is Windows' number: 4 is the second logical one.
  auto volume = io->CreateFile("\\\\.\\G:", GENERIC_READ, 7, OPEN_EXISTING, 0);
  ASSERT_TRUE(volume.has_value()) << volume.error().message();
  Bytes extents(32, 0);
  ASSERT_TRUE((*volume)->Control(IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, extents).has_value());
  // The extent starts at the partition's own sector on the drive, not relative to the container.
  EXPECT_EQ(GetLE64(extents.data() + 16), 10240u * 512);
  Bytes first(11, 0);
  ASSERT_TRUE((*volume)->ReadAt(first, 0).has_value());
  EXPECT_EQ(std::string(first.begin(), first.end()), "logical two");
}

TEST_F(DeviceIoTest, Volumes) {
  struct Want {
    std::string path;
    std::uint32_t disk;
    std::uint64_t offset, length;
    std::string first_bytes;
  };
  // Nothing was written to the partition behind E:, so its first bytes are the zeros of the image.
  const std::vector<Want> wants = {
      {"\\\\.\\C:", 0, 4096 * 512, 6144 * 512, "volume C"},
      {"\\\\.\\E:", 1, 6144 * 512, 2048 * 512, std::string(8, '\0')},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.path);
    auto volume = Open(w.path);
    ASSERT_TRUE(volume);
    auto extents = Control(*volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 32);
    ASSERT_TRUE(extents.has_value());
    EXPECT_EQ(GetLE32(extents->data()), 1u);
    EXPECT_EQ(GetLE32(extents->data() + 8), w.disk);
    EXPECT_EQ(GetLE64(extents->data() + 16), w.offset);
    EXPECT_EQ(GetLE64(extents->data() + 24), w.length);
    auto length = Control(*volume, IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
    ASSERT_TRUE(length.has_value());
    // The length must be the partition's, not the 8 MiB of the drive under it.
    EXPECT_EQ(GetLE64(length->data()), w.length);

    Bytes buf(8);
    auto n = volume->ReadAt(buf, 0);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 8u);
    EXPECT_EQ(AsString(buf), w.first_bytes);
    // Reads stop at the partition's end.
    Bytes tail(4096);
    // 4096 bytes are asked for with 100 left. On C: and E: alike the read must be cut there; for
    // E: the drive has more data after the partition that must not leak in.
    n = volume->ReadAt(tail, w.length - 100);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 100u);
    // Reading exactly at the end succeeds with 0 bytes instead of failing.
    n = volume->ReadAt(tail, w.length);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
  }

  // A volume on a device of its own has no disk extents.
  auto d = Open("\\\\.\\D:");
  ASSERT_TRUE(d);
  auto extents = Control(*d, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 32);
  ASSERT_FALSE(extents.has_value());
  EXPECT_EQ(Win32CodeOf(extents.error()), ERROR_INVALID_FUNCTION);
  Bytes buf(8);
  ASSERT_TRUE(d->ReadAt(buf, 0).has_value());
  EXPECT_EQ(AsString(buf), "volume D");
}

TEST_F(DeviceIoTest, VolumeEnumeration) {
  // 260 units leave ample room, as a volume name with its backslash takes 49 characters and a
  // terminator.
  auto first = io_->FindFirstVolume(260);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  std::vector<std::string> names = {first->name};
  while (true) {
    auto next = first->search->Next(260);
    // The search ends through an error, and ERROR_NO_MORE_FILES is the one that means a normal
    // end.
    if (!next) {
      EXPECT_EQ(Win32CodeOf(next.error()), ERROR_NO_MORE_FILES);
      break;
    }
    names.push_back(*next);
  }
  // Two GPT partitions, three MBR partitions (not the extended container), D:.
  ASSERT_EQ(names.size(), 6u);
  // The first GPT partition has a GUID of its own in the image, so the name shows that GUID in
  // lowercase form rather than a derived one.
  EXPECT_EQ(names[0], std::string("\\\\?\\Volume{") + "11111111-2222-3333-4444-555555555555}\\");
  std::vector<std::pair<std::uint32_t, std::uint64_t>> extents;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(name.starts_with("\\\\?\\Volume{") && name.ends_with("}\\"));
    // The trailing backslash names the root folder, not the device.
    EXPECT_FALSE(io_->CreateFile(name, GENERIC_READ, 7, OPEN_EXISTING, 0).has_value());
    // Without its trailing backslash the name must open as a device, which shows that what is
    // enumerated can also be found again.
    auto volume = Open(name.substr(0, name.size() - 1));
    ASSERT_TRUE(volume);
    auto e = Control(*volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 32);
    // D: is on a device of its own and answers with an error, so six names give five pairs. Each
    // pair is the disk number and the starting sector.
    if (e) extents.emplace_back(GetLE32(e->data() + 8), GetLE64(e->data() + 16) / 512);
  }
  EXPECT_EQ(extents, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{
                         {0, 2048}, {0, 4096}, {1, 2048}, {1, 6144}, {1, 10240}}));
  // Names are stable from one enumeration to the next.
  auto again = io_->FindFirstVolume(260);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->name, names[0]);

  // 20 units can't hold a name, and since the first name is fetched as the search begins, the
  // error comes from FindFirstVolume itself.
  auto tiny = io_->FindFirstVolume(20);
  ASSERT_FALSE(tiny.has_value());
  EXPECT_EQ(Win32CodeOf(tiny.error()), ERROR_FILENAME_EXCED_RANGE);
}

TEST_F(DeviceIoTest, HandleWithoutAccessRights) {
  // Access 0 opens the handle without read rights. The process can read the image file, so the
  // refusals below come from the handle's requested access and not from file permissions.
  auto drive = Open("\\\\.\\PhysicalDrive1", 0);
  ASSERT_TRUE(drive);
  Bytes buf(512);
  auto n = drive->ReadAt(buf, 0);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(Win32CodeOf(n.error()), ERROR_ACCESS_DENIED);
  // The length control needs read access; the device number does not.
  auto length = Control(*drive, IOCTL_DISK_GET_LENGTH_INFO, {}, 8);
  ASSERT_FALSE(length.has_value());
  EXPECT_EQ(Win32CodeOf(length.error()), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(Control(*drive, IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, 12).has_value());
  // The geometry control asks for no read access in its code, although its answer includes the
  // disk size.
  EXPECT_TRUE(Control(*drive, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, {}, 40).has_value());
}

TEST_F(DeviceIoTest, ReadAndClose) {
  auto drive = Open("\\\\.\\PhysicalDrive1");
  ASSERT_TRUE(drive);
  Bytes sector(512);
  auto n = drive->ReadAt(sector, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 512u);
  // An MBR ends with the bytes 0x55 0xAA, and its disk signature is at offset 440, so this shows
  // that a drive is read from its very first sector.
  EXPECT_EQ(sector[510], 0x55);
  EXPECT_EQ(sector[511], 0xAA);
  EXPECT_EQ(GetLE32(sector.data() + 440), testing::kMbrSignature);
  // A whole drive has no partition limit, so the short read comes from reaching the end of the
  // image file, 100 bytes on.
  n = drive->ReadAt(sector, 8 * kMiB - 100);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 100u);
  n = drive->ReadAt(sector, 8 * kMiB);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);

  EXPECT_TRUE(drive->Close().has_value());
  // After the first Close the handle holds no descriptor, so a second Close and a read both report
  // an invalid handle instead of touching a descriptor that may belong to something else by then.
  auto again = drive->Close();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(Win32CodeOf(again.error()), ERROR_INVALID_HANDLE);
  n = drive->ReadAt(sector, 0);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(Win32CodeOf(n.error()), ERROR_INVALID_HANDLE);
}

}  // namespace
}  // namespace kv::platform
