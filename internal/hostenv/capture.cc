/*
 * Builds the environment record of a PC from three injected sources: host calls, the registry and
 * a disk listing. Capture fills one Environment by running a helper per topic, and a failure in
 * one helper leaves its fields at a fallback without stopping the others. ValueReader turns a
 * missing key, a missing value and a value of the wrong type into the same empty answer, so the
 * helpers need a single fallback path. Firmware and TPM facts come from a host call first and from
 * the registry only when that call gives no usable answer.
 */
#include "internal/hostenv/capture.h"

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/unicode.h"
#include "internal/winioctl/winioctl.h"

namespace kv::hostenv {
namespace {

constexpr char kBiosKey[] = "HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char kControlKey[] = "SYSTEM\\CurrentControlSet\\Control";
constexpr char kSecureBootKey[] = "SYSTEM\\CurrentControlSet\\Control\\SecureBoot\\State";
constexpr char kTpmServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\TPM";
constexpr std::uint32_t kServiceDisabled = 4;

// Adapts the drive listing of winioctl to DiskLister, copying just the fields the environment
// uses. It borrows `io`, which must outlive it.
class DeviceDisks final : public DiskLister {
 public:
  explicit DeviceDisks(platform::DeviceIo& io) : io_(io) {}

  Result<std::vector<PhysicalDisk>> ListPhysicalDisks() override {
    // A failed listing returns its error from here; turning that into an empty disk list is left
    // to Disks.
    KV_ASSIGN_OR_RETURN(auto drives, winioctl::ListPhysicalDisks(io_));
    std::vector<PhysicalDisk> out;
    out.reserve(drives.size());
    for (const winioctl::PhysicalDisk& d : drives) {
      out.push_back({d.Number, d.Size, d.BusName, d.Vendor, d.Product});
    }
    return out;
  }

 private:
  platform::DeviceIo& io_;
};

// A registry key opened for reading its values, or nothing when it cannot be
// opened; a missing key reads as one without values.
class ValueReader {
 public:
  ValueReader(platform::Registry& registry, const char* path) {
    auto key = registry.OpenKey(platform::HKEY_LOCAL_MACHINE, path, platform::KEY_QUERY_VALUE);
    // The reason for a failed open is dropped here; a null key_ is the sole trace of it, and the
    // readers below test for that.
    if (key) key_ = std::move(*key);
  }

  bool open() const { return key_ != nullptr; }

  // A REG_SZ or REG_EXPAND_SZ value as it is stored (not expanded), up to its
  // first zero unit; nullopt when absent or of another type.
  std::optional<std::string> Text(std::string_view name) const {
    if (!key_) return std::nullopt;
    auto v = key_->QueryValue(name);
    if (!v || (v->type != platform::REG_SZ && v->type != platform::REG_EXPAND_SZ)) {
      return std::nullopt;
    }
    std::u16string units;
    // Takes two bytes per unit and leaves out an odd last byte: the five bytes '1',0,'2',0,'3'
    // give "12". No terminator is needed, as the end of the data also ends the text.
    for (std::size_t i = 0; i + 1 < v->data.size(); i += 2) {
      char16_t u = static_cast<char16_t>(GetLE16(v->data.data() + i));
      if (u == 0) break;
      units.push_back(u);
    }
    return FromUtf16(units);
  }

  // A REG_DWORD or REG_QWORD value; nullopt when absent, of another type or short.
  std::optional<std::uint64_t> Number(std::string_view name) const {
    if (!key_) return std::nullopt;
    auto v = key_->QueryValue(name);
    if (!v) return std::nullopt;
    // The size is checked before decoding, so a short value is not read past its end; bytes beyond
    // the fourth are ignored.
    if (v->type == platform::REG_DWORD && v->data.size() >= 4) return GetLE32(v->data.data());
    if (v->type == platform::REG_QWORD && v->data.size() >= 8) return GetLE64(v->data.data());
    return std::nullopt;
  }

 private:
  std::unique_ptr<platform::RegistryKey> key_;
};

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

void biosIdentity(platform::Registry& registry, Environment& env) {
  ValueReader key(registry, kBiosKey);
  env.Manufacturer = Trimmed(key.Text("SystemManufacturer").value_or(""));
  env.Model = Trimmed(key.Text("SystemProductName").value_or(""));
}

void osIdentity(platform::Registry& registry, Environment& env) {
  ValueReader key(registry, kCurrentVersionKey);
  // Without the key the three OS fields keep their defaults.
  if (!key.open()) return;
  const std::string product = key.Text("ProductName").value_or("");
  const std::string display = key.Text("DisplayVersion").value_or("");
  const std::uint64_t major = key.Number("CurrentMajorVersionNumber").value_or(0);
  const std::uint64_t minor = key.Number("CurrentMinorVersionNumber").value_or(0);
  // Major 0 stands for both a stored 0 and an absent or mistyped number; either way the version
  // text is used. Major 10 with no minor number gives "10.0".
  if (major != 0) {
    env.OSVersion = std::to_string(major) + "." + std::to_string(minor);
  } else {
    env.OSVersion = Trimmed(key.Text("CurrentVersion").value_or(""));
  }
  std::string caption = product;
  // The parts are joined before trimming, so only the outer blanks go: " A " and " B " become "A
  // B". With an empty product the joining blank is trimmed off too.
  if (!display.empty()) caption = Trimmed(product + " " + display);
  env.OSCaption = Trimmed(caption);
  env.OSBuild = Trimmed(key.Text("CurrentBuild").value_or(""));
}

std::string FirmwareName(std::uint64_t type) {
  if (type == platform::FirmwareTypeBios) return "BIOS";
  if (type == platform::FirmwareTypeUefi) return "UEFI";
  return "Unknown";
}

std::string firmwareFromRegistry(platform::Registry& registry) {
  // The reader is a temporary, so its key is released at the end of this statement; the number was
  // returned by value and stays usable.
  auto type = ValueReader(registry, kControlKey).Number("PEFirmwareType");
  // An empty optional compares unequal to both constants, so a missing value falls through to
  // "Unknown".
  if (type == platform::FirmwareTypeBios || type == platform::FirmwareTypeUefi) {
    return FirmwareName(*type);
  }
  return "Unknown";
}

std::string firmwareType(platform::HostInfo& host, platform::Registry& registry) {
  // Tests whether the call succeeded, not which number it gave. A successful but unrecognised type
  // therefore yields "Unknown" without consulting the registry.
  if (auto type = host.GetFirmwareType()) return FirmwareName(*type);
  return firmwareFromRegistry(registry);
}

std::string secureBootState(platform::Registry& registry) {
  auto enabled = ValueReader(registry, kSecureBootKey).Number("UEFISecureBootEnabled");
  // Absence and a stored 0 differ: no value means "Unknown", while a number other than 1 means
  // "Off".
  if (!enabled) return "Unknown";
  return *enabled == 1 ? "On" : "Off";
}

void tpmState(platform::HostInfo& host, platform::Registry& registry, Environment& env) {
  std::array<std::uint8_t, platform::kTpmDeviceInfoSize> info{};
  PutLE32(info.data(), 1);  // structVersion
  auto result = host.TbsiGetDeviceInfo(info);
  // The bytes from offset 4 hold the TPM version. The buffer starts zeroed, so a call that
  // succeeds without filling them in is treated as no answer and the service key decides.
  if (result && *result == platform::TBS_SUCCESS && GetLE32(info.data() + 4) != 0) {
    env.TPMPresent = true;
    env.TPMReady = true;
    env.TPMEnabled = true;
    return;
  }
  auto start = ValueReader(registry, kTpmServiceKey).Number("Start");
  if (!start) return;
  // TPMReady stays unset on this path, since a start type says nothing about readiness. Start 3
  // gives present and enabled, 1 gives present but not enabled, and 4 gives neither.
  env.TPMPresent = *start != kServiceDisabled;
  env.TPMEnabled = *start == 2 || *start == 3;
}

std::vector<DiskInfo> Disks(DiskLister& lister) {
  std::vector<DiskInfo> out;
  auto disks = lister.ListPhysicalDisks();
  if (!disks) return out;
  for (const PhysicalDisk& d : *disks) {
    DiskInfo info;
    info.DeviceID = std::to_string(d.Number);
    // With both parts empty the lone joining blank trims to nothing, and the numbered name below
    // takes over, such as "Disk 1".
    info.FriendlyName = Trimmed(d.Vendor + " " + d.Product);
    if (info.FriendlyName.empty()) info.FriendlyName = "Disk " + std::to_string(d.Number);
    info.BusType = d.BusName;
    info.SizeBytes = d.Size;
    out.push_back(std::move(info));
  }
  return out;
}

}  // namespace

std::unique_ptr<DiskLister> NewDeviceDiskLister(platform::DeviceIo& io) {
  return std::make_unique<DeviceDisks>(io);
}

DiskLister& DefaultDiskLister() {
  // Created once, on first use, and deliberately not deleted, so the returned reference stays
  // valid even while other static objects are destroyed.
  static DiskLister* lister = new DeviceDisks(platform::LocalDeviceIo());
  return *lister;
}

Environment Capture() { return Capture(CaptureSources{}); }

Environment Capture(const CaptureSources& sources) {
  Environment env;
  env.Hostname =
      sources.host.GetComputerNameEx(platform::ComputerNamePhysicalDnsHostname).value_or("");
  biosIdentity(sources.registry, env);
  osIdentity(sources.registry, env);
  env.FirmwareType = firmwareType(sources.host, sources.registry);
  env.SecureBoot = secureBootState(sources.registry);
  tpmState(sources.host, sources.registry, env);
  env.Disks = Disks(sources.disks);
  return env;
}

}  // namespace kv::hostenv
