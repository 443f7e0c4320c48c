/*
 * Inspects one machine's recovery slots and recovery-info.txt without any secret and returns the
 * findings as data, so one bad slot file does not stop the others from being checked. A slot file
 * passes through reading, unknown fields, decoding and shape in that order, and its first failure
 * ends the work on it. Slots that pass are kept as compact JSON under the revision in their file
 * name. The support data of the info file is then decoded and compared with the slot of its
 * revision.
 */
#include "internal/recovery/recovery_check.h"

#include <map>
#include <optional>

#include "internal/base/encoding.h"
#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/recovery/recovery.h"
#include "internal/recovery/recovery_internal.h"
#include "internal/repository/tree.h"

namespace kv::recovery {
namespace {

using repocrypto::BoxShapeProblem;
using repocrypto::KeyFileProblem;
using repocrypto::ReadKeyFileObject;

constexpr std::string_view kSupportData = "Support Data: ";

// "KVR-" and four groups of four Base32 characters.
bool WellFormedRecoveryID(std::string_view id) {
  // The length is 4 for the prefix, 16 characters and 3 dashes. Checking it first fixes where the
  // loop below expects the dashes.
  if (id.size() != 23 || !id.starts_with("KVR-")) return false;
  for (std::size_t i = 4; i < id.size(); ++i) {
    const char c = id[i];
    // Groups repeat every five places from index 4, so the dashes must stand at 8, 13 and 18; for
    // 13, (13 - 4) % 5 is 4.
    if ((i - 4) % 5 == 4) {
      if (c != '-') return false;
    } else if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> SlotProblem(const Slot& slot, const std::string& machine_id,
                                       const std::string& repository_id) {
  if (slot.version != 1) return "version is not 1";
  if (slot.machine_id != machine_id) return "machine_id does not match its folder";
  if (!repository_id.empty() && !EqualFoldAscii(slot.repository_id, repository_id)) {
    return "repository_id does not match repository.json";
  }
  if (!WellFormedRecoveryID(slot.recovery_id)) return "malformed recovery_id";
  // Size 0 asks for no exact length, because the sealed key JSON varies with the digits of its
  // numbers.
  if (auto p =
          BoxShapeProblem("recovery_box", slot.recovery_box.nonce, slot.recovery_box.data, 0)) {
    return p;
  }
  const EscrowBox& e = slot.company_escrow_box;
  if (e.key_id.empty()) return "company_escrow_box: key_id is empty";
  // This key is Base64 with "=", while the nonces and sealed data are decoded without it, hence
  // the other decoder.
  auto ephemeral = Base64Decode(e.ephemeral_public_key);
  if (!ephemeral || ephemeral->size() != 32) {
    return "company_escrow_box: the ephemeral public key is not 32 bytes";
  }
  return BoxShapeProblem("company_escrow_box", e.nonce, e.data, 32 + 16);
}

// The support data of recovery-info.txt: the compact JSON of the slot it was
// written from; none when the file holds no such line or it does not decode.
std::optional<std::string> SupportData(std::string_view text) {
  // A last line without a newline ends at text.size(); `at` then becomes size + 1 and the loop
  // stops.
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.starts_with(kSupportData)) {
      auto bytes = Base64DecodeRaw(line.substr(kSupportData.size()));
      if (!bytes) return std::nullopt;
      return std::string(AsString(*bytes));
    }
    at = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::vector<KeyFileProblem> CheckRecoveryFiles(const std::string& repository_root,
                                               const std::string& machine_id,
                                               const std::string& repository_id) {
  std::vector<KeyFileProblem> problems;
  const std::string dir = repository::MachineEncryptionDir(repository_root, machine_id);
  auto names = ListFileNames(dir);
  if (!names) return problems;  // the key-slot check reports an unlistable folder

  // The slots that decode, by revision, compared with the support data below.
  struct Decoded {
    std::string file;
    std::string compact;
  };
  std::map<std::uint64_t, Decoded> decoded;
  for (const std::string& name : *names) {
    const auto revision = internal::SlotNameRevision(name);
    if (!revision) continue;
    const std::string file = repository::MachineEncryptionFileName(machine_id, name);
    auto data = ReadKeyFileObject(repository::JoinPath(dir, name), [](const JsonValue& v) {
      return internal::SlotRecord().UnknownMember(v);
    });
    if (!data) {
      problems.push_back({file, data.error().message()});
      continue;
    }
    auto slot = internal::DecodeSlot(AsString(*data));
    if (!slot) {
      problems.push_back({file, slot.error().message()});
      continue;
    }
    if (auto p = SlotProblem(*slot, machine_id, repository_id)) {
      problems.push_back({file, *p});
      continue;
    }
    // A revision can occur twice, as with recovery-slot.1.json and recovery-slot.1.json.bak;
    // emplace keeps the one listed first.
    decoded.emplace(*revision, Decoded{file, internal::EncodeSlotCompact(*slot)});
  }

  auto info = ReadWholeFile(InfoPath(repository_root, machine_id));
  if (!info) return problems;
  const std::string info_file =
      repository::MachineEncryptionFileName(machine_id, repository::kRecoveryInfoFile);
  const auto support = SupportData(AsString(*info));
  // A missing line is turned into an error here so that it shares the branch below with data that
  // does not decode.
  auto recorded = support ? internal::DecodeSlot(*support) : Result<Slot>(Error(""));
  if (!recorded) {
    problems.push_back({info_file, "the support data does not decode"});
    return problems;
  }
  // A slot that failed a check above is not in the map, so it is not reported a second time.
  auto it = decoded.find(recorded->revision);
  // The slot was decoded and encoded again, so the indentation of its file does not count as a
  // difference.
  if (it != decoded.end() && it->second.compact != *support) {
    problems.push_back({it->second.file, "it differs from the support data in recovery-info.txt"});
  }
  return problems;
}

}  // namespace kv::recovery
