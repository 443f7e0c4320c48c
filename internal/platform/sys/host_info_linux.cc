/*
 * Answers questions about the computer's name, firmware and TPM on Linux from a machine
 * description that is held by pointer and only read. Each method checks its arguments first and
 * the description second, so a bad argument is reported even when the description failed to load.
 * Nothing changes after construction, which lets calls run side by side without a lock.
 */
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <utility>

#include "internal/base/bytes.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/sys/host_info.h"

namespace kv::platform {
namespace {

constexpr std::size_t kNetbiosMax = 15;

class LinuxHostInfo final : public HostInfo {
 public:
  explicit LinuxHostInfo(Result<const MachineDescription*> machine)
      : machine_(std::move(machine)) {}

  Result<std::string> GetComputerNameEx(ComputerNameFormat format) override {
    // The enum's underlying type is unsigned, so this one comparison covers the whole range 0 to
    // 7.
    if (format > ComputerNamePhysicalDnsFullyQualified) {
      return Win32Error(ERROR_INVALID_PARAMETER);
    }
    if (!machine_) return machine_.error();
    std::string name = (*machine_)->computer_name;
    if (name.empty()) {
      // The zero fill and the size less one keep the text terminated even if gethostname cuts a
      // long name.
      char host[256] = {};
      if (::gethostname(host, sizeof host - 1) != 0) return ErrorFromErrno(errno);
      name = host;
    }
    if (name.empty()) return Win32Error(ERROR_NOT_FOUND);
    const std::size_t dot = name.find('.');
    // Without a dot, `dot` is npos and substr takes the whole name, so "solo" is its own label.
    const std::string label = name.substr(0, dot);
    switch (format) {
      case ComputerNameDnsHostname:
      case ComputerNamePhysicalDnsHostname:
        return label;
      case ComputerNameDnsDomain:
      case ComputerNamePhysicalDnsDomain:
        return dot == std::string::npos ? std::string() : name.substr(dot + 1);
      case ComputerNameDnsFullyQualified:
      case ComputerNamePhysicalDnsFullyQualified:
        return name;
      case ComputerNameNetBIOS:
      case ComputerNamePhysicalNetBIOS: {
        std::string netbios = label.substr(0, kNetbiosMax);
        // toupper is undefined for negative values, which bytes above 0x7F have where char is
        // signed.
        for (char& c : netbios) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return netbios;
      }
    }
    return Win32Error(ERROR_INVALID_PARAMETER);
  }

  Result<std::uint32_t> GetFirmwareType() override {
    if (!machine_) return machine_.error();
    const std::string& type = (*machine_)->firmware.type;
    if (type == "bios") return FirmwareTypeBios;
    if (type == "uefi") return FirmwareTypeUefi;
    return FirmwareTypeUnknown;
  }

  Result<std::uint32_t> TbsiGetDeviceInfo(std::span<std::uint8_t> info) override {
    // The size is tested first so that GetLE32 never reads past a short record.
    if (info.size() < kTpmDeviceInfoSize || GetLE32(info.data()) != 1) {
      return TBS_E_BAD_PARAMETER;
    }
    if (!machine_) return machine_.error();
    const Tpm& tpm = (*machine_)->tpm;
    if (!tpm.present) return TBS_E_TPM_NOT_FOUND;
    const std::uint32_t version = tpm.version == "2.0"   ? TPM_VERSION_20
                                  : tpm.version == "1.2" ? TPM_VERSION_12
                                                         : TPM_VERSION_UNKNOWN;
    // Bytes 0 to 3 keep the caller's structVersion; only the other three fields are written.
    PutLE32(info.data() + 4, version);
    PutLE32(info.data() + 8, TPM_IFTYPE_UNKNOWN);
    PutLE32(info.data() + 12, 0);
    return TBS_SUCCESS;
  }

 private:
  Result<const MachineDescription*> machine_;
};

}  // namespace

std::unique_ptr<HostInfo> NewLinuxHostInfo(const MachineDescription& machine) {
  return std::make_unique<LinuxHostInfo>(&machine);
}

HostInfo& LocalHostInfo() {
  // Built on the first call, which keeps the load result, error included, for later ones. It is
  // never deleted, so the reference stays valid during static destruction.
  static LinuxHostInfo* host = new LinuxHostInfo(CurrentMachine());
  return *host;
}

}  // namespace kv::platform
