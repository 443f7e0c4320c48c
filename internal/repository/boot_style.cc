/*
 * Sets the cautious "unsupported" layout first and raises it to "exact" after the boot records
 * have been read, so the early return and a failed capture both leave the block marked
 * unsupported.
 */
#include "internal/repository/boot_style.h"

#include <utility>

#include "internal/base/unicode.h"
#include "internal/disklayout/disklayout.h"

namespace kv::repository {

void applyMBRBootStyle(DisasterRecoveryMetadata& block, const DiskLayoutMetadata& layout,
                       const std::optional<hostenv::Environment>& environment,
                       std::vector<std::string>& warnings, platform::DeviceIo& io) {
  for (const DiskLayoutRecord& disk : layout.Disks) {
    if (disk.Number != block.TargetDisk || !EqualFoldAscii(disk.PartitionStyle, "mbr")) continue;
    block.Layout = kLayoutUnsupportedMBR;
    block.Firmware = "bios";
    block.PartitionStyle = "mbr";
    if (!environment || !EqualFoldAscii(environment->FirmwareType, "BIOS")) {
      warnings.emplace_back(kBiosUnconfirmedWarning);
      return;
    }
    // The capture gets the disk's number and sizes from the layout record; the model's partition
    // list stays empty.
    disklayout::Disk model;
    model.Number = disk.Number;
    model.Size = disk.Size;
    model.BytesPerSector = disk.BytesPerSector;
    auto captured = disklayout::CaptureMBR(model, io);
    if (!captured) {
      warnings.push_back(kMbrCaptureWarningPrefix + captured.error().message());
    } else {
      block.Layout = kLayoutExactMBR;
      block.MBR = std::move(*captured);
    }
    // Stops at the first match, so a later record with the same number cannot overwrite the result
    // or add a second warning.
    return;
  }
}

}  // namespace kv::repository
