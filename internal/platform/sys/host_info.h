#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/core/machine.h"

namespace kv::platform {

// The name forms of GetComputerNameExW (COMPUTER_NAME_FORMAT).
enum ComputerNameFormat : std::uint32_t {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
};

// Firmware types of GetFirmwareType (FIRMWARE_TYPE).
inline constexpr std::uint32_t FirmwareTypeUnknown = 0;
inline constexpr std::uint32_t FirmwareTypeBios = 1;
inline constexpr std::uint32_t FirmwareTypeUefi = 2;

// TPM_DEVICE_INFO: four little-endian 32-bit fields, structVersion at 0,
// tpmVersion at 4, tpmInterfaceType at 8 and tpmImpRevision at 12.
inline constexpr std::uint32_t kTpmDeviceInfoSize = 16;
inline constexpr std::uint32_t TPM_VERSION_UNKNOWN = 0;
inline constexpr std::uint32_t TPM_VERSION_12 = 1;
inline constexpr std::uint32_t TPM_VERSION_20 = 2;
inline constexpr std::uint32_t TPM_IFTYPE_UNKNOWN = 0;

// TBS_RESULT codes of the TPM base services.
inline constexpr std::uint32_t TBS_SUCCESS = 0;
inline constexpr std::uint32_t TBS_E_INTERNAL_ERROR = 0x80284001;
inline constexpr std::uint32_t TBS_E_BAD_PARAMETER = 0x80284002;
inline constexpr std::uint32_t TBS_E_TPM_NOT_FOUND = 0x8028400F;

// Facts about the computer itself: its name, its firmware and its TPM.
// Implementations are thread-safe.
class HostInfo {
 public:
  virtual ~HostInfo() = default;

  // The computer's name in form `format` (GetComputerNameExW), as UTF-8. A form
  // outside the enumeration fails with ERROR_INVALID_PARAMETER.
  virtual Result<std::string> GetComputerNameEx(ComputerNameFormat format) = 0;

  // The firmware type (GetFirmwareType in kernel32.dll): one of FirmwareType*, or
  // another number the system reports. Fails with ERROR_PROC_NOT_FOUND when the
  // system has no such procedure, or with the call's error.
  virtual Result<std::uint32_t> GetFirmwareType() = 0;

  // Tbsi_GetDeviceInfo of tbs.dll with `info` as the record and its size: returns
  // the procedure's TBS_RESULT, TBS_SUCCESS after filling `info` (a
  // TPM_DEVICE_INFO whose structVersion the caller set). Fails with
  // ERROR_MOD_NOT_FOUND or ERROR_PROC_NOT_FOUND when the library or procedure is
  // missing, so the call could not be made.
  virtual Result<std::uint32_t> TbsiGetDeviceInfo(std::span<std::uint8_t> info) = 0;
};

// The Linux stand-in over `machine`, which must outlive it:
// - The computer name is the description's computer_name, else the host name
//   (gethostname); with neither it fails with ERROR_NOT_FOUND. The DNS host-name
//   forms give its first label, the domain forms what follows the first dot
//   (possibly empty), the fully qualified forms the whole name and the NetBIOS
//   forms the first label in upper case, cut to 15 bytes.
// - The firmware type follows firmware.type: "bios", "uefi", else
//   FirmwareTypeUnknown; the procedure is always there.
// - The TPM: a record shorter than 16 bytes or whose structVersion is not 1 gives
//   TBS_E_BAD_PARAMETER; no TPM gives TBS_E_TPM_NOT_FOUND; otherwise TBS_SUCCESS
//   with tpmVersion 2 for "2.0", 1 for "1.2" and TPM_VERSION_UNKNOWN for an unknown
//   version, an unknown interface type and revision 0.
std::unique_ptr<HostInfo> NewLinuxHostInfo(const MachineDescription& machine);

// The process-wide stand-in over CurrentMachine(). When the description cannot be
// loaded, every call fails with that error.
HostInfo& LocalHostInfo();

}  // namespace kv::platform
