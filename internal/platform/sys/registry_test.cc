/*
 * Tests the Linux registry against host files in a temporary directory, and the fake registry
 * against the same not-found codes. The fixture holds a machine description and source paths; a
 * test changes them or writes files, then Query builds a new registry, opens a key and reads one
 * value. TextOf and DwordOf check the type and size of the raw data and decode it. Expected values
 * that are nullopt stand for values or keys that must be missing.
 */
#include "internal/platform/sys/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/unicode.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/sys/testing/fake_registry.h"

namespace kv::platform {
namespace {

constexpr char kBios[] = "HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr char kOs[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char kControl[] = "SYSTEM\\CurrentControlSet\\Control";
constexpr char kSecureBoot[] = "SYSTEM\\CurrentControlSet\\Control\\SecureBoot\\State";
constexpr char kTpm[] = "SYSTEM\\CurrentControlSet\\Services\\TPM";

// The text of a REG_SZ value; fails the test for another type or a missing
// terminator.
std::string TextOf(const RegistryValue& v) {
  EXPECT_EQ(v.type, REG_SZ);
  EXPECT_TRUE(v.data.size() >= 2 && v.data.size() % 2 == 0);
  EXPECT_EQ(v.data[v.data.size() - 1], 0);
  EXPECT_EQ(v.data[v.data.size() - 2], 0);
  std::u16string units;
  // The bound leaves out the terminator: with 6 bytes the loop reads the units at 0 and 2 and
  // stops before 4.
  for (std::size_t i = 0; i + 2 < v.data.size(); i += 2) {
    units.push_back(static_cast<char16_t>(GetLE16(v.data.data() + i)));
  }
  return FromUtf16(units);
}

// Expectations do not end the function, so a value of the wrong size returns 0xFFFFFFFF instead of
// being read past its end.
std::uint32_t DwordOf(const RegistryValue& v) {
  EXPECT_EQ(v.type, REG_DWORD);
  EXPECT_EQ(v.data.size(), 4u);
  return v.data.size() == 4 ? GetLE32(v.data.data()) : 0xFFFFFFFF;
}

// None of the files exist until a test calls Write, so the starting point is a host without
// os-release and DMI data.
class LinuxRegistryTest : public ::testing::Test {
 protected:
  LinuxRegistryTest() {
    sources_.os_release = dir_.Join("os-release");
    sources_.os_release_fallback = dir_.Join("usr-os-release");
    sources_.dmi_folder = dir_.Join("dmi");
    // Fixes the release so that results do not depend on the kernel running the test.
    sources_.kernel_release = "6.1.0-13-amd64";
  }

  void Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_.Join(name)).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before a query reads it.
    std::ofstream(dir_.Join(name), std::ios::trunc) << text;
  }

  // The value `name` of `key`, or the error of the open or the query.
  Result<RegistryValue> Query(const char* key, const char* name) {
    // A new registry for each query picks up the current machine_ and sources_, which tests change
    // between queries.
    auto registry = NewLinuxRegistry(machine_, sources_);
    KV_ASSIGN_OR_RETURN(auto k, registry->OpenKey(HKEY_LOCAL_MACHINE, key, KEY_QUERY_VALUE));
    return k->QueryValue(name);
  }

  kv::testing::TempDir dir_;
  MachineDescription machine_;
  RegistryHostSources sources_;
};

TEST_F(LinuxRegistryTest, MissingKeysAndValuesAreNotFound) {
  auto registry = NewLinuxRegistry(machine_, sources_);
  // The second path is a textual prefix of the SecureBoot path but ends inside a component, and
  // the third goes below a key that has no children. Neither may count as a parent key.
  for (const char* key : {"SOFTWARE\\Nope", "SYSTEM\\CurrentControlSet\\Control\\Sec",
                          "SYSTEM\\CurrentControlSet\\Services\\TPM\\Parameters"}) {
    SCOPED_TRACE(key);
    auto r = registry->OpenKey(HKEY_LOCAL_MACHINE, key, KEY_QUERY_VALUE);
    ASSERT_FALSE(r);
    EXPECT_EQ(Win32CodeOf(r.error()), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(IsNotFound(r.error()));
  }
  auto value = Query(kOs, "NoSuchValue");
  ASSERT_FALSE(value);
  EXPECT_EQ(Win32CodeOf(value.error()), ERROR_FILE_NOT_FOUND);
  // HKEY_CURRENT_USER is a known root without this subkey, so the code is not-found; 0x1234 is no
  // root at all and gives the invalid-handle code.
  auto other_root = registry->OpenKey(HKEY_CURRENT_USER, kOs, KEY_QUERY_VALUE);
  ASSERT_FALSE(other_root);
  EXPECT_EQ(Win32CodeOf(other_root.error()), ERROR_FILE_NOT_FOUND);
  auto bad_root = registry->OpenKey(0x1234, kOs, KEY_QUERY_VALUE);
  ASSERT_FALSE(bad_root);
  EXPECT_EQ(Win32CodeOf(bad_root.error()), ERROR_INVALID_HANDLE);
}

TEST_F(LinuxRegistryTest, OnlyReadRightsAreGranted) {
  auto registry = NewLinuxRegistry(machine_, sources_);
  struct Case {
    std::uint32_t access;
    std::uint32_t code;  // 0 for success
  };
  // One right outside the read set is enough for refusal, even beside an allowed one, as the row
  // with KEY_CREATE_SUB_KEY and KEY_QUERY_VALUE shows. The WOW64 flag must not cause a refusal.
  const std::vector<Case> cases = {
      {KEY_QUERY_VALUE, 0},
      {KEY_READ, 0},
      {KEY_QUERY_VALUE | KEY_WOW64_64KEY, 0},
      {KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {KEY_CREATE_SUB_KEY | KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
      {KEY_WRITE, ERROR_ACCESS_DENIED},
      {0x10000 /* DELETE */, ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.access);
    auto r = registry->OpenKey(HKEY_LOCAL_MACHINE, kOs, c.access);
    EXPECT_EQ(r ? 0 : Win32CodeOf(r.error()), c.code);
  }
}

TEST_F(LinuxRegistryTest, ParentKeysOpenWithoutValuesAndNamesIgnoreCase) {
  auto registry = NewLinuxRegistry(machine_, sources_);
  for (const char* key :
       {"", "SYSTEM", "SYSTEM\\CurrentControlSet\\Services", "software\\microsoft\\windows nt"}) {
    SCOPED_TRACE(key);
    auto r = registry->OpenKey(HKEY_LOCAL_MACHINE, key, KEY_QUERY_VALUE);
    ASSERT_TRUE(r) << r.error().message();
    // ProductName belongs to the CurrentVersion key further down and must not show through in its
    // parents.
    EXPECT_FALSE((*r)->QueryValue("ProductName"));
  }
  auto k = registry->OpenKey(HKEY_LOCAL_MACHINE, "software\\MICROSOFT\\windows nt\\currentversion",
                             KEY_QUERY_VALUE);
  ASSERT_TRUE(k);
  auto v = (*k)->QueryValue("productname");
  ASSERT_TRUE(v);
  // The fixture wrote no os-release file, so the product name is the built-in default.
  EXPECT_EQ(TextOf(*v), "Linux");
}

TEST_F(LinuxRegistryTest, OsReleaseAndKernel) {
  // For the two files nullopt means that the file does not exist; for the expected results it
  // means that the value is missing. An empty kernel string stands for an unknown release, whereas
  // nullopt there would ask the running system.
  struct Case {
    const char* name;
    std::optional<std::string> os_release, fallback;
    std::optional<std::string> kernel;
    std::optional<std::string> product, display, version, build;
    std::optional<std::uint32_t> major, minor;
  };
  // The rows cover the fall-backs one by one: VERSION before VERSION_ID, the second file when the
  // first is missing, "Linux" for a missing or empty NAME, and minor 0 when the release is just
  // "6". The release "custom" still gives a build, though no version numbers.
  const std::vector<Case> cases = {
      {"quoted values, comments",
       "# comment\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
       "VERSION=\"12 (bookworm)\"\nID=debian\n",
       std::nullopt, "6.1.0-13-amd64", "Debian GNU/Linux", "12 (bookworm)", "6.1", "6.1.0-13-amd64",
       6, 1},
      {"single quotes and escapes",
       "NAME='Fedora Linux'\nVERSION_ID=39\nPRETTY_NAME=\"a \\\"b\\\"\"\n", std::nullopt,
       "6.5.6-300.fc39.x86_64", "Fedora Linux", "39", "6.5", "6.5.6-300.fc39.x86_64", 6, 5},
      {"fall-back file", std::nullopt, "NAME=Alpine\n", "5.15", "Alpine", std::nullopt, "5.15",
       "5.15", 5, 15},
      {"no os-release at all", std::nullopt, std::nullopt, "6", "Linux", std::nullopt, "6.0", "6",
       6, 0},
      {"kernel without numbers", "NAME=\"\"\n", std::nullopt, "custom", "Linux", std::nullopt,
       std::nullopt, "custom", std::nullopt, std::nullopt},
      {"no kernel release", "NAME=X\n", std::nullopt, "", "X", std::nullopt, std::nullopt,
       std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one directory, so files of the previous row must go first. Removing a file
    // that does not exist is no error here.
    std::filesystem::remove(sources_.os_release);
    std::filesystem::remove(sources_.os_release_fallback);
    if (c.os_release) Write("os-release", *c.os_release);
    if (c.fallback) Write("usr-os-release", *c.fallback);
    sources_.kernel_release = c.kernel;
    // Turns a missing value into nullopt for comparison with the row, but insists on the not-found
    // code so that another failure cannot pass as a missing value.
    auto text = [&](const char* name) -> std::optional<std::string> {
      auto v = Query(kOs, name);
      if (!v) {
        EXPECT_EQ(Win32CodeOf(v.error()), ERROR_FILE_NOT_FOUND);
        return std::nullopt;
      }
      return TextOf(*v);
    };
    auto number = [&](const char* name) -> std::optional<std::uint32_t> {
      auto v = Query(kOs, name);
      if (!v) return std::nullopt;
      return DwordOf(*v);
    };
    EXPECT_EQ(text("ProductName"), c.product);
    EXPECT_EQ(text("DisplayVersion"), c.display);
    EXPECT_EQ(text("CurrentVersion"), c.version);
    EXPECT_EQ(text("CurrentBuild"), c.build);
    EXPECT_EQ(number("CurrentMajorVersionNumber"), c.major);
    EXPECT_EQ(number("CurrentMinorVersionNumber"), c.minor);
  }
}

TEST_F(LinuxRegistryTest, BiosKeyFromDmi) {
  // With no DMI file the whole key is missing, so here the open fails and not the query.
  auto missing = Query(kBios, "SystemManufacturer");
  ASSERT_FALSE(missing);
  EXPECT_EQ(Win32CodeOf(missing.error()), ERROR_FILE_NOT_FOUND);

  // The files are read at each open, so the queries below see them without further setup.
  Write("dmi/sys_vendor", "LENOVO\n");
  Write("dmi/product_name", "20XW0055JP\n");
  auto maker = Query(kBios, "SystemManufacturer");
  ASSERT_TRUE(maker);
  EXPECT_EQ(TextOf(*maker), "LENOVO");
  auto model = Query(kBios, "SystemProductName");
  ASSERT_TRUE(model);
  EXPECT_EQ(TextOf(*model), "20XW0055JP");
  // The key exists now, but a file that was not written leaves its own value out.
  EXPECT_FALSE(Query(kBios, "BIOSVendor"));
}

TEST_F(LinuxRegistryTest, FirmwareSecureBootAndTpmFollowTheDescription) {
  struct Case {
    const char* firmware;
    bool secure_boot;
    bool tpm;
    std::optional<std::uint32_t> pe_firmware_type, secure_boot_enabled;
    std::uint32_t tpm_start;
  };
  // Secure boot has an expected value just for "uefi", where off is 0 and not missing. An
  // "unknown" type has no PEFirmwareType either, while the TPM start value is present in each row:
  // 3 with a TPM and 4 without.
  const std::vector<Case> cases = {
      {"uefi", true, true, 2, 1, 3},
      {"uefi", false, false, 2, 0, 4},
      {"bios", false, true, 1, std::nullopt, 3},
      {"unknown", false, false, std::nullopt, std::nullopt, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.firmware) + (c.secure_boot ? " secure" : "") +
                 (c.tpm ? " tpm" : ""));
    machine_.firmware = Firmware{c.firmware, c.secure_boot};
    machine_.tpm = Tpm{c.tpm, c.tpm ? "2.0" : ""};
    auto pe = Query(kControl, "PEFirmwareType");
    EXPECT_EQ(pe ? std::optional(DwordOf(*pe)) : std::nullopt, c.pe_firmware_type);
    // For the rows without UEFI the State key itself is missing, and Query passes on the error of
    // the open.
    auto sb = Query(kSecureBoot, "UEFISecureBootEnabled");
    EXPECT_EQ(sb ? std::optional(DwordOf(*sb)) : std::nullopt, c.secure_boot_enabled);
    if (!sb) {
      EXPECT_EQ(Win32CodeOf(sb.error()), ERROR_FILE_NOT_FOUND);
    }
    auto start = Query(kTpm, "Start");
    ASSERT_TRUE(start);
    EXPECT_EQ(DwordOf(*start), c.tpm_start);
  }
}

// The fake answers missing keys and values with the stand-in's codes.
TEST(FakeRegistryTest, MissingKeysAndValuesAreNotFound) {
  testing::FakeRegistry registry;
  registry.SetDword(kTpm, "Start", 3);
  auto missing = registry.OpenKey(HKEY_LOCAL_MACHINE, kOs, KEY_QUERY_VALUE);
  ASSERT_FALSE(missing);
  EXPECT_EQ(Win32CodeOf(missing.error()), ERROR_FILE_NOT_FOUND);
  // Path and value name are given in another case than they were set, to check that the fake
  // ignores case as the Linux registry does.
  auto key = registry.OpenKey(HKEY_LOCAL_MACHINE, "system\\currentcontrolset\\services\\tpm",
                              KEY_QUERY_VALUE);
  ASSERT_TRUE(key);
  auto start = (*key)->QueryValue("START");
  ASSERT_TRUE(start);
  EXPECT_EQ(DwordOf(*start), 3u);
  auto value = (*key)->QueryValue("Type");
  ASSERT_FALSE(value);
  EXPECT_EQ(Win32CodeOf(value.error()), ERROR_FILE_NOT_FOUND);
  // Destroying the key is what counts as closing it. The failed open above is not counted, so both
  // counters end at 1.
  key->reset();
  EXPECT_EQ(registry.opened(), 1);
  EXPECT_EQ(registry.closed(), 1);
}

}  // namespace
}  // namespace kv::platform
