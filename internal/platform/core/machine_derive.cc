/*
 * Collects the machine facts from the running Linux host through /sys, /proc and the host name.
 * Nothing here reports an error: what cannot be read leaves its field empty or at its default.
 * DeriveMachineDescription starts from HostFacts, adds the disks in name order and then ties C: to
 * one of them by its position in that order, or to a device path when no listed disk fits.
 */
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/platform/core/machine.h"

namespace kv::platform {
namespace {

// A missing file and a blank one both give "", which callers take as unknown. Blanks are cut at
// both ends, so "  Disk 1 \n" gives "Disk 1".
std::string ReadSmall(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  std::size_t start = s.find_first_not_of(' ');
  return start == std::string::npos ? std::string() : s.substr(start);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // The error_code overload makes a failed lookup count as absent instead of throwing.
  return std::filesystem::exists(path, ec);
}

// Decodes the octal escapes (\040 for a blank) of a mountinfo field.
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Three characters must follow the backslash. "\134" gives 1*64 + 3*8 + 4 = 92, a backslash;
    // the loop's own step then skips the fourth character. A backslash without three octal digits
    // is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const std::string oct = s.substr(i + 1, 3);
      if (std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The mount source and file-system type of the mount at "/", the last such line.
std::pair<std::string, std::string> RootMount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  std::pair<std::string, std::string> found;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // Ten fields are the least a full line has: six fixed ones, the dash, type, source and super
    // options. Optional fields may sit before the dash, hence the search from index 6. "36 35 8:3
    // / / rw - ext4 /dev/sda3 rw" gives "/dev/sda3" and "ext4".
    if (f.size() < 10 || f[4] != "/") continue;
    auto dash = std::find(f.begin() + 6, f.end(), "-");
    if (dash == f.end() || f.end() - dash < 3) continue;
    // Overwriting keeps the last match, since a later mount at "/" covers an earlier one.
    found = {Unescape(*(dash + 2)), *(dash + 1)};
  }
  return found;
}

bool IsDiskName(const std::string& name) {
  for (const char* skip : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"}) {
    // With position 0, rfind tests only the start of the name: "sda" passes, "sr0" does not.
    if (name.rfind(skip, 0) == 0) return false;
  }
  return true;
}

// The name settles the clear cases; otherwise the resolved device path is searched for a bus
// component. If it cannot be resolved, the path is empty, no search matches and the bus stays
// unknown.
std::string BusOf(const std::string& name) {
  if (name.rfind("nvme", 0) == 0) return "nvme";
  if (name.rfind("vd", 0) == 0) return "virtio";
  if (name.rfind("mmcblk", 0) == 0) return "sd";
  std::error_code ec;
  auto real = std::filesystem::canonical("/sys/block/" + name + "/device", ec).string();
  if (real.find("/usb") != std::string::npos) return "usb";
  if (real.find("/ata") != std::string::npos) return "sata";
  if (real.find("/virtio") != std::string::npos) return "virtio";
  return {};
}

}  // namespace

MachineDescription HostFacts() {
  MachineDescription m;
  char host[256] = {};
  // The last byte is held back and stays zero, so even a truncated name is terminated.
  if (::gethostname(host, sizeof host - 1) == 0) m.computer_name = host;
  if (Exists("/sys/firmware/efi")) {
    m.firmware.type = "uefi";
    // The variable's data follows its four attribute bytes; 1 means enabled.
    std::ifstream sb("/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c",
                     std::ios::binary);
    char buf[5] = {};
    if (sb.read(buf, 5)) m.firmware.secure_boot = buf[4] == 1;
  } else {
    m.firmware.type = "bios";
  }
  if (Exists("/sys/class/tpm/tpm0")) {
    m.tpm.present = true;
    std::string major = ReadSmall("/sys/class/tpm/tpm0/tpm_version_major");
    // Any other or unreadable major version leaves the version empty while the TPM still counts as
    // present.
    m.tpm.version = major == "2" ? "2.0" : major == "1" ? "1.2" : "";
  }
  return m;
}

MachineDescription DeriveMachineDescription() {
  MachineDescription m = HostFacts();

  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/sys/block", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (IsDiskName(name)) names.push_back(name);
  }
  // Directory order is unspecified, so sorting fixes the drive numbers. The loop below adds one
  // drive per name, which keeps positions in `names` and `m.drives` equal; `c.disk` depends on
  // that.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string sys = "/sys/block/" + name;
    PhysicalDrive d;
    d.path = "/dev/" + name;
    d.vendor = ReadSmall(sys + "/device/vendor");
    d.product = ReadSmall(sys + "/device/model");
    d.serial = ReadSmall(sys + "/device/serial");
    if (d.serial.empty()) d.serial = ReadSmall(sys + "/serial");
    d.bus = BusOf(name);
    m.drives.push_back(std::move(d));
  }

  DriveLetter c;
  c.letter = 'C';
  c.root = "/";
  auto [source, fstype] = RootMount();
  // A source such as "overlay" or "tmpfs" names no device, so C: then has just its root and
  // file-system type.
  if (!source.empty() && source.front() == '/') {
    // A partition of a listed drive is named by disk and partition; anything else
    // (the whole drive, a loop device) by its device.
    const std::string base = std::filesystem::path(source).filename().string();
    const std::string part = ReadSmall("/sys/class/block/" + base + "/partition");
    std::string parent;
    if (!part.empty()) {
      // The link for sda3 resolves to a folder inside that of sda, so the parent folder's name is
      // the disk's name.
      auto real = std::filesystem::canonical("/sys/class/block/" + base, ec);
      if (!ec) parent = real.parent_path().filename().string();
    }
    auto it = std::find(names.begin(), names.end(), parent);
    std::uint32_t number = 0;
    auto [end, err] = std::from_chars(part.data(), part.data() + part.size(), number);
    // The number must use up the whole text and be above 0, and the parent must be a listed disk.
    // With disks nvme0n1 and sda, "/dev/sda3" gives disk 1, partition 3.
    if (!part.empty() && err == std::errc() && end == part.data() + part.size() && number > 0 &&
        it != names.end()) {
      c.disk = static_cast<std::uint32_t>(it - names.begin());
      c.partition = number;
    } else {
      c.device = source;
    }
  }
  c.file_system = fstype;
  m.letters.push_back(std::move(c));
  return m;
}

}  // namespace kv::platform
