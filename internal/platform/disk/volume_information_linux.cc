/*
 * Answers a volume's label and file system name from a machine description, without opening a
 * device. A query is either bound to one description or asks CurrentMachine() on each call and
 * hands the rest to a temporary of the bound kind. The checks run in a fixed order, so a caller
 * learns of a missing letter before an unnamed file system, and of that before a buffer that is
 * too small.
 */
#include <cctype>

#include "internal/base/unicode.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/disk/volume_information.h"

namespace kv::platform {
namespace {

// The drive letter of a root of the form "X:\" (or "X:/"), or 0.
char RootLetter(const std::string& root) {
  // The length must be exactly 3, so "C:" and "C:\x" give 0 just as a root without a letter does.
  if (root.size() != 3 || root[1] != ':' || (root[2] != '\\' && root[2] != '/')) return 0;
  unsigned char c = static_cast<unsigned char>(root[0]);
  if (!std::isalpha(c)) return 0;
  return static_cast<char>(std::toupper(c));
}

// True when `text` and its terminating zero fit in `units` UTF-16 units.
bool Fits(const std::string& text, std::size_t units) {
  auto wide = ToUtf16(text);
  // Text that does not convert is measured in bytes. The 1 is for the terminating zero:
  // "0123456789" needs 11 units.
  std::size_t need = (wide ? wide->size() : text.size()) + 1;
  return need <= units;
}

class MachineVolumeInformation final : public VolumeInformationQuery {
 public:
  explicit MachineVolumeInformation(const MachineDescription& machine) : machine_(machine) {}

  Result<VolumeInformation> GetVolumeInformation(const std::string& root,
                                                 std::size_t volume_name_units,
                                                 std::size_t file_system_units) override {
    char letter = RootLetter(root);
    const DriveLetter* entry = letter != 0 ? machine_.FindLetter(letter) : nullptr;
    if (entry == nullptr) return Win32Error(ERROR_PATH_NOT_FOUND);
    if (entry->file_system.empty()) return Win32Error(ERROR_UNRECOGNIZED_VOLUME);
    if (!Fits(entry->label, volume_name_units) || !Fits(entry->file_system, file_system_units)) {
      return Win32Error(ERROR_INSUFFICIENT_BUFFER);
    }
    return VolumeInformation{entry->label, entry->file_system};
  }

 private:
  // Held by reference, so the description must outlive the query.
  const MachineDescription& machine_;
};

class CurrentMachineVolumeInformation final : public VolumeInformationQuery {
 public:
  Result<VolumeInformation> GetVolumeInformation(const std::string& root,
                                                 std::size_t volume_name_units,
                                                 std::size_t file_system_units) override {
    KV_ASSIGN_OR_RETURN(const MachineDescription* machine, CurrentMachine());
    return MachineVolumeInformation(*machine).GetVolumeInformation(root, volume_name_units,
                                                                   file_system_units);
  }
};

}  // namespace

std::unique_ptr<VolumeInformationQuery> NewMachineVolumeInformation(
    const MachineDescription& machine) {
  return std::make_unique<MachineVolumeInformation>(machine);
}

VolumeInformationQuery& LocalVolumeInformation() {
  // Never deleted, so the reference stays valid while other static objects are destroyed.
  static CurrentMachineVolumeInformation* query = new CurrentMachineVolumeInformation;
  return *query;
}

}  // namespace kv::platform
