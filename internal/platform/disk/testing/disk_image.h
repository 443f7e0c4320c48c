#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/proc/testing/run_tool.h"

// Small disk images made at test time with the system's partitioning tools.
namespace kv::platform::testing {

// The full path of program `name` on PATH or in /usr/sbin or /sbin, or "" when it
// is not installed.
std::string FindTool(const std::string& name);

// Creates the sparse file `path` of `size` bytes.
Result<> MakeSparseFile(const std::string& path, std::uint64_t size);

// An 8 MiB GPT image made with sfdisk: disk GUID kGptDiskGuid; partition 1 at
// sector 2048, 2048 sectors, EFI system, named "EFI system partition"; partition 2
// at sector 4096, 6144 sectors, Microsoft basic data, named "Basic data".
inline constexpr char kGptDiskGuid[] = "5E1C2B8A-0D3F-4A8B-9C1D-2E3F4A5B6C7D";
inline constexpr char kGptPart1Guid[] = "11111111-2222-3333-4444-555555555555";
inline constexpr char kGptPart2Guid[] = "11111111-2222-3333-4444-666666666666";
Result<> MakeGptImage(const std::string& path);

// An 8 MiB MBR image made with sfdisk, disk signature 0x12345678: partition 1 at
// sector 2048, 2048 sectors, type 0x07, active; partition 2 at 4096, 10240 sectors,
// extended (0x05); logical partition 5 at 6144, 2048 sectors, type 0x83; logical
// partition 6 at 10240, 2048 sectors, type 0x82.
inline constexpr std::uint32_t kMbrSignature = 0x12345678;
Result<> MakeMbrImage(const std::string& path);

// A read-only loop device over an image file, detached when the owner goes away.
// Needs root (or write access to /dev/loop-control).
class LoopDevice {
 public:
  static Result<std::unique_ptr<LoopDevice>> Attach(const std::string& image);
  ~LoopDevice();
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  const std::string& path() const { return path_; }

 private:
  LoopDevice(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// Makes DIR/gpt.img and DIR/mbr.img, writes DIR/machine.json describing them and
// loads it: PhysicalDrive0 is the GPT image (vendor "Kelvora", product "Test GPT",
// serial "GPT-0001", bus "sata"), PhysicalDrive1 the MBR image (no identity); C: is
// partition 2 of disk 0 and E: partition 5 of disk 1.
Result<MachineDescription> MakeTestMachine(const std::string& dir);

}  // namespace kv::platform::testing
