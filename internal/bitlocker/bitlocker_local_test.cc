// BitLocker states end to end against the Linux WMI stand-in, which reads them from
// each volume's boot sector.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>

#include "internal/base/testing/temp_dir.h"
#include "internal/bitlocker/bitlocker.h"
#include "internal/platform/wmi/wmi.h"
#include "internal/wbem/wbem.h"

namespace kv::bitlocker {
namespace {

// An 8 MiB image whose boot sector carries `oem_id` at the NTFS OEM-ID offset (3).
std::string Image(const kv::testing::TempDir& dir, const std::string& name,
                  std::string_view oem_id) {
  std::string path = dir.Join(name);
  // O_EXCL makes a name used twice fail here instead of changing an earlier image. The checks are
  // EXPECT because ASSERT works only in functions that return void.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  EXPECT_GE(fd, 0);
  // Sets the 8 MiB length without writing data; whatever is not written below reads as zero.
  EXPECT_EQ(::ftruncate(fd, 8 << 20), 0);
  const char jump[3] = {'\xEB', '\x52', '\x90'};
  EXPECT_EQ(::pwrite(fd, jump, 3, 0), 3);
  // The view's size leaves out the terminating zero, so each of the eight-character IDs used here
  // fills bytes 3 to 10 exactly.
  EXPECT_EQ(::pwrite(fd, oem_id.data(), oem_id.size(), 3), static_cast<ssize_t>(oem_id.size()));
  ::close(fd);
  return path;
}

// All letters of the test share one `root` folder; what tells them apart is `device`, the path of
// an image, or empty for a letter with no volume behind it.
platform::DriveLetter Letter(char letter, const std::string& root, const std::string& device) {
  platform::DriveLetter l;
  l.letter = letter;
  l.root = root;
  l.device = device;
  return l;
}

TEST(LocalBitLockerTest, BootSectorSignatureDecides) {
  kv::testing::TempDir dir;
  platform::MachineDescription machine;
  machine.letters = {Letter('F', dir.path(), Image(dir, "f.img", "-FVE-FS-")),
                     Letter('G', dir.path(), Image(dir, "g.img", "NTFS    ")),
                     Letter('H', dir.path(), ""), Letter('I', dir.path(), dir.Join("missing.img"))};
  machine.shadow_folder = dir.Join("shadow");
  auto com = platform::NewLocalCom(machine);

  // F: is named twice, once in lower case, and must come back once as "F:\". The five paths name
  // four drives, of which two can be read.
  auto volumes = InspectMounts({"f:\\data", "G:\\", "H:\\", "I:\\", "F:\\x"}, *com);
  ASSERT_TRUE(volumes);
  ASSERT_EQ(volumes->size(), 2u);  // H: has no volume, I:'s image is missing
  EXPECT_EQ(JsonCompact(ToJson((*volumes)[0])),
            R"({"mount":"F:\\","volume_status":"FullyEncrypted","protection_status":"On",)"
            R"("lock_status":"Locked","encryption_percentage":100,"key_protectors":null})");
  EXPECT_EQ(JsonCompact(ToJson((*volumes)[1])),
            R"({"mount":"G:\\","volume_status":"FullyDecrypted","protection_status":"Off",)"
            R"("lock_status":"Unlocked","encryption_percentage":0,"key_protectors":null})");
  // F: is protected by its "On" state; G: is "Off" with 0 percent encrypted, so it adds no
  // warning.
  auto warnings = BackupWarnings(*volumes);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("BitLocker / デバイス暗号化が有効です (F:\\)。"));

  // The property and the method agree.
  const std::string ns = "root\\cimv2\\Security\\MicrosoftVolumeEncryption";
  // F: is read as a typed property, hence the number 1; the method's output for G: below arrives
  // as text, hence "0".
  auto property =
      wbem::GetProperty(ns, "Win32_EncryptableVolume.DriveLetter=\"F:\"", "ProtectionStatus", *com);
  ASSERT_TRUE(property) << property.error().message();
  EXPECT_EQ(property->number, 1u);
  auto status = wbem::ExecMethod(ns, "Win32_EncryptableVolume.DriveLetter=\"G:\"",
                                 "GetProtectionStatus", {}, *com);
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->outputs.at("ProtectionStatus"), "0");
  // 0x80041002 is WBEM_E_NOT_FOUND: a letter without a device has no WMI object, which is why
  // InspectMounts left H: out above.
  auto missing =
      wbem::GetProperty(ns, "Win32_EncryptableVolume.DriveLetter=\"H:\"", "ProtectionStatus", *com);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "WMI オブジェクト Win32_EncryptableVolume.DriveLetter=\"H:\" を取得できません: "
            "0x80041002");
  // The class query must agree with the lookups by path: H: and I: are not listed.
  auto drives =
      wbem::QueryValues(ns, "SELECT DriveLetter FROM Win32_EncryptableVolume", "DriveLetter", *com);
  ASSERT_TRUE(drives);
  EXPECT_EQ(*drives, (std::vector<std::string>{"F:", "G:"}));
  // 0x8004100e is WBEM_E_INVALID_NAMESPACE. The failure comes from connecting, so the message
  // names the namespace and not the object.
  auto wrong_namespace = wbem::GetProperty("root\\nothing", "Win32_EncryptableVolume", "x", *com);
  ASSERT_FALSE(wrong_namespace);
  EXPECT_EQ(wrong_namespace.error().message(), "WMI に接続できません (root\\nothing): 0x8004100e");
}

}  // namespace
}  // namespace kv::bitlocker
