/*
 * Checks how BitLocker states are read, turned into warnings and written as JSON, against a
 * scripted WMI instead of real volumes. A FakeVolume says what each read of a drive returns or
 * that it fails; FakeVolumes registers those answers as one property and four methods, and
 * InspectMounts reaches them through the fake's connection. The answers are looked up at call
 * time, so the FakeVolumes object has to outlive the InspectMounts call. The tests of warning
 * texts, protection rules and JSON build Volume values directly and use no WMI.
 */
#include "internal/bitlocker/bitlocker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "internal/platform/wmi/testing/fake_wmi.h"

namespace kv::bitlocker {
namespace {

using platform::HRESULT;
using platform::WmiProperties;
using platform::WmiValue;
using platform::testing::FakeWmi;

constexpr char kNs[] = "root\\cimv2\\Security\\MicrosoftVolumeEncryption";
constexpr char kClass[] = "Win32_EncryptableVolume";

// Starts with a space because it directly follows the sentence that names the drive. Adjacent
// literals join without a gap, so the word split across two of them reads whole.
const std::string kWarningBody =
    " 同じPCへの復旧では回復キーなしで復旧できる場合があります。"
    " 別のPC・仮想マシン・交換後のディスクへ復旧する場合は、回復キー（48桁）等を別途保管してくださ"
    "い。"
    " 保管がないと、ファイルの確認やディザスタリカバリができないことがあります。";

// What WMI knows of one drive; a missing value makes that read fail.
struct FakeVolume {
  // Enough on its own: most cases below set it and leave the method failing, and the protection
  // state is still read.
  std::optional<std::uint32_t> property;    // the ProtectionStatus property
  std::optional<std::uint32_t> protection;  // GetProtectionStatus
  std::optional<std::pair<std::uint32_t, std::uint32_t>> conversion;  // status, percentage
  std::optional<std::uint32_t> lock;
  // A nonzero return value stands for a call that WMI delivered but the provider refused; an empty
  // optional makes the call itself fail.
  std::optional<std::pair<std::uint32_t, int>> protectors;  // return value, TPM protector count
};

// For "C:" this gives Win32_EncryptableVolume.DriveLetter="C:", with no backslash after the colon.
// Registration and lookup both use it, and lookup compares whole strings, so the code under test
// must produce exactly this spelling.
std::string PathOf(const std::string& letter) {
  return std::string(kClass) + ".DriveLetter=\"" + letter + "\"";
}

// A fake WMI that answers for the given drives ("C:" ...).
class FakeVolumes {
 public:
  // The body must use volumes_, not the parameter, which has been moved from by then.
  explicit FakeVolumes(std::map<std::string, FakeVolume> volumes) : volumes_(std::move(volumes)) {
    wmi_.AddNamespace(kNs);
    for (const auto& [letter, v] : volumes_) {
      // Without a property value no object is registered at all, so reading the property fails and
      // the reader has to turn to GetProtectionStatus.
      if (v.property) {
        wmi_.SetObject(kNs, PathOf(letter), {{"ProtectionStatus", WmiValue::Uint32(*v.property)}});
      }
    }
    // Each answer leaves `out` untouched when it fails. On success it sets ReturnValue 0 beside
    // the data, since a provider reports its own result apart from the HRESULT.
    Method("GetProtectionStatus", {}, [](const FakeVolume& v, WmiProperties* out) {
      if (!v.protection) return platform::WBEM_E_FAILED;
      *out = {{"ReturnValue", WmiValue::Uint32(0)},
              {"ProtectionStatus", WmiValue::Uint32(*v.protection)}};
      return platform::S_OK;
    });
    Method("GetConversionStatus", {"PrecisionFactor"}, [](const FakeVolume& v, WmiProperties* out) {
      if (!v.conversion) return platform::WBEM_E_FAILED;
      *out = {{"ReturnValue", WmiValue::Uint32(0)},
              {"ConversionStatus", WmiValue::Uint32(v.conversion->first)},
              {"EncryptionPercentage", WmiValue::Uint32(v.conversion->second)}};
      return platform::S_OK;
    });
    Method("GetLockStatus", {}, [](const FakeVolume& v, WmiProperties* out) {
      if (!v.lock) return platform::WBEM_E_FAILED;
      *out = {{"ReturnValue", WmiValue::Uint32(0)}, {"LockStatus", WmiValue::Uint32(*v.lock)}};
      return platform::S_OK;
    });
    Method("GetKeyProtectors", {"KeyProtectorType"}, [](const FakeVolume& v, WmiProperties* out) {
      if (!v.protectors) return platform::WBEM_E_FAILED;
      std::vector<std::string> ids;
      // A count of 2 gives "{P0}" and "{P1}".
      for (int i = 0; i < v.protectors->second; ++i) ids.push_back("{P" + std::to_string(i) + "}");
      *out = {{"ReturnValue", WmiValue::Uint32(v.protectors->first)},
              {"VolumeKeyProtectorID", WmiValue::Texts(ids)}};
      return platform::S_OK;
    });
  }

  FakeWmi& wmi() { return wmi_; }

 private:
  // The handler keeps its own copy of `answer`, which would otherwise be gone when this function
  // returns, but it points back to this object through `this`. A FakeVolumes must therefore not be
  // copied or moved once built.
  void Method(const std::string& name, std::vector<std::string> inputs,
              std::function<HRESULT(const FakeVolume&, WmiProperties*)> answer) {
    wmi_.SetMethod(kNs, kClass, name, std::move(inputs),
                   [this, answer](std::string_view path, const WmiProperties&, WmiProperties* out) {
                     for (const auto& [letter, v] : volumes_) {
                       if (path == PathOf(letter)) return answer(v, out);
                     }
                     // Reached for a drive that is not in the map, such as E: in the
                     // distinct-drive test.
                     return platform::WBEM_E_NOT_FOUND;
                   });
  }

  // Declared before wmi_ so that it is destroyed after it: the handlers stored in wmi_ read this
  // map.
  std::map<std::string, FakeVolume> volumes_;
  FakeWmi wmi_;
};

TEST(BitLockerTest, StatesAndWarnings) {
  struct Case {
    const char* what;
    FakeVolume fake;
    std::optional<Volume> want;  // nullopt: left out
    // Looked at only when `want` has a value.
    bool warned;
  };
  auto volume = [](const char* volume_status, const char* protection, const char* lock,
                   std::int64_t percentage, std::vector<std::string> protectors = {}) {
    return Volume{"C:\\", volume_status, protection, lock, percentage, std::move(protectors)};
  };
  // The fake's values are property, protection method, conversion, lock and protectors, with {}
  // for a read that fails. In the first row property 1 gives "On", conversion {1, 100} gives
  // "FullyEncrypted" at 100, lock 1 gives "Locked" and one protector gives "Tpm". Several rows sit
  // on the edge of the warning rule: a pause at 0 percent and 50 percent on a "FullyDecrypted"
  // volume both stay silent. In the refused row the two protector IDs come with return value
  // 0x80310000 and must be ignored.
  const std::vector<Case> cases = {
      {"encrypted with a TPM",
       {1, {}, {{1, 100}}, 1, {{0, 1}}},
       volume("FullyEncrypted", "On", "Locked", 100, {"Tpm"}),
       true},
      {"encryption under way, protection off",
       {0, {}, {{2, 35}}, 0, {{0, 0}}},
       volume("EncryptionInProgress", "Off", "Unlocked", 35),
       true},
      {"decryption under way",
       {0, {}, {{3, 60}}, 0, {{0, 0}}},
       volume("DecryptionInProgress", "Off", "Unlocked", 60),
       true},
      {"encryption paused at 0 %",
       {0, {}, {{4, 0}}, 0, {{0, 0}}},
       volume("EncryptionPaused", "Off", "Unlocked", 0),
       false},
      {"decryption paused",
       {0, {}, {{5, 10}}, 0, {{0, 0}}},
       volume("DecryptionPaused", "Off", "Unlocked", 10),
       true},
      {"fully decrypted",
       {0, {}, {{0, 0}}, 0, {{0, 0}}},
       volume("FullyDecrypted", "Off", "Unlocked", 0),
       false},
      {"unknown protection, nothing encrypted",
       {2, {}, {{0, 0}}, 0, {{0, 0}}},
       volume("FullyDecrypted", "Unknown", "Unlocked", 0),
       false},
      {"unknown codes read as the defaults",
       {7, {}, {{9, 0}}, 5, {{0, 0}}},
       volume("FullyDecrypted", "Off", "Unlocked", 0),
       false},
      {"a percentage with a decrypted status",
       {0, {}, {{0, 50}}, 0, {{0, 0}}},
       volume("FullyDecrypted", "Off", "Unlocked", 50),
       false},
      {"protection from the method when the property fails",
       {{}, 1, {{1, 100}}, 0, {{0, 0}}},
       volume("FullyEncrypted", "On", "Unlocked", 100),
       true},
      {"protection unreadable: left out", {{}, {}, {{1, 100}}, 1, {{0, 1}}}, std::nullopt, false},
      {"conversion and lock fail: defaults",
       {1, {}, {}, {}, {{0, 0}}},
       volume("FullyDecrypted", "On", "Unlocked", 0),
       true},
      {"protector query refused",
       {1, {}, {{1, 100}}, 0, {{0x80310000, 2}}},
       volume("FullyEncrypted", "On", "Unlocked", 100),
       true},
      {"protector query fails",
       {1, {}, {{1, 100}}, 0, {}},
       volume("FullyEncrypted", "On", "Unlocked", 100),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new fake for each case keeps one case's answers and live counts out of the next.
    FakeVolumes fake({{"C:", c.fake}});
    auto got = InspectMounts({"C:\\"}, fake.wmi().com());
    ASSERT_TRUE(got) << got.error().message();
    // An empty list ends the case here, because front() below needs an element.
    if (!c.want) {
      EXPECT_TRUE(got->empty());
      continue;
    }
    ASSERT_EQ(got->size(), 1u);
    const Volume& v = got->front();
    EXPECT_EQ(v.MountPoint, c.want->MountPoint);
    EXPECT_EQ(v.VolumeStatus, c.want->VolumeStatus);
    EXPECT_EQ(v.ProtectionStatus, c.want->ProtectionStatus);
    EXPECT_EQ(v.LockStatus, c.want->LockStatus);
    EXPECT_EQ(v.EncryptionPercentage, c.want->EncryptionPercentage);
    EXPECT_EQ(v.KeyProtectors, c.want->KeyProtectors);
    EXPECT_EQ(BackupWarnings(*got).size(), c.warned ? 1u : 0u);
    // Every COM object and string handed out must have been released, also in the cases where a
    // query failed halfway.
    EXPECT_EQ(fake.wmi().LiveObjects(), 0);
    EXPECT_EQ(fake.wmi().LiveStrings(), 0);
  }
}

// The fake ignores method inputs when it answers, so a query for the wrong protector type would
// pass the other tests; this one looks at the input itself.
TEST(BitLockerTest, AsksForTpmProtectorsOnly) {
  FakeVolumes fake({{"C:", {0, {}, {{0, 0}}, 0, {{0, 0}}}}});
  ASSERT_TRUE(InspectMounts({"C:\\"}, fake.wmi().com()));
  const WmiProperties inputs = fake.wmi().last_inputs();
  ASSERT_EQ(inputs.size(), 1u);
  EXPECT_EQ(inputs[0].first, "KeyProtectorType");
  // The type must match as well as the value: an unsigned 32-bit 1, the TPM type of
  // GetKeyProtectors.
  EXPECT_EQ(inputs[0].second.vt, platform::VT_UI4);
  EXPECT_EQ(inputs[0].second.number, 1u);
}

TEST(BitLockerTest, OneVolumePerDistinctLocalDrive) {
  // Fully decrypted, yet still expected in the results: InspectMounts reports unprotected volumes
  // too, and only the warnings filter them.
  FakeVolume plain{0, {}, {{0, 0}}, 0, {{0, 0}}};
  FakeVolumes fake({{"C:", plain}, {"D:", plain}});
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> mounts;
  };
  const std::vector<Case> cases = {
      {{"c:\\data", "  C:\\  ", "C:\\Users"}, {"C:\\"}},
      {{"d:/x/../y", "\\\\server\\share\\dir", "C:", "d:\\"}, {"D:\\", "C:\\"}},
      {{"\\\\server\\share\\dir", "//nas/b"}, {}},
      {{"", "relative\\path", " "}, {}},
      {{}, {}},
      {{"E:\\unknown", "C:\\"}, {"C:\\"}},  // a drive WMI does not know is left out
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.paths));
    auto got = InspectMounts(c.paths, fake.wmi().com());
    ASSERT_TRUE(got);
    std::vector<std::string> mounts;
    for (const Volume& v : *got) mounts.push_back(v.MountPoint);
    EXPECT_EQ(mounts, c.mounts);
  }
  // Only drive letters reach WMI.
  for (const std::string& call : fake.wmi().calls()) {
    // The fake is shared by all rows, so its call log covers every path above. E: is allowed
    // because WMI is asked about it and answers that it is not found.
    if (call.starts_with("GetObject Win32_EncryptableVolume.")) {
      EXPECT_THAT(call, ::testing::MatchesRegex(".*DriveLetter=\"[CDE]:\""));
    }
  }
}

TEST(BitLockerTest, WarningTexts) {
  std::vector<Volume> volumes = {
      {"C:\\", "FullyEncrypted", "On", "Unlocked", 100, {"Tpm"}},
      {"D:\\", "FullyDecrypted", "Off", "Unlocked", 0, {}},
      {"E:\\", "EncryptionInProgress", "Off", "Unlocked", 35, {}},
  };
  // ElementsAre fixes both number and order. D: drops out, E: is warned about for its 35 percent
  // although protection is "Off", and only C: gets the TPM ending.
  EXPECT_THAT(
      BackupWarnings(volumes),
      ::testing::ElementsAre(
          "BitLocker / デバイス暗号化が有効です (C:\\)。" + kWarningBody + " （TPM 保護あり）",
          "BitLocker / デバイス暗号化が有効です (E:\\)。" + kWarningBody));
  EXPECT_TRUE(BackupWarnings({}).empty());
}

TEST(BitLockerTest, ProtectedAndTpmRules) {
  struct Case {
    Volume v;
    bool is_protected;
    bool tpm;
  };
  // Row by row: "on" counts in lower case even at 0 percent; "fullydecrypted" in lower case still
  // cancels 40 percent; 1 percent is enough while paused, and "tpmpin" contains TPM once
  // upper-cased; "Unknown" at 0 percent is not protected, whatever the volume status says.
  const std::vector<Case> cases = {
      {{"C:\\", "FullyDecrypted", "on", "Unlocked", 0, {}}, true, false},
      {{"C:\\", "fullydecrypted", "Off", "Unlocked", 40, {}}, false, false},
      {{"C:\\", "EncryptionPaused", "Off", "Unlocked", 1, {"tpmpin"}}, true, true},
      {{"C:\\", "FullyEncrypted", "Unknown", "Locked", 0, {"Password"}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v.ProtectionStatus + " " + c.v.VolumeStatus);
    EXPECT_EQ(c.v.Protected(), c.is_protected);
    EXPECT_EQ(c.v.UsesTPM(), c.tpm);
  }
}

TEST(BitLockerTest, JsonForm) {
  Volume tpm{"C:\\", "FullyEncrypted", "On", "Locked", 100, {"Tpm"}};
  Volume none{"D:\\", "FullyDecrypted", "Off", "Unlocked", 0, {}};
  EXPECT_EQ(JsonCompact(ToJson(tpm)),
            R"({"mount":"C:\\","volume_status":"FullyEncrypted","protection_status":"On",)"
            R"("lock_status":"Locked","encryption_percentage":100,"key_protectors":["Tpm"]})");
  EXPECT_EQ(JsonCompact(ToJson(none)),
            R"({"mount":"D:\\","volume_status":"FullyDecrypted","protection_status":"Off",)"
            R"("lock_status":"Unlocked","encryption_percentage":0,"key_protectors":null})");
  // Compares the written text because Volume has no equality operator. The second volume also
  // shows that null protectors read back as an empty list and are written as null again.
  for (const Volume& v : {tpm, none}) {
    auto parsed = ParseJson(JsonCompact(ToJson(v)));
    ASSERT_TRUE(parsed);
    auto back = VolumeFromJson(*parsed);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(JsonCompact(ToJson(*back)), JsonCompact(ToJson(v)));
  }
  // "MOUNT" matches despite its case, "extra" is ignored, and the absent protectors stay empty.
  auto lenient = VolumeFromJson(*ParseJson(R"({"MOUNT":"F:\\","extra":1})"));
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->MountPoint, "F:\\");
  EXPECT_TRUE(lenient->KeyProtectors.empty());
  // Text where a number belongs fails the whole read instead of falling back to 0, and the message
  // starts with the key.
  auto wrong = VolumeFromJson(*ParseJson(R"({"encryption_percentage":"x"})"));
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), ::testing::StartsWith("encryption_percentage: "));
}

}  // namespace
}  // namespace kv::bitlocker
