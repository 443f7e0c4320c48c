/*
 * Checks the Linux host facts through the public interface, with a fresh machine description for
 * each case. The description is declared before the host built on it, because the host keeps a
 * pointer to it. Tables pair an input with the wanted result, and SCOPED_TRACE names the failing
 * row.
 */
#include "internal/platform/sys/host_info.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/platform/core/win32.h"

namespace kv::platform {
namespace {

TEST(LinuxHostInfoTest, ComputerNameForms) {
  struct Case {
    const char* name;
    ComputerNameFormat format;
    std::string want;
  };
  // The long name shows the NetBIOS cut: "workstation" is 11 bytes, so 15 bytes end after "-wit".
  // "solo" has no dot, so its domain is an empty success and not an error.
  const std::vector<Case> cases = {
      {"Kelvora-PC.example.lan", ComputerNamePhysicalDnsHostname, "Kelvora-PC"},
      {"Kelvora-PC.example.lan", ComputerNameDnsHostname, "Kelvora-PC"},
      {"Kelvora-PC.example.lan", ComputerNamePhysicalDnsDomain, "example.lan"},
      {"Kelvora-PC.example.lan", ComputerNameDnsFullyQualified, "Kelvora-PC.example.lan"},
      {"Kelvora-PC.example.lan", ComputerNamePhysicalNetBIOS, "KELVORA-PC"},
      {"workstation-with-a-long-name", ComputerNameNetBIOS, "WORKSTATION-WIT"},
      {"solo", ComputerNameDnsDomain, ""},
      {"solo", ComputerNamePhysicalDnsFullyQualified, "solo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " form " + std::to_string(c.format));
    MachineDescription machine;
    machine.computer_name = c.name;
    auto host = NewLinuxHostInfo(machine);
    auto r = host->GetComputerNameEx(c.format);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST(LinuxHostInfoTest, ComputerNameFallsBackToTheHostName) {
  char buf[256] = {};
  // The expected name is read from the running system, so the test does not depend on what the
  // host is called.
  ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
  const std::string host_name = buf;
  MachineDescription machine;  // no computer name
  auto host = NewLinuxHostInfo(machine);
  auto r = host->GetComputerNameEx(ComputerNamePhysicalDnsFullyQualified);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, host_name);

  // 8 is one past the highest form, the first value the range check must refuse.
  auto bad = host->GetComputerNameEx(static_cast<ComputerNameFormat>(8));
  ASSERT_FALSE(bad);
  EXPECT_EQ(Win32CodeOf(bad.error()), ERROR_INVALID_PARAMETER);
}

TEST(LinuxHostInfoTest, FirmwareType) {
  struct Case {
    const char* type;
    std::uint32_t want;
  };
  for (const Case& c : std::vector<Case>{{"bios", FirmwareTypeBios},
                                         {"uefi", FirmwareTypeUefi},
                                         {"unknown", FirmwareTypeUnknown}}) {
    SCOPED_TRACE(c.type);
    MachineDescription machine;
    machine.firmware.type = c.type;
    // The temporary host lives until the end of this statement, and the result holds its number by
    // value, so `r` stays usable.
    auto r = NewLinuxHostInfo(machine)->GetFirmwareType();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want);
  }
}

TEST(LinuxHostInfoTest, TpmDeviceInfo) {
  struct Case {
    const char* name;
    Tpm tpm;
    std::uint32_t size;
    std::uint32_t struct_version;
    std::uint32_t want_result;
    std::uint32_t want_version;
  };
  // A wanted version of 0xEEEEEEEE is the fill pattern read back: a refused call must leave
  // tpmVersion untouched.
  const std::vector<Case> cases = {
      {"TPM 2.0", {true, "2.0"}, 16, 1, TBS_SUCCESS, TPM_VERSION_20},
      {"TPM 1.2", {true, "1.2"}, 16, 1, TBS_SUCCESS, TPM_VERSION_12},
      {"version unknown", {true, ""}, 16, 1, TBS_SUCCESS, TPM_VERSION_UNKNOWN},
      {"larger record", {true, "2.0"}, 20, 1, TBS_SUCCESS, TPM_VERSION_20},
      {"no TPM", {false, ""}, 16, 1, TBS_E_TPM_NOT_FOUND, 0xEEEEEEEE},
      {"short record", {true, "2.0"}, 12, 1, TBS_E_BAD_PARAMETER, 0xEEEEEEEE},
      {"structVersion 2", {true, "2.0"}, 16, 2, TBS_E_BAD_PARAMETER, 0xEEEEEEEE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MachineDescription machine;
    machine.tpm = c.tpm;
    // Filling with 0xEE makes every field the call does not write recognizable afterwards.
    Bytes info(c.size, 0xEE);
    PutLE32(info.data(), c.struct_version);
    auto r = NewLinuxHostInfo(machine)->TbsiGetDeviceInfo(info);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want_result);
    // The 12-byte record still holds bytes 4 to 7, so the refused short call is checked for stray
    // writes too.
    if (info.size() >= 8) {
      EXPECT_EQ(GetLE32(info.data() + 4), c.want_version);
    }
    // On success structVersion must still be the caller's 1, while the last two fields must have
    // changed from the fill to zero.
    if (c.want_result == TBS_SUCCESS) {
      EXPECT_EQ(GetLE32(info.data()), 1u);
      EXPECT_EQ(GetLE32(info.data() + 8), TPM_IFTYPE_UNKNOWN);
      EXPECT_EQ(GetLE32(info.data() + 12), 0u);
    }
  }
}

}  // namespace
}  // namespace kv::platform
