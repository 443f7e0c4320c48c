/*
 * Runs Capture over the Linux implementations of the registry and host interfaces instead of
 * fakes. A JSON machine description is loaded from a file and handed to both implementations, and
 * the resulting record is checked as a whole in JSON form or field by field. The first test also
 * redirects the OS, DMI and kernel facts to its own values, which makes its full output
 * predictable; the later tests read the real host and so assert less.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/hostenv/capture.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/platform/sys/host_info.h"
#include "internal/platform/sys/registry.h"

namespace kv::hostenv {
namespace {

// Always fails, which keeps the test machine's own drives out of the record and the disk list out
// of the expected JSON.
class NoDisks final : public DiskLister {
 public:
  Result<std::vector<PhysicalDisk>> ListPhysicalDisks() override { return Error("none"); }
};

// Capture over the Linux stand-ins, with a machine description file whose facts
// replace the host's and host files of the test's own.
TEST(CaptureOnLinuxTest, MachineDescriptionOverridesTheHostFacts) {
  platform::testing::TempDir dir;
  // The stream is a temporary, closed at the end of the statement, so the text is in the file
  // before anything reads it.
  std::ofstream(dir.Join("os-release")) << "# test system\n"
                                           "NAME=\"Debian GNU/Linux\"\n"
                                           "VERSION_ID=\"12\"\n"
                                           "VERSION=\"12 (bookworm)\"\n";
  std::filesystem::create_directory(dir.Join("dmi"));
  std::ofstream(dir.Join("dmi/sys_vendor")) << "QEMU\n";
  std::ofstream(dir.Join("dmi/product_name")) << "Standard PC (Q35 + ICH9, 2009)\n";

  struct Case {
    const char* name;
    const char* description;
    std::string want;
  };
  // The rows also pin what an omitted fact means. UEFI without a "secure_boot" entry reads "Off",
  // while BIOS reads "Unknown". A present TPM without a version yields no "tpm_ready" key, because
  // Capture then falls back to the service start type. The dotted computer name in the first row
  // comes out cut at its first dot.
  const std::vector<Case> cases = {
      {"UEFI with Secure Boot and TPM 2.0",
       R"({"computer_name": "Kelvora-PC.example.lan",
           "firmware": {"type": "uefi", "secure_boot": true},
           "tpm": {"present": true, "version": "2.0"}})",
       R"json({
  "hostname": "Kelvora-PC",
  "manufacturer": "QEMU",
  "model": "Standard PC (Q35 + ICH9, 2009)",
  "os_caption": "Debian GNU/Linux 12 (bookworm)",
  "os_version": "6.1",
  "os_build": "6.1.0-13-amd64",
  "firmware_type": "UEFI",
  "secure_boot": "On",
  "tpm_present": true,
  "tpm_ready": true,
  "tpm_enabled": true
}
)json"},
      {"BIOS without a TPM",
       R"({"computer_name": "old-pc", "firmware": {"type": "bios"}, "tpm": {"present": false}})",
       R"json({
  "hostname": "old-pc",
  "manufacturer": "QEMU",
  "model": "Standard PC (Q35 + ICH9, 2009)",
  "os_caption": "Debian GNU/Linux 12 (bookworm)",
  "os_version": "6.1",
  "os_build": "6.1.0-13-amd64",
  "firmware_type": "BIOS",
  "secure_boot": "Unknown",
  "tpm_present": false,
  "tpm_enabled": false
}
)json"},
      {"UEFI without Secure Boot, TPM of unknown version",
       R"({"computer_name": "vm", "firmware": {"type": "uefi"}, "tpm": {"present": true}})",
       R"json({
  "hostname": "vm",
  "manufacturer": "QEMU",
  "model": "Standard PC (Q35 + ICH9, 2009)",
  "os_caption": "Debian GNU/Linux 12 (bookworm)",
  "os_version": "6.1",
  "os_build": "6.1.0-13-amd64",
  "firmware_type": "UEFI",
  "secure_boot": "Off",
  "tpm_present": true,
  "tpm_enabled": true
}
)json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Join("machine.json");
    // Each row overwrites the same file, so the description must be loaded after this and before
    // the next row.
    std::ofstream(path, std::ios::trunc) << c.description;
    auto machine = platform::LoadMachineDescription(path);
    ASSERT_TRUE(machine) << machine.error().message();
    platform::RegistryHostSources sources;
    sources.os_release = dir.Join("os-release");
    // Names a file this test does not create, so the host's own release file cannot supply a
    // value.
    sources.os_release_fallback = dir.Join("missing");
    sources.dmi_folder = dir.Join("dmi");
    // The expected build is this whole string, and the expected version its first two numbers,
    // "6.1".
    sources.kernel_release = "6.1.0-13-amd64";
    auto registry = platform::NewLinuxRegistry(*machine, sources);
    auto host = platform::NewLinuxHostInfo(*machine);
    NoDisks disks;
    // CaptureSources holds references, so these objects must live through the call. Since all
    // three members are given, the default initializers do not run and the process-wide sources
    // stay out of the test.
    Environment env = Capture({.host = *host, .registry = *registry, .disks = disks});
    EXPECT_EQ(JsonIndent(ToJson(env)), c.want);
  }
}

// A description that names no computer leaves the host's own name in place.
TEST(CaptureOnLinuxTest, DescriptionWithoutAComputerNameKeepsTheHostName) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("machine.json");
  std::ofstream(path) << R"({"firmware": {"type": "bios"}})";
  auto machine = platform::LoadMachineDescription(path);
  ASSERT_TRUE(machine) << machine.error().message();
  // The buffer is zeroed and its last byte is withheld from gethostname, so the name is terminated
  // even if it fills the space offered.
  char buf[256] = {};
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  const std::string host_name(buf);
  auto registry = platform::NewLinuxRegistry(*machine);
  auto host = platform::NewLinuxHostInfo(*machine);
  NoDisks disks;
  Environment env = Capture({.host = *host, .registry = *registry, .disks = disks});
  // Compares with the part before the first dot. For a name without a dot, find gives npos and
  // substr keeps the whole name.
  EXPECT_EQ(env.Hostname, host_name.substr(0, host_name.find('.')));
  EXPECT_EQ(env.FirmwareType, "BIOS");
  EXPECT_EQ(env.SecureBoot, "Unknown");
}

// The host as it is: whatever it runs, the record names its system and firmware.
TEST(CaptureOnLinuxTest, ThisHost) {
  // No description file is involved here, so the checks accept whatever a host may report, such as
  // either firmware type.
  const platform::MachineDescription machine = platform::HostFacts();
  auto registry = platform::NewLinuxRegistry(machine);
  auto host = platform::NewLinuxHostInfo(machine);
  NoDisks disks;
  Environment env = Capture({.host = *host, .registry = *registry, .disks = disks});
  EXPECT_FALSE(env.Hostname.empty());
  EXPECT_FALSE(env.OSCaption.empty());
  EXPECT_NE(env.OSVersion.find('.'), std::string::npos) << env.OSVersion;
  EXPECT_TRUE(env.FirmwareType == "BIOS" || env.FirmwareType == "UEFI") << env.FirmwareType;
  // Asks only that the TPM question was answered; both true and false pass.
  EXPECT_TRUE(env.TPMPresent.has_value());
}

}  // namespace
}  // namespace kv::hostenv
