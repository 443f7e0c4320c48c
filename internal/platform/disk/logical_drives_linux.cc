/*
 * Answers which drive letters exist and what kind each one is, from a machine description and the
 * Linux file systems behind its letters. The mask needs only the described letters, while a type
 * query parses the root, finds the letter's entry and asks statfs about its native folder. A
 * second implementation fetches the current machine on each call and delegates to a temporary of
 * the first, so both follow one set of rules.
 */
#include <sys/statfs.h>
#include <sys/vfs.h>

#include <cctype>

#include "internal/platform/disk/logical_drives.h"

namespace kv::platform {
namespace {

// File-system magic numbers of statfs(2) that decide a drive's type.
constexpr long kSmbMagic = 0x517B;
constexpr long kSmb2Magic = static_cast<long>(0xFE534D42);
constexpr long kCifsMagic = static_cast<long>(0xFF534D42);
constexpr long kNfsMagic = 0x6969;
constexpr long kIso9660Magic = 0x9660;
constexpr long kUdfMagic = 0x15013346;
constexpr long kTmpfsMagic = 0x01021994;
constexpr long kRamfsMagic = static_cast<long>(0x858458F6);

// The letter of "X:\" or "X:/" (upper case), or 0.
char RootLetter(const std::string& root) {
  // Exactly three characters are accepted, so "C:" and "C:\dir" both give 0.
  if (root.size() != 3 || root[1] != ':' || (root[2] != '\\' && root[2] != '/')) return 0;
  const unsigned char c = static_cast<unsigned char>(root[0]);
  if (!std::isalpha(c)) return 0;
  return static_cast<char>(std::toupper(c));
}

class MachineLogicalDrives final : public LogicalDrives {
 public:
  explicit MachineLogicalDrives(const MachineDescription& machine) : machine_(machine) {}

  Result<std::uint32_t> GetLogicalDrives() override {
    std::uint32_t mask = 0;
    for (const DriveLetter& l : machine_.letters) {
      const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(l.letter)));
      // 'C' sets bit 2, which adds 4 to the mask. The range check keeps the shift within 0 to 25,
      // and a repeated letter just sets the same bit again.
      if (c >= 'A' && c <= 'Z') mask |= 1u << (c - 'A');
    }
    return mask;
  }

  std::uint32_t GetDriveType(const std::string& root) override {
    const char letter = RootLetter(root);
    const DriveLetter* entry = letter != 0 ? machine_.FindLetter(letter) : nullptr;
    if (entry == nullptr || entry->root.empty()) return DRIVE_NO_ROOT_DIR;
    struct statfs st {};
    // Any statfs failure ends here, not just a missing folder.
    if (::statfs(entry->root.c_str(), &st) != 0) return DRIVE_NO_ROOT_DIR;
    const long type = static_cast<long>(st.f_type);
    switch (type) {
      case kSmbMagic:
      case kSmb2Magic:
      case kCifsMagic:
      case kNfsMagic:
        return DRIVE_REMOTE;
      case kIso9660Magic:
      case kUdfMagic:
        return DRIVE_CDROM;
      case kTmpfsMagic:
      case kRamfsMagic:
        return DRIVE_RAMDISK;
      default:
        return DRIVE_FIXED;
    }
  }

 private:
  const MachineDescription& machine_;
};

class CurrentMachineLogicalDrives final : public LogicalDrives {
 public:
  Result<std::uint32_t> GetLogicalDrives() override {
    KV_ASSIGN_OR_RETURN(const MachineDescription* machine, CurrentMachine());
    return MachineLogicalDrives(*machine).GetLogicalDrives();
  }
  std::uint32_t GetDriveType(const std::string& root) override {
    auto machine = CurrentMachine();
    if (!machine) return DRIVE_UNKNOWN;
    return MachineLogicalDrives(**machine).GetDriveType(root);
  }
};

}  // namespace

std::unique_ptr<LogicalDrives> NewMachineLogicalDrives(const MachineDescription& machine) {
  return std::make_unique<MachineLogicalDrives>(machine);
}

LogicalDrives& LocalLogicalDrives() {
  // Never deleted, so the reference stays valid even while other statics are destroyed at exit.
  static CurrentMachineLogicalDrives* drives = new CurrentMachineLogicalDrives;
  return *drives;
}

}  // namespace kv::platform
