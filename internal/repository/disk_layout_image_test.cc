/*
 * Follows a disk layout from two partitioned disk images to the compact JSON that is stored. The
 * test machine supplies the device and volume readers, Enumerate builds the disk model from both,
 * and disksToLayoutMetadata turns that into the record that ToJson writes. One string comparison
 * at the end covers the whole path.
 */
#include <gtest/gtest.h>

#include "internal/disklayout/disklayout.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/testing/disk_image.h"
#include "internal/platform/disk/volume_information.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/repository/disk_layout_record.h"

namespace kv::repository {
namespace {

// The disk layout of a machine with a GPT and an MBR disk image, read through the
// Linux stand-ins, as it goes into the manifest.
TEST(DiskLayoutImage, LayoutOfTheTestMachine) {
  if (platform::testing::FindTool("sfdisk").empty()) GTEST_SKIP() << "sfdisk is not installed";
  platform::testing::TempDir dir;
  auto machine = platform::testing::MakeTestMachine(dir.path());
  ASSERT_TRUE(machine.has_value()) << machine.error().message();
  // These are set before the volume reader is made from the machine, and come out as the
  // filesystem and label keys of the C: partition.
  machine->letters[0].file_system = "NTFS";
  machine->letters[0].label = "Windows";
  auto io = platform::NewMachineDeviceIo(*machine);
  auto volumes = platform::NewMachineVolumeInformation(*machine);
  auto disks = disklayout::Enumerate({*io, *volumes});
  ASSERT_TRUE(disks.has_value()) << disks.error().message();
  auto layout = disksToLayoutMetadata(*disks);
  ASSERT_TRUE(layout.has_value());
  // The conversion clears image paths, so the key is put in afterwards, as for a partition that
  // has been imaged. Index 1 is partition number 2 of disk 0, hence @partition/d0/p2.
  layout->Disks[0].Partitions[1].ImagePath = (*disks)[0].Partitions[1].ImageKey();
  // On the MBR disk the entry numbered 0 spans bytes 2097152 to 7340032 and so encloses partitions
  // 2 and 3, which follow it in offset order. Empty texts leave no key, as with the vendor and
  // serial of that disk.
  EXPECT_EQ(
      JsonCompact(ToJson(*layout)),
      R"({"version":1,"disks":[{"number":0,"size":8388608,"bytes_per_sector":512,)"
      R"("partition_style":"gpt","bus_type":"SATA","vendor":"Kelvora","product":"Test GPT",)"
      R"("serial":"GPT-0001","disk_guid":"5E1C2B8A-0D3F-4A8B-9C1D-2E3F4A5B6C7D","partitions":[)"
      R"({"partition_number":1,"offset":1048576,"size":1048576,)"
      R"("type_guid":"C12A7328-F81F-11D2-BA4B-00A0C93EC93B","role":"efi",)"
      R"("label":"EFI system partition","gpt_type":"EFI system partition"},)"
      R"({"partition_number":2,"offset":2097152,"size":3145728,)"
      R"("type_guid":"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7","role":"windows","label":"Windows",)"
      R"("drive_letter":"C:","filesystem":"NTFS","gpt_type":"Basic data",)"
      R"("image_path":"@partition/d0/p2"}]},)"
      R"({"number":1,"size":8388608,"bytes_per_sector":512,"partition_style":"mbr",)"
      R"("bus_type":"SCSI","partitions":[)"
      R"({"partition_number":1,"offset":1048576,"size":1048576,"mbr_type":7,"role":"other"},)"
      R"({"partition_number":0,"offset":2097152,"size":5242880,"mbr_type":5,"role":"other"},)"
      R"({"partition_number":2,"offset":3145728,"size":1048576,"mbr_type":131,"role":"linux",)"
      R"("drive_letter":"E:"},)"
      R"({"partition_number":3,"offset":5242880,"size":1048576,"mbr_type":130,"role":"swap"}]}]})");
}

}  // namespace
}  // namespace kv::repository
