#include <gtest/gtest.h>

#include <functional>

#include "internal/platform/core/win32.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/testing/disk_image.h"
#include "internal/platform/disk/testing/fake_device_io.h"
#include "internal/platform/fs/testing/temp_dir.h"

namespace kv::platform {
namespace {

// What every DeviceIo does the same way: the Linux stand-in over one 1 MiB image
// drive whose first bytes are "KELVORA!", and the fake with the same drive.
struct Subject {
  // Members are destroyed in reverse order, so io goes before the machine it was built over. Keep
  // io last.
  std::unique_ptr<testing::TempDir> dir;
  MachineDescription machine;
  std::unique_ptr<DeviceIo> io;
};

Subject StandIn() {
  Subject s;
  s.dir = std::make_unique<testing::TempDir>();
  const std::string image = s.dir->Join("disk.img");
  EXPECT_TRUE(testing::MakeSparseFile(image, 1 << 20).has_value());
  // Mode r+b overwrites the first eight bytes and keeps the length; a truncating mode would break
  // the reads near the 1 MiB end.
  FILE* f = std::fopen(image.c_str(), "r+b");
  std::fwrite("KELVORA!", 1, 8, f);
  std::fclose(f);
  s.machine.drives.push_back({image, "", "", "", ""});
  s.io = NewMachineDeviceIo(s.machine);
  return s;
}

Subject Fake() {
  Subject s;
  auto fake = std::make_unique<testing::FakeDeviceIo>();
  auto& d = fake->Add("\\\\.\\PhysicalDrive0");
  d.data = ToBytes("KELVORA!");
  // Zero-fills up to the size of the image file, so the same offsets work for both subjects.
  d.data.resize(1 << 20);
  s.io = std::move(fake);
  return s;
}

class DeviceIoConformance : public ::testing::TestWithParam<std::function<Subject()>> {};

TEST_P(DeviceIoConformance, Behaviour) {
  Subject s = GetParam()();
  DeviceIo& io = *s.io;

  // Share mode 7 is read, write and delete sharing together (1 + 2 + 4).
  auto missing = io.CreateFile("\\\\.\\PhysicalDrive9", GENERIC_READ, 7, OPEN_EXISTING, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(Win32CodeOf(missing.error()), ERROR_FILE_NOT_FOUND);

  // Device paths are matched without regard to case.
  auto drive = io.CreateFile("\\\\.\\PHYSICALDRIVE0", GENERIC_READ, 7, OPEN_EXISTING, 0);
  ASSERT_TRUE(drive.has_value()) << drive.error().message();
  Bytes buf(8);
  auto n = (*drive)->ReadAt(buf, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(AsString(buf), "KELVORA!");
  // Eight bytes are asked for but only three remain, so the read is cut short and still succeeds.
  n = (*drive)->ReadAt(buf, (1 << 20) - 3);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 3u);
  // Reading exactly at the end is a success with count 0, not an error.
  n = (*drive)->ReadAt(buf, 1 << 20);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);

  Bytes out(64);
  auto unused = (*drive)->Control(0x00090000, {}, out);
  ASSERT_FALSE(unused.has_value());
  EXPECT_EQ(Win32CodeOf(unused.error()), ERROR_INVALID_FUNCTION);
  // Four bytes are too few for a storage query, which starts with two 32-bit values, the property
  // and the query type.
  auto short_query = (*drive)->Control(IOCTL_STORAGE_QUERY_PROPERTY, Bytes(4, 0), out);
  ASSERT_FALSE(short_query.has_value());
  EXPECT_EQ(Win32CodeOf(short_query.error()), ERROR_INVALID_PARAMETER);

  ASSERT_TRUE((*drive)->Close().has_value());
  auto closed = (*drive)->ReadAt(buf, 0);
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(Win32CodeOf(closed.error()), ERROR_INVALID_HANDLE);
  // A second Close reports the closed handle too, instead of succeeding quietly.
  EXPECT_EQ(Win32CodeOf((*drive)->Close().error()), ERROR_INVALID_HANDLE);

  // Opening with access 0 succeeds; the refusal comes only at the read.
  auto no_access = io.CreateFile("\\\\.\\PhysicalDrive0", 0, 7, OPEN_EXISTING, 0);
  ASSERT_TRUE(no_access.has_value());
  auto denied = (*no_access)->ReadAt(buf, 0);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(Win32CodeOf(denied.error()), ERROR_ACCESS_DENIED);

  // A drive without a partition table has no volumes.
  auto first = io.FindFirstVolume(260);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(Win32CodeOf(first.error()), ERROR_NO_MORE_FILES);
}

INSTANTIATE_TEST_SUITE_P(Implementations, DeviceIoConformance,
                         ::testing::Values(std::function<Subject()>(StandIn),
                                           std::function<Subject()>(Fake)),
                         [](const auto& info) {
                           // The index follows the order of Values above, so both must change
                           // together.
                           return info.index == 0 ? "LinuxStandIn" : "Fake";
                         });

}  // namespace
}  // namespace kv::platform
