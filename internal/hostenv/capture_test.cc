/*
 * Drives Capture with a fake host, registry and disk listing and checks the record it returns.
 * Most tests are tables: a row prepares a fresh fake registry, Capture runs once, and the fields
 * of one topic are compared. Rows often give two sources conflicting answers, so that the result
 * shows which one was used. The fixture's own fakes start out without answers, which makes them
 * neutral partners for the source under test. Some tests compare compact JSON instead, since it
 * also shows which fields were left unset.
 */
#include "internal/hostenv/capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/sys/testing/fake_host_info.h"
#include "internal/platform/sys/testing/fake_registry.h"

namespace kv::hostenv {
namespace {

using platform::testing::FakeHostInfo;
using platform::testing::FakeRegistry;

// These paths are repeated because the constants in capture.cc are local to that file. They must
// match those exactly, or the fakes would be filled under keys that Capture does not open.
constexpr char kBios[] = "HARDWARE\\DESCRIPTION\\System\\BIOS";
constexpr char kOs[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr char kControl[] = "SYSTEM\\CurrentControlSet\\Control";
constexpr char kSecureBoot[] = "SYSTEM\\CurrentControlSet\\Control\\SecureBoot\\State";
constexpr char kTpm[] = "SYSTEM\\CurrentControlSet\\Services\\TPM";

class FakeDisks final : public DiskLister {
 public:
  // Starts as a failure, so tests that do not care about disks get a record without any; the disk
  // test assigns its own list.
  Result<std::vector<PhysicalDisk>> answer = Error("no disks");
  Result<std::vector<PhysicalDisk>> ListPhysicalDisks() override { return answer; }
};

class CaptureTest : public ::testing::Test {
 protected:
  // Reads the fixture's fakes as they stand at the moment of the call, so a test may change them
  // and run again. Their logs belong to the fixture, not to a single run.
  Environment Run() { return Capture({.host = host_, .registry = registry_, .disks = disks_}); }

  FakeHostInfo host_;
  FakeRegistry registry_;
  FakeDisks disks_;
};

TEST_F(CaptureTest, NothingKnownLeavesOnlyFirmwareAndSecureBootUnknown) {
  Environment env = Run();
  // These two fields are set to "Unknown" when nothing answers; the rest stay empty or unset and
  // are left out of the JSON.
  EXPECT_EQ(JsonCompact(ToJson(env)), R"({"firmware_type":"Unknown","secure_boot":"Unknown"})");
}

TEST_F(CaptureTest, HostnameIsThePhysicalDnsHostNameOrEmpty) {
  host_.SetComputerName(std::string("kelvora-pc"));
  EXPECT_EQ(Run().Hostname, "kelvora-pc");
  // Checked before the second run, while the log can hold only the first run's request; the
  // assertion also guards the index below.
  ASSERT_EQ(host_.name_formats().size(), 1u);
  EXPECT_EQ(host_.name_formats()[0], platform::ComputerNamePhysicalDnsHostname);

  // Replaces the earlier name with a failure, which must give an empty name and not the previous
  // one.
  host_.SetComputerName(platform::Win32Error(platform::ERROR_MORE_DATA));
  EXPECT_EQ(Run().Hostname, "");
}

TEST_F(CaptureTest, EveryKeyIsOpenedForQueryingOnlyAndClosed) {
  // The keys are added without values, because a key that does not exist could not be opened and
  // closed. The control and TPM keys are reached only because the untouched host_ fake answers
  // neither the firmware nor the TPM call.
  for (const char* key : {kBios, kOs, kControl, kSecureBoot, kTpm}) registry_.AddKey(key);
  Run();
  EXPECT_EQ(registry_.opened(), 5);
  EXPECT_EQ(registry_.closed(), 5);
  for (std::uint32_t access : registry_.access_log()) {
    EXPECT_EQ(access, platform::KEY_QUERY_VALUE);
  }
}

// Registry contents for one case, applied to a fresh fake.
using RegistrySetup = std::function<void(FakeRegistry&)>;

// Manufacturer and model are read independently, so one may be present while the other is empty.
TEST_F(CaptureTest, BiosIdentity) {
  struct Case {
    const char* name;
    RegistrySetup setup;
    std::string manufacturer, model;
  };
  const std::vector<Case> cases = {
      {"both values, blanks trimmed",
       [](FakeRegistry& r) {
         r.SetString(kBios, "SystemManufacturer", "  LENOVO \t");
         r.SetString(kBios, "SystemProductName", " 20XW0055JP ");
       },
       "LENOVO", "20XW0055JP"},
      {"expandable text is read as it stands",
       [](FakeRegistry& r) {
         // The percent signs must survive: the text is returned as stored, with no environment
         // variable substituted.
         r.SetString(kBios, "SystemManufacturer", "%MAKER%", platform::REG_EXPAND_SZ);
       },
       "%MAKER%", ""},
      {"model missing", [](FakeRegistry& r) { r.SetString(kBios, "SystemManufacturer", "Dell"); },
       "Dell", ""},
      {"value of another type counts as absent",
       [](FakeRegistry& r) {
         // Neither type counts as text here: a number is not converted, and a multi-string is
         // rejected although its data is also made of characters.
         r.SetDword(kBios, "SystemManufacturer", 7);
         r.SetString(kBios, "SystemProductName", "X1", platform::REG_MULTI_SZ);
       },
       "", ""},
      {"key missing", [](FakeRegistry& r) { r.SetString(kOs, "SystemManufacturer", "Dell"); }, "",
       ""},
      {"key fails to open",
       [](FakeRegistry& r) {
         // The value exists, so the empty result can come only from the refused open set up on the
         // next line.
         r.SetString(kBios, "SystemManufacturer", "Dell");
         r.FailOpen(kBios, platform::Win32Error(platform::ERROR_ACCESS_DENIED));
       },
       "", ""},
      {"Japanese maker name",
       [](FakeRegistry& r) { r.SetString(kBios, "SystemManufacturer", "富士通"); }, "富士通", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new registry per row keeps values of earlier rows from leaking in; host_ and disks_ can be
    // shared because the rows do not change them.
    FakeRegistry registry;
    c.setup(registry);
    Environment env = Capture({.host = host_, .registry = registry, .disks = disks_});
    EXPECT_EQ(env.Manufacturer, c.manufacturer);
    EXPECT_EQ(env.Model, c.model);
  }
}

// Covers how the caption is joined from two texts and how the version is chosen between numbers
// and text.
TEST_F(CaptureTest, OsIdentity) {
  struct Case {
    const char* name;
    RegistrySetup setup;
    std::string caption, version, build;
  };
  const std::vector<Case> cases = {
      {"current Windows",
       [](FakeRegistry& r) {
         r.SetString(kOs, "ProductName", "Windows 10 Pro");
         r.SetString(kOs, "DisplayVersion", "22H2");
         r.SetString(kOs, "CurrentBuild", "19045");
         // Present next to the numeric version to show that the numbers win: the result is "10.0",
         // not "6.3".
         r.SetString(kOs, "CurrentVersion", "6.3");
         r.SetDword(kOs, "CurrentMajorVersionNumber", 10);
         r.SetDword(kOs, "CurrentMinorVersionNumber", 0);
       },
       "Windows 10 Pro 22H2", "10.0", "19045"},
      {"no display version gives the bare product name",
       [](FakeRegistry& r) {
         r.SetString(kOs, "ProductName", "Windows 7 Professional");
         r.SetString(kOs, "CurrentVersion", "6.1");
         r.SetString(kOs, "CurrentBuild", "7601");
       },
       "Windows 7 Professional", "6.1", "7601"},
      {"major number 0 takes the version text",
       [](FakeRegistry& r) {
         r.SetDword(kOs, "CurrentMajorVersionNumber", 0);
         // Must not show up in the result: with major 0 the minor number is ignored and the
         // trimmed text "6.3" is used.
         r.SetDword(kOs, "CurrentMinorVersionNumber", 3);
         r.SetString(kOs, "CurrentVersion", " 6.3 ");
       },
       "", "6.3", ""},
      {"minor number absent counts as 0",
       [](FakeRegistry& r) {
         // Stored as a QWORD to show that both integer widths are accepted. The missing minor
         // number becomes 0, giving "10.0".
         r.SetQword(kOs, "CurrentMajorVersionNumber", 10);
         r.SetString(kOs, "CurrentVersion", "6.3");
       },
       "", "10.0", ""},
      {"major number as text is not a number",
       [](FakeRegistry& r) {
         // The digits are not parsed, so this counts as no number and the version text is used
         // instead.
         r.SetString(kOs, "CurrentMajorVersionNumber", "10");
         r.SetString(kOs, "CurrentVersion", "6.3");
       },
       "", "6.3", ""},
      {"blanks around the texts are trimmed",
       [](FakeRegistry& r) {
         // Trimming happens after joining. The blank after "Home", the joining blank and the blank
         // before "23H2" all stay, which explains the three blanks in the expected caption.
         r.SetString(kOs, "ProductName", " Windows 11 Home ");
         r.SetString(kOs, "DisplayVersion", " 23H2 ");
         r.SetString(kOs, "CurrentBuild", " 22631 ");
       },
       "Windows 11 Home   23H2", "", "22631"},
      {"display version without a product name",
       [](FakeRegistry& r) { r.SetString(kOs, "DisplayVersion", "24H2"); }, "24H2", "", ""},
      {"text stops at its first zero unit, with or without a terminator",
       [](FakeRegistry& r) {
         // The zero unit after "Win" ends the text, so the "X" stored behind it must not appear.
         r.SetValue(kOs, "ProductName", platform::REG_SZ,
                    Bytes{'W', 0, 'i', 0, 'n', 0, 0, 0, 'X', 0});
         // Five bytes without a terminator: two whole units give "12", and the odd last byte is
         // dropped.
         r.SetValue(kOs, "CurrentBuild", platform::REG_SZ, Bytes{'1', 0, '2', 0, '3'});
       },
       "Win", "", "12"},
      {"key missing", [](FakeRegistry& r) { r.SetString(kBios, "ProductName", "Windows"); }, "", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry registry;
    c.setup(registry);
    Environment env = Capture({.host = host_, .registry = registry, .disks = disks_});
    EXPECT_EQ(env.OSCaption, c.caption);
    EXPECT_EQ(env.OSVersion, c.version);
    EXPECT_EQ(env.OSBuild, c.build);
  }
}

TEST_F(CaptureTest, FirmwareType) {
  // Two different failures, a procedure that does not exist and a call that fails, must lead to
  // the same registry fallback.
  const Error missing = platform::Win32Error(platform::ERROR_PROC_NOT_FOUND);
  const Error failed = platform::Win32Error(platform::ERROR_INVALID_FUNCTION);
  struct Case {
    const char* name;
    Result<std::uint32_t> procedure;
    std::optional<std::uint32_t> pe_firmware_type;  // registry fall-back
    std::string want;
  };
  // Where the procedure answers, the registry holds a different type on purpose, so using the
  // wrong source would change the result. An answer of 0 or 3 still counts as an answer and gives
  // "Unknown" although the registry says 2.
  const std::vector<Case> cases = {
      {"procedure says BIOS", 1u, 2u, "BIOS"},
      {"procedure says UEFI", 2u, 1u, "UEFI"},
      {"procedure says unknown: the registry is not asked", 0u, 2u, "Unknown"},
      {"procedure gives another number", 3u, 2u, "Unknown"},
      {"procedure missing, registry BIOS", missing, 1u, "BIOS"},
      {"procedure missing, registry UEFI", missing, 2u, "UEFI"},
      {"call fails, registry UEFI", failed, 2u, "UEFI"},
      {"procedure missing, registry another number", missing, 3u, "Unknown"},
      {"procedure missing, registry 0", missing, 0u, "Unknown"},
      {"procedure missing, value absent", missing, std::nullopt, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostInfo host;
    host.SetFirmwareType(c.procedure);
    FakeRegistry registry;
    // The key exists in each row, so the row without a number tests a missing value, not a missing
    // key.
    registry.AddKey(kControl);
    if (c.pe_firmware_type) registry.SetDword(kControl, "PEFirmwareType", *c.pe_firmware_type);
    Environment env = Capture({.host = host, .registry = registry, .disks = disks_});
    EXPECT_EQ(env.FirmwareType, c.want);
  }

  // Kept outside the table because the rows can hold only a DWORD. It relies on host_ having no
  // firmware answer, so that the registry is consulted at all.
  SCOPED_TRACE("registry value as text");
  FakeRegistry registry;
  registry.SetString(kControl, "PEFirmwareType", "2");
  EXPECT_EQ(Capture({.host = host_, .registry = registry, .disks = disks_}).FirmwareType,
            "Unknown");
}

TEST_F(CaptureTest, SecureBootState) {
  struct Case {
    const char* name;
    RegistrySetup setup;
    std::string want;
  };
  // Only the number 1 means "On", in either integer width. The 2 row separates that rule from a
  // test for nonzero, and the text row shows that a value of the wrong type is treated like a
  // missing one.
  const std::vector<Case> cases = {
      {"enabled", [](FakeRegistry& r) { r.SetDword(kSecureBoot, "UEFISecureBootEnabled", 1); },
       "On"},
      {"disabled", [](FakeRegistry& r) { r.SetDword(kSecureBoot, "UEFISecureBootEnabled", 0); },
       "Off"},
      {"another number",
       [](FakeRegistry& r) { r.SetDword(kSecureBoot, "UEFISecureBootEnabled", 2); }, "Off"},
      {"as a QWORD", [](FakeRegistry& r) { r.SetQword(kSecureBoot, "UEFISecureBootEnabled", 1); },
       "On"},
      {"as text", [](FakeRegistry& r) { r.SetString(kSecureBoot, "UEFISecureBootEnabled", "1"); },
       "Unknown"},
      {"value missing", [](FakeRegistry& r) { r.AddKey(kSecureBoot); }, "Unknown"},
      {"State key missing", [](FakeRegistry& r) { r.AddKey(kControl); }, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry registry;
    c.setup(registry);
    EXPECT_EQ(Capture({.host = host_, .registry = registry, .disks = disks_}).SecureBoot, c.want);
  }
}

TEST_F(CaptureTest, TpmState) {
  using platform::TBS_E_TPM_NOT_FOUND;
  using platform::TBS_SUCCESS;
  struct Case {
    const char* name;
    std::optional<std::uint32_t> tbs_result;  // nullopt: the procedure is missing
    std::uint32_t tpm_version;
    std::optional<std::uint32_t> start;  // the TPM service's start type
    std::string want;                    // the TPM keys of the JSON form
  };
  // The first row pairs a reported TPM with a disabled service to show that the direct answer
  // wins. The version 0 row shows that success alone is not enough. "tpm_ready" appears only where
  // the direct answer is used; start type 1 gives present but not enabled, and with no service the
  // TPM keys vanish altogether.
  const std::vector<Case> cases = {
      {"TPM 2.0 reported", TBS_SUCCESS, 2, 4,
       R"("tpm_present":true,"tpm_ready":true,"tpm_enabled":true)"},
      {"TPM 1.2 reported", TBS_SUCCESS, 1, std::nullopt,
       R"("tpm_present":true,"tpm_ready":true,"tpm_enabled":true)"},
      {"version 0 falls back to the service", TBS_SUCCESS, 0, 3,
       R"("tpm_present":true,"tpm_enabled":true)"},
      {"no TPM, service on demand", TBS_E_TPM_NOT_FOUND, 2, 3,
       R"("tpm_present":true,"tpm_enabled":true)"},
      {"no TPM, service automatic", TBS_E_TPM_NOT_FOUND, 0, 2,
       R"("tpm_present":true,"tpm_enabled":true)"},
      {"no TPM, service disabled", TBS_E_TPM_NOT_FOUND, 0, 4,
       R"("tpm_present":false,"tpm_enabled":false)"},
      {"procedure missing, service at system start", std::nullopt, 0, 1,
       R"("tpm_present":true,"tpm_enabled":false)"},
      {"procedure missing, no service", std::nullopt, 0, std::nullopt, ""},
      {"no TPM, no service", TBS_E_TPM_NOT_FOUND, 0, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHostInfo host;
    // Without a result the new fake is left as constructed, which serves as the missing procedure.
    if (c.tbs_result) host.SetTpm(*c.tbs_result, c.tpm_version);
    FakeRegistry registry;
    if (c.start) registry.SetDword(kTpm, "Start", *c.start);
    Environment env = Capture({.host = host, .registry = registry, .disks = disks_});
    // The closing brace is left off so that the row's TPM keys can be appended after a comma; it
    // is added in the comparison. An empty `want` adds no comma, which keeps the text valid JSON.
    std::string want = R"({"firmware_type":"Unknown","secure_boot":"Unknown")";
    if (!c.want.empty()) want += "," + c.want;
    EXPECT_EQ(JsonCompact(ToJson(env)), want + "}");
  }
}

// The request must arrive with its version field already set: the first four bytes are 1 in
// little-endian order and the other twelve are zero.
TEST_F(CaptureTest, TpmIsAskedWithAVersionOneRecordOfSixteenBytes) {
  host_.SetTpm(platform::TBS_SUCCESS, 2);
  Run();
  ASSERT_EQ(host_.tpm_requests().size(), 1u);
  EXPECT_EQ(host_.tpm_requests()[0], (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST_F(CaptureTest, Disks) {
  // The numbers skip 2, so an ID taken from the position in the list would show up as a mismatch:
  // the third entry must be "3", not "2". The entries also cover a name with both parts, with
  // either part alone and with neither.
  disks_.answer = std::vector<PhysicalDisk>{
      {.Number = 0,
       .Size = 512110190592,
       .BusName = "NVMe",
       .Vendor = "",
       .Product = "Samsung SSD 980"},
      {.Number = 1, .Size = 4000787030016, .BusName = "SATA", .Vendor = "", .Product = ""},
      {.Number = 3, .Size = 0, .BusName = "", .Vendor = "WD", .Product = ""},
      {.Number = 4, .Size = 1, .BusName = "USB", .Vendor = "JMicron", .Product = "Tech"},
  };
  Environment env = Run();
  ASSERT_EQ(env.Disks.size(), 4u);
  // The empty fourth member is a field that Capture does not fill in.
  EXPECT_EQ(env.Disks[0], (DiskInfo{"0", "Samsung SSD 980", "NVMe", "", 512110190592}));
  EXPECT_EQ(env.Disks[1], (DiskInfo{"1", "Disk 1", "SATA", "", 4000787030016}));
  EXPECT_EQ(env.Disks[2], (DiskInfo{"3", "WD", "", "", 0}));
  EXPECT_EQ(env.Disks[3], (DiskInfo{"4", "JMicron Tech", "USB", "", 1}));
  // An empty bus name and a size of 0 are omitted from the JSON, not written as empty values.
  EXPECT_EQ(JsonCompact(ToJson(env.Disks[2])), R"({"device_id":"3","friendly_name":"WD"})");

  // The same fixture now fails after a good listing. Each run builds a new record, so none of the
  // four disks may remain.
  disks_.answer = Error("物理ディスクが見つかりません");
  EXPECT_TRUE(Run().Disks.empty());
}

}  // namespace
}  // namespace kv::hostenv
