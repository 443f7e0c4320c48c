/*
 * Answers registry reads on Linux with a small set of made-up keys under HKEY_LOCAL_MACHINE,
 * filled from the machine description, DMI text files, os-release and the kernel release. OpenKey
 * checks the root, the access rights and the machine result, then builds the whole key list anew
 * and moves the values of the matching key into a SnapshotKey. An open key therefore keeps what it
 * held when it was opened, while the next open reads the host files again. Parents of the listed
 * keys open as empty keys.
 */
#include <sys/utsname.h>

#include <charconv>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>
#include <vector>

#include "internal/base/unicode.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/sys/registry.h"

namespace kv::platform {
namespace {

constexpr std::uint32_t kGenericRead = 0x80000000;
// Rights outside this mask make OpenKey answer ERROR_ACCESS_DENIED. The two WOW64 view flags are
// accepted but do not change which key is found.
constexpr std::uint32_t kReadRights = KEY_READ | kGenericRead | KEY_WOW64_64KEY | KEY_WOW64_32KEY;

struct NamedValue {
  std::string name;
  RegistryValue value;
};

struct KeyData {
  std::string path;
  std::vector<NamedValue> values;
};

bool EqualAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

// Encodes text as UTF-16LE with a terminating zero unit: "Hi" becomes the 6 bytes 48 00 69 00 00
// 00. If the conversion fails, just the terminator is stored.
RegistryValue Text(std::string_view s) {
  RegistryValue v{REG_SZ, {}};
  std::u16string units = ToUtf16(ToValidUtf8(s)).value_or(std::u16string());
  units.push_back(u'\0');
  v.data.resize(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    PutLE16(v.data.data() + 2 * i, static_cast<std::uint16_t>(units[i]));
  }
  return v;
}

RegistryValue Dword(std::uint32_t n) {
  RegistryValue v{REG_DWORD, Bytes(4)};
  PutLE32(v.data.data(), n);
  return v;
}

// The first line of a small file with trailing line ends and blanks removed;
// nullopt when it cannot be read.
std::optional<std::string> ReadLine(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  // An empty file sets failbit but not badbit, so it gives an empty string and not nullopt.
  if (in.bad()) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
    line.pop_back();
  }
  return line;
}

// The assignments of an os-release(5) file: KEY=value with shell-style quoting,
// comments and blank lines ignored.
std::optional<std::map<std::string, std::string>> ReadOsRelease(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::map<std::string, std::string> vars;
  for (std::string line; std::getline(in, line);) {
    std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    std::size_t eq = line.find('=', start);
    if (eq == std::string::npos) continue;
    std::string key = line.substr(start, eq - start);
    std::string raw = line.substr(eq + 1);
    // Trimming comes before the quotes are resolved, so blanks inside a closing quote survive.
    while (!raw.empty() && (raw.back() == '\r' || raw.back() == ' ' || raw.back() == '\t')) {
      raw.pop_back();
    }
    std::string value;
    char quote = 0;
    // Quotes switch a state and are dropped; a quote of the other kind inside them is plain text.
    // For example, "a \"b\"" in double quotes yields a "b".
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (quote == 0 && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote != '\'' && i + 1 < raw.size()) {
        value += raw[++i];
      } else {
        value += c;
      }
    }
    // The last assignment of a repeated key wins.
    vars[key] = value;
  }
  return vars;
}

std::string KernelRelease(const RegistryHostSources& sources) {
  // A set override wins even when it is empty, which BuildKeys treats like a failed uname: no
  // kernel values.
  if (sources.kernel_release) return *sources.kernel_release;
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return u.release;
}

// The leading decimal number of `s` from `pos`, advancing `pos` past it.
std::optional<std::uint32_t> LeadingNumber(std::string_view s, std::size_t& pos) {
  std::uint32_t n = 0;
  // from_chars skips no blanks and fails on a missing digit or on overflow; `pos` then stays as it
  // was.
  auto [end, err] = std::from_chars(s.data() + pos, s.data() + s.size(), n);
  if (err != std::errc()) return std::nullopt;
  pos = static_cast<std::size_t>(end - s.data());
  return n;
}

std::vector<KeyData> BuildKeys(const MachineDescription& machine,
                               const RegistryHostSources& sources) {
  std::vector<KeyData> keys;

  KeyData bios{"HARDWARE\\DESCRIPTION\\System\\BIOS", {}};
  bool has_dmi = false;
  for (auto [name, file] :
       {std::pair{"SystemManufacturer", "sys_vendor"},
        std::pair{"SystemProductName", "product_name"}, std::pair{"BIOSVendor", "bios_vendor"},
        std::pair{"BIOSVersion", "bios_version"},
        std::pair{"BaseBoardManufacturer", "board_vendor"},
        std::pair{"BaseBoardProduct", "board_name"}}) {
    if (auto text = ReadLine(sources.dmi_folder + "/" + file)) {
      bios.values.push_back({name, Text(*text)});
      has_dmi = true;
    }
  }
  // Without one readable DMI file the key is left out, so opening it fails instead of giving an
  // empty key.
  if (has_dmi) keys.push_back(std::move(bios));

  KeyData os{"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", {}};
  auto release_vars = ReadOsRelease(sources.os_release);
  // The second file is used when the first cannot be opened; it does not fill in variables that
  // the first one lacks.
  if (!release_vars) release_vars = ReadOsRelease(sources.os_release_fallback);
  std::map<std::string, std::string> vars = release_vars.value_or(decltype(vars){});
  const std::string name = vars.count("NAME") && !vars["NAME"].empty() ? vars["NAME"] : "Linux";
  os.values.push_back({"ProductName", Text(name)});
  // operator[] yields an empty string for a missing variable, so missing and empty VERSION both
  // fall back to VERSION_ID.
  const std::string display = !vars["VERSION"].empty() ? vars["VERSION"] : vars["VERSION_ID"];
  if (!display.empty()) os.values.push_back({"DisplayVersion", Text(display)});
  const std::string kernel = KernelRelease(sources);
  std::size_t pos = 0;
  std::optional<std::uint32_t> major = LeadingNumber(kernel, pos);
  std::optional<std::uint32_t> minor;
  // For "6.1.0-13-amd64" the first call stops at the dot with 6 and the second reads 1, giving
  // "6.1". A bare "6" has no minor number and becomes "6.0".
  if (major && pos < kernel.size() && kernel[pos] == '.') {
    ++pos;
    minor = LeadingNumber(kernel, pos);
  }
  if (major) {
    const std::uint32_t m = minor.value_or(0);
    os.values.push_back({"CurrentVersion", Text(std::to_string(*major) + "." + std::to_string(m))});
    os.values.push_back({"CurrentMajorVersionNumber", Dword(*major)});
    os.values.push_back({"CurrentMinorVersionNumber", Dword(m)});
  }
  // These values need no leading number: a release of "custom" has a build but no version.
  if (!kernel.empty()) {
    os.values.push_back({"CurrentBuild", Text(kernel)});
    os.values.push_back({"CurrentBuildNumber", Text(kernel)});
  }
  keys.push_back(std::move(os));

  KeyData control{"SYSTEM\\CurrentControlSet\\Control", {}};
  if (machine.firmware.type == "bios") control.values.push_back({"PEFirmwareType", Dword(1)});
  if (machine.firmware.type == "uefi") control.values.push_back({"PEFirmwareType", Dword(2)});
  keys.push_back(std::move(control));

  // The key is missing on other firmware, which sets that case apart from UEFI with secure boot
  // off, where the value is 0.
  if (machine.firmware.type == "uefi") {
    keys.push_back({"SYSTEM\\CurrentControlSet\\Control\\SecureBoot\\State",
                    {{"UEFISecureBootEnabled", Dword(machine.firmware.secure_boot ? 1 : 0)}}});
  }

  keys.push_back({"SYSTEM\\CurrentControlSet\\Services\\TPM",
                  {{"Start", Dword(machine.tpm.present ? 3 : 4)}}});
  return keys;
}

class SnapshotKey final : public RegistryKey {
 public:
  explicit SnapshotKey(std::vector<NamedValue> values) : values_(std::move(values)) {}

  Result<RegistryValue> QueryValue(std::string_view name) override {
    for (const NamedValue& v : values_) {
      if (EqualAscii(v.name, name)) return v.value;
    }
    return Win32Error(ERROR_FILE_NOT_FOUND);
  }

 private:
  std::vector<NamedValue> values_;
};

// Holds a pointer to the description, not a copy, so the description must outlive the registry. A
// failed machine result is kept and returned from OpenKey.
class LinuxRegistry final : public Registry {
 public:
  LinuxRegistry(Result<const MachineDescription*> machine, RegistryHostSources sources)
      : machine_(std::move(machine)), sources_(std::move(sources)) {}

  Result<std::unique_ptr<RegistryKey>> OpenKey(std::uint32_t root, std::string_view subkey,
                                               std::uint32_t access) override {
    if (root != HKEY_CLASSES_ROOT && root != HKEY_CURRENT_USER && root != HKEY_LOCAL_MACHINE &&
        root != HKEY_USERS) {
      return Win32Error(ERROR_INVALID_HANDLE);
    }
    if ((access & ~kReadRights) != 0) return Win32Error(ERROR_ACCESS_DENIED);
    if (!machine_) return machine_.error();
    // The other known roots exist but are empty: the root itself opens, and any subkey is not
    // found.
    if (root != HKEY_LOCAL_MACHINE) {
      if (subkey.empty()) return std::make_unique<SnapshotKey>(std::vector<NamedValue>{});
      return Win32Error(ERROR_FILE_NOT_FOUND);
    }
    const std::string wanted = AsciiLower(subkey);
    // The empty path names the root itself; the prefix test below would not match it, as no path
    // starts with a backslash.
    bool parent = wanted.empty();
    for (KeyData& key : BuildKeys(**machine_, sources_)) {
      const std::string path = AsciiLower(key.path);
      if (path == wanted) return std::make_unique<SnapshotKey>(std::move(key.values));
      // The size test keeps the index in range, and the backslash test demands a whole path
      // component: "...\Control\Sec" is not a parent of "...\Control\SecureBoot\State".
      if (path.size() > wanted.size() && path.compare(0, wanted.size(), wanted) == 0 &&
          path[wanted.size()] == '\\') {
        parent = true;
      }
    }
    if (parent) return std::make_unique<SnapshotKey>(std::vector<NamedValue>{});
    return Win32Error(ERROR_FILE_NOT_FOUND);
  }

 private:
  Result<const MachineDescription*> machine_;
  RegistryHostSources sources_;
};

}  // namespace

std::unique_ptr<Registry> NewLinuxRegistry(const MachineDescription& machine,
                                           RegistryHostSources sources) {
  return std::make_unique<LinuxRegistry>(&machine, std::move(sources));
}

Registry& LocalRegistry() {
  // Built once, on the first call, and not deleted, so the reference stays valid while other
  // statics are destroyed at exit.
  static LinuxRegistry* registry = new LinuxRegistry(CurrentMachine(), RegistryHostSources{});
  return *registry;
}

}  // namespace kv::platform
