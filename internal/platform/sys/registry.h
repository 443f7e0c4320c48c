#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/platform/core/machine.h"

namespace kv::platform {

// Predefined root keys (HKEY_*), by their Windows handle values.
inline constexpr std::uint32_t HKEY_CLASSES_ROOT = 0x80000000;
inline constexpr std::uint32_t HKEY_CURRENT_USER = 0x80000001;
inline constexpr std::uint32_t HKEY_LOCAL_MACHINE = 0x80000002;
inline constexpr std::uint32_t HKEY_USERS = 0x80000003;

// Access rights of a key handle (REGSAM).
inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_NOTIFY = 0x0010;
inline constexpr std::uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr std::uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr std::uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr std::uint32_t KEY_READ = 0x20019;
inline constexpr std::uint32_t KEY_WRITE = 0x20006;

// Value types (REG_*).
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

// One registry value as RegQueryValueExW returns it: the type and the raw data.
// Texts (REG_SZ, REG_EXPAND_SZ) are UTF-16LE, normally with a terminating zero
// unit; REG_DWORD is four bytes and REG_QWORD eight, little-endian. Decoding is the
// caller's: data of any type may arrive under any name.
struct RegistryValue {
  std::uint32_t type = REG_NONE;
  Bytes data;
};

// An open registry key (HKEY). The destructor closes it (RegCloseKey). Not
// thread-safe; one owner.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // The value `name` of this key (RegQueryValueExW), matched without regard to
  // ASCII case. A missing value fails with ERROR_FILE_NOT_FOUND.
  virtual Result<RegistryValue> QueryValue(std::string_view name) = 0;
};

// Read access to the Windows registry. Implementations are thread-safe.
class Registry {
 public:
  virtual ~Registry() = default;
  // Opens `subkey` (backslash-separated, matched without regard to ASCII case)
  // under the predefined key `root` with the access rights `access`
  // (RegOpenKeyExW). A missing key fails with ERROR_FILE_NOT_FOUND; rights that
  // would change the registry fail with ERROR_ACCESS_DENIED; an unknown root with
  // ERROR_INVALID_HANDLE.
  virtual Result<std::unique_ptr<RegistryKey>> OpenKey(std::uint32_t root, std::string_view subkey,
                                                       std::uint32_t access) = 0;
};

// Where the Linux stand-in reads the facts of the host. Tests point these at files
// of their own.
struct RegistryHostSources {
  // os-release(5) files, the first one that can be read.
  std::string os_release = "/etc/os-release";
  std::string os_release_fallback = "/usr/lib/os-release";
  // The folder of the firmware's DMI strings (sys_vendor, product_name, ...).
  std::string dmi_folder = "/sys/class/dmi/id";
  // The kernel release; unset means uname(2)'s.
  std::optional<std::string> kernel_release;
};

// The Linux stand-in: a read-only registry answered afresh on each OpenKey from
// the host and the machine description, holding only these keys under
// HKEY_LOCAL_MACHINE (and their parent keys, which hold no values):
//   HARDWARE\DESCRIPTION\System\BIOS: SystemManufacturer, SystemProductName,
//     BIOSVendor, BIOSVersion, BaseBoardManufacturer, BaseBoardProduct (REG_SZ,
//     from the DMI strings that can be read; the key is missing without DMI).
//   SOFTWARE\Microsoft\Windows NT\CurrentVersion: ProductName (os-release NAME,
//     "Linux" when unset), DisplayVersion (VERSION, else VERSION_ID; missing when
//     neither is set), CurrentVersion ("major.minor" of the kernel release),
//     CurrentBuild and CurrentBuildNumber (the kernel release), all REG_SZ;
//     CurrentMajorVersionNumber and CurrentMinorVersionNumber (REG_DWORD).
//   SYSTEM\CurrentControlSet\Control: PEFirmwareType (REG_DWORD, 1 for "bios",
//     2 for "uefi"; missing for "unknown").
//   SYSTEM\CurrentControlSet\Control\SecureBoot\State: UEFISecureBootEnabled
//     (REG_DWORD 1 or 0); the key exists for "uefi" firmware only.
//   SYSTEM\CurrentControlSet\Services\TPM: Start (REG_DWORD, 3 when the
//     description has a TPM, 4 (disabled) when it has none).
// `machine` must outlive the registry.
std::unique_ptr<Registry> NewLinuxRegistry(const MachineDescription& machine,
                                           RegistryHostSources sources = {});

// The process-wide stand-in over CurrentMachine(). When the description cannot be
// loaded, every OpenKey fails with that error.
Registry& LocalRegistry();

}  // namespace kv::platform
