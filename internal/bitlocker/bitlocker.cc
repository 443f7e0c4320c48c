/*
 * Reads the BitLocker state of the drives behind a list of paths through WMI and turns it into
 * backup warnings. InspectMounts reduces the paths to distinct volume roots, keeps those with a
 * drive letter and queries them one by one; volumes whose protection status cannot be read are
 * left out. BackupWarnings then works on the resulting records alone, using Protected and UsesTPM.
 * The JSON functions share one member table, so reading and writing use the same names.
 */
#include "internal/bitlocker/bitlocker.h"

#include <charconv>
#include <map>

#include "internal/base/json_record.h"
#include "internal/base/unicode.h"
#include "internal/wbem/wbem.h"
#include "internal/winpath/path.h"

namespace kv::bitlocker {
namespace {

constexpr std::string_view kNamespace = "root\\cimv2\\Security\\MicrosoftVolumeEncryption";
// KeyProtectorType of GetKeyProtectors: TPM protectors only.
constexpr std::uint32_t kTpmProtector = 1;

// Code 0 and codes not listed here give "Off", so a number that could not be parsed also ends up
// as "Off".
std::string protectionName(std::uint32_t code) {
  switch (code) {
    case 1:
      return "On";
    case 2:
      return "Unknown";
    default:
      return "Off";
  }
}

std::string conversionName(std::uint32_t code) {
  switch (code) {
    case 1:
      return "FullyEncrypted";
    case 2:
      return "EncryptionInProgress";
    case 3:
      return "DecryptionInProgress";
    case 4:
      return "EncryptionPaused";
    case 5:
      return "DecryptionPaused";
    default:
      return "FullyDecrypted";
  }
}

std::string lockName(std::uint32_t code) { return code == 1 ? "Locked" : "Unlocked"; }

template <class Int>
Int ParseNumber(const std::map<std::string, std::string>& outputs, const std::string& name) {
  auto it = outputs.find(name);
  // Zero stands for a missing output as well as a real 0; the name functions above map it to their
  // unencrypted or unlocked default.
  if (it == outputs.end()) return 0;
  const std::string& text = it->second;
  Int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be a number in range for Int: "12x" or an overflowing value gives 0, not a
  // partial result.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// Returns upper-case volume roots in the order first seen: "c:\data" and "C:\logs" together give
// one "C:\".
std::vector<std::string> uniqueMounts(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    std::string cleaned = winpath::Clean(TrimSpace(path));
    std::string volume = ToUpper(winpath::VolumeName(cleaned));
    // A path without a volume, such as a relative one, names no drive to query.
    if (volume.empty()) continue;
    volume += "\\";
    bool seen = false;
    for (const std::string& v : out) seen = seen || v == volume;
    if (!seen) out.push_back(std::move(volume));
  }
  return out;
}

// Gives "C:" for "C:\" and an empty string for a root without a drive letter, such as that of a
// network share, which InspectMounts then skips.
std::string filepathVolume(std::string_view root) {
  std::string_view s = TrimSpace(root);
  if (s.size() < 2 || s[1] != ':') return std::string();
  return ToUpper(s.substr(0, 2));
}

// Takes a letter with its colon, such as "C:". The protection status is required: the function
// fails if both ways of reading it do. The later queries are optional, and a failure there leaves
// the defaults below in place.
Result<Volume> inspectLetter(const std::string& letter, platform::Com& com) {
  const std::string path = "Win32_EncryptableVolume.DriveLetter=\"" + letter + "\"";
  Volume v;
  v.MountPoint = letter + "\\";

  auto property = wbem::GetProperty(kNamespace, path, "ProtectionStatus", com);
  std::uint32_t protection = 0;
  if (property) {
    protection = property->number;
  } else {
    // Fallback for when the property cannot be read; an error here ends the inspection of this
    // volume.
    KV_ASSIGN_OR_RETURN(wbem::MethodResult status,
                        wbem::ExecMethod(kNamespace, path, "GetProtectionStatus", {}, com));
    protection = ParseNumber<std::uint32_t>(status.outputs, "ProtectionStatus");
  }
  v.ProtectionStatus = protectionName(protection);

  if (auto conversion = wbem::ExecMethod(kNamespace, path, "GetConversionStatus", {}, com)) {
    v.VolumeStatus =
        conversionName(ParseNumber<std::uint32_t>(conversion->outputs, "ConversionStatus"));
    v.EncryptionPercentage = ParseNumber<std::int64_t>(conversion->outputs, "EncryptionPercentage");
  }
  if (auto lock = wbem::ExecMethod(kNamespace, path, "GetLockStatus", {}, com)) {
    v.LockStatus = lockName(ParseNumber<std::uint32_t>(lock->outputs, "LockStatus"));
  }
  if (v.ProtectionStatus.empty()) v.ProtectionStatus = "Off";
  // Still empty when the conversion query failed. Together with a percentage of 0 this makes
  // Protected depend on the protection status alone.
  if (v.VolumeStatus.empty()) v.VolumeStatus = "FullyDecrypted";
  if (v.LockStatus.empty()) v.LockStatus = "Unlocked";

  auto protectors = wbem::ExecMethodUint(kNamespace, path, "GetKeyProtectors",
                                         {{"KeyProtectorType", kTpmProtector}}, com);
  // A failed call, a nonzero return value or an output that does not parse to a positive number
  // leaves KeyProtectors as it was, so no TPM is reported.
  if (protectors && protectors->return_value == 0 &&
      ParseNumber<std::int64_t>(protectors->outputs, "VolumeKeyProtectorID") > 0) {
    v.KeyProtectors = {"Tpm"};
  }
  return v;
}

}  // namespace

bool Volume::Protected() const {
  if (EqualFold(ProtectionStatus, "On")) return true;
  // Data can be encrypted while protection is off: "Off" with "EncryptionInProgress" at 40 percent
  // counts as protected, "FullyDecrypted" does not.
  return EncryptionPercentage > 0 && !EqualFold(VolumeStatus, "FullyDecrypted");
}

bool Volume::UsesTPM() const {
  for (const std::string& p : KeyProtectors) {
    // Matches a part of the name in either letter case, so "Tpm" and a longer name such as
    // "TpmPin" both count.
    if (ToUpper(p).find("TPM") != std::string::npos) return true;
  }
  return false;
}

namespace {

const json::Record<Volume>& VolumeRecord() {
  using json::Member;
  // Built on first use and not deleted, so the reference stays valid until the process ends, even
  // for code that runs during static destruction.
  static const json::Record<Volume>& record = *new json::Record<Volume>(
      {
          Member("mount", &Volume::MountPoint),
          Member("volume_status", &Volume::VolumeStatus),
          Member("protection_status", &Volume::ProtectionStatus),
          Member("lock_status", &Volume::LockStatus),
          Member("encryption_percentage", &Volume::EncryptionPercentage),
          Member("key_protectors", &Volume::KeyProtectors, {.write = json::Write::kNullWhenEmpty}),
      },
      {.not_object = "bitlocker volume: not an object", .index = json::Index::kNone});
  return record;
}

}  // namespace

OrderedJson ToJson(const Volume& volume) { return VolumeRecord().Encode(volume); }

Result<Volume> VolumeFromJson(const JsonValue& value) {
  Volume v;
  // On a decoding error the partly filled `v` is dropped and the error returned.
  KV_TRY(VolumeRecord().Decode(value, v));
  return v;
}

Result<std::vector<Volume>> InspectMounts(const std::vector<std::string>& paths,
                                          platform::Com& com) {
  std::vector<Volume> out;
  for (const std::string& root : uniqueMounts(paths)) {
    std::string letter = filepathVolume(root);
    if (letter.empty()) continue;
    auto volume = inspectLetter(letter, com);
    // A volume that fails is skipped without an error, so one unreadable drive does not hide the
    // others. An empty list can therefore mean failed queries as well as no drive letters.
    if (volume) out.push_back(std::move(*volume));
  }
  return out;
}

// Gives one Japanese message per protected volume, in input order. It says that recovery on the
// same PC may work without the recovery key, but that the 48-digit key should be kept elsewhere
// for another PC, a virtual machine or a replaced disk.
std::vector<std::string> BackupWarnings(const std::vector<Volume>& volumes) {
  std::vector<std::string> out;
  for (const Volume& v : volumes) {
    if (!v.Protected()) continue;
    std::string text = "BitLocker / デバイス暗号化が有効です (" + v.MountPoint + ")。";
    text += " 同じPCへの復旧では回復キーなしで復旧できる場合があります。";
    text +=
        " 別のPC・仮想マシン・交換後のディスクへ復旧する場合は、回復キー（48桁）等を別途保管してく"
        "ださい。";
    text += " 保管がないと、ファイルの確認やディザスタリカバリができないことがあります。";
    // Appended last, as a note that a TPM protector is present.
    if (v.UsesTPM()) text += " （TPM 保護あり）";
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace kv::bitlocker
