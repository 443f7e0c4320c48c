/*
 * Checks the key files of a repository for verification and describes each finding as a file name
 * with a text. Files are read through ReadKeyFileObject, which rejects unknown fields before the
 * real decoding. Key slots then have their parameters, box shapes and IDs checked, and a slot
 * without a password is also opened and its keys compared with those in use. The repository-key
 * file is opened when the installation has the wrap material. Missing files and folders yield no
 * finding.
 */
#include "internal/repocrypto/key_file_check.h"

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/repocrypto/keys.h"
#include "internal/repocrypto/repository_key.h"
#include "internal/repocrypto/slot_internal.h"
#include "internal/repository/tree.h"

namespace kv::repocrypto {
namespace {

constexpr std::size_t kNonceSize = 12;
// A 32-byte key and the 16-byte GCM tag, since GCM does not pad.
constexpr std::size_t kSealedKeySize = 32 + 16;

// What is wrong with one decoded slot of `machine_id`, checked as far as the keys
// allow; none when it is sound.
std::optional<std::string> SlotProblem(const Slot& slot, const std::string& machine_id,
                                       const std::string& repository_id, ByteView object_key,
                                       ByteView metadata_key) {
  // These limits must come before Unlock below, which works with the values from the file: memory
  // from 8 MiB to 1 GiB, 1 to 20 passes and 1 to 64 threads.
  if (slot.version != 1 || slot.kdf.name != "argon2id" || slot.kdf.memory_kib < 8192 ||
      slot.kdf.memory_kib > 1048576 || slot.kdf.time < 1 || slot.kdf.time > 20 ||
      slot.kdf.threads < 1 || slot.kdf.threads > 64) {
    return "invalid encryption key slot";
  }
  auto salt = Base64DecodeRaw(slot.kdf.salt);
  if (!salt || salt->size() < 16) return "invalid encryption key slot salt";
  if (auto p = BoxShapeProblem("repository_key", slot.repository_key.nonce,
                               slot.repository_key.data, kSealedKeySize)) {
    return p;
  }
  if (auto p = BoxShapeProblem("machine_key", slot.machine_key.nonce, slot.machine_key.data,
                               kSealedKeySize)) {
    return p;
  }
  // A slot without a machine_id is accepted; just a differing one is a problem.
  if (!slot.machine_id.empty() && slot.machine_id != machine_id) {
    return "machine_id does not match its folder";
  }
  if (!repository_id.empty() && !EqualFoldAscii(slot.repository_id, repository_id)) {
    return "repository_id does not match repository.json";
  }
  // A slot that needs a password cannot be opened here, so its check ends with the shape and the
  // IDs.
  if (slot.RequiresPassword()) return std::nullopt;
  auto keys = slot.Unlock("");
  if (!keys) return "the sealed keys do not open";
  bool same = true;
  // The comparison needs both keys. If either is not 32 bytes long, `same` stays true and the slot
  // counts as sound once it has opened.
  if (object_key.size() == 32 && metadata_key.size() == 32) {
    Key32 derived_object = ObjectKey(keys->Repository);
    Key32 derived_metadata = MetadataKey(keys->Machine);
    // The object key is derived from the repository key and the metadata key from the machine key;
    // both must match.
    same = ConstantTimeEqual(derived_object, object_key) &&
           ConstantTimeEqual(derived_metadata, metadata_key);
    Wipe(derived_object);
    Wipe(derived_metadata);
  }
  // Wiped before the result is reported, so both outcomes leave no opened keys behind.
  keys->Wipe();
  if (!same) return "it seals other keys than this machine's backups use";
  return std::nullopt;
}

}  // namespace

// Parses the file just to check its form and hands back the raw bytes, which the callers decode
// into their own type. The error messages are short phrases because callers use them unchanged as
// the problem text.
Result<Bytes> ReadKeyFileObject(
    const std::string& path,
    const std::function<std::optional<std::string>(const JsonValue&)>& unknown_field) {
  auto data = ReadWholeFile(path);
  // The read error is passed along as the cause; CheckRepositoryKeyFile asks IsNotFound about the
  // result to tell a missing file from an unreadable one.
  if (!data) return Error("it cannot be read", data.error());
  auto parsed = ParseJson(AsString(*data));
  if (!parsed || !parsed->is_object()) {
    return Error(parsed ? "not a JSON object" : parsed.error().message());
  }
  if (auto f = unknown_field(*parsed)) return Error(*f);
  return data;
}

// Looks at lengths alone, so no key is needed. A data_size of 0 accepts anything longer than the
// 16-byte tag: 16 bytes fail because they would seal nothing, 17 pass. Another value must match
// exactly, as 48 does for a sealed key.
std::optional<std::string> BoxShapeProblem(std::string_view field, std::string_view nonce,
                                           std::string_view data, std::size_t data_size) {
  auto n = Base64DecodeRaw(nonce);
  if (!n || n->size() != kNonceSize) return std::string(field) + ": the nonce is not 12 bytes";
  auto d = Base64DecodeRaw(data);
  const bool fits = d && (data_size == 0 ? d->size() > 16 : d->size() == data_size);
  if (d) Wipe(*d);
  if (!fits) return std::string(field) + ": the sealed data has the wrong size";
  return std::nullopt;
}

std::vector<KeyFileProblem> CheckKeySlotFiles(const std::string& repository_root,
                                              const std::string& machine_id,
                                              const std::string& repository_id, ByteView object_key,
                                              ByteView metadata_key) {
  std::vector<KeyFileProblem> problems;
  const std::string dir = repository::MachineEncryptionDir(repository_root, machine_id);
  auto names = ListFileNames(dir);
  if (!names) {
    // A machine without an encryption folder is fine, but a folder that exists and cannot be
    // listed would hide its slots, so it is reported under the folder's name.
    if (!IsNotFound(names.error())) {
      problems.push_back(
          {repository::MachineEncryptionFileName(machine_id, ""), "the folder cannot be listed"});
    }
    return problems;
  }
  for (const std::string& name : *names) {
    if (!internal::IsKeyslotFile(name)) continue;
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
    if (auto p = SlotProblem(*slot, machine_id, repository_id, object_key, metadata_key)) {
      problems.push_back({file, *p});
    }
  }
  return problems;
}

std::optional<KeyFileProblem> CheckRepositoryKeyFile(const std::string& repository_root,
                                                     const InstallationSettings& installation) {
  // This name is for the report; the file is opened through RepositoryKeyPath.
  const std::string file =
      std::string(repository::kEncryptionDir) + "\\" + std::string(repository::kRepositoryKeyFile);
  auto data = ReadKeyFileObject(RepositoryKeyPath(repository_root), [](const JsonValue& v) {
    return RepositoryKeyFileRecord().UnknownMember(v);
  });
  if (!data) {
    if (IsNotFound(data.error())) return std::nullopt;
    return KeyFileProblem{file, data.error().message()};
  }
  // Without the wrap material the file cannot be opened, so the check stops after its JSON form
  // and field names.
  if (installation.RepositoryKeyWrapMaterial.empty()) return std::nullopt;
  auto loaded = LoadRepositoryKey(repository_root, installation);
  if (!loaded) {
    // The file is read a second time by LoadRepositoryKey, so it may have disappeared since the
    // first read; that counts as missing too.
    if (IsNotFound(loaded.error())) return std::nullopt;
    return KeyFileProblem{file, loaded.error().message()};
  }
  return std::nullopt;
}

}  // namespace kv::repocrypto
