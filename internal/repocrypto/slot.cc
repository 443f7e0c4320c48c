/*
 * Keeps the repository key and the machine key in key-slot files, both sealed under one key that
 * Argon2id derives from the password and a salt. New and ChangePassword build a slot in memory
 * through Rewrap, Save writes it as a file of its own revision, and Load picks the highest
 * revision that can be read, whose Unlock gives the keys back. A password change thus adds a file
 * and leaves the keys themselves as they were, so data encrypted under them stays readable.
 */
#include "internal/repocrypto/slot.h"

#include <argon2.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "internal/appdata/files.h"
#include "internal/base/encoding.h"
#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/repocrypto/slot_internal.h"
#include "internal/repository/tree.h"

namespace kv::repocrypto {
namespace internal {
namespace {

// Fixed for good: the additional data binds each box to its repository, machine and
// purpose, and every program that reads the repository uses the same texts.
constexpr std::string_view kSlotAadPrefix = "kelvora/key-slots/v1/";
constexpr std::string_view kRepositoryPurpose = "repository";
constexpr std::string_view kMachinePurpose = "machine";
static_assert(kSlotAadPrefix.size() == 21 && kSlotAadPrefix.back() == '/');
static_assert(kRepositoryPurpose.size() == 10 && kMachinePurpose.size() == 7);

constexpr std::string_view kKdfName = "argon2id";
constexpr std::string_view kRecoveryOnly = "recovery_only";
constexpr std::size_t kSaltSize = 16;

// A byte that does not decode counts as one character, so the loop moves on with malformed text as
// well.
std::size_t CountCodePoints(std::string_view s) {
  std::size_t n = 0;
  while (!s.empty()) {
    auto r = DecodeRune(s);
    s.remove_prefix(r ? r->size : 1);
    ++n;
  }
  return n;
}

const json::Record<KDF>& KdfRecord() {
  using json::Member;
  static const json::Record<KDF>& record = *new json::Record<KDF>({
      Member("name", &KDF::name),
      Member("salt", &KDF::salt),
      Member("time", &KDF::time),
      Member("memory_kib", &KDF::memory_kib),
      Member("threads", &KDF::threads),
  });
  return record;
}

// Opens one box of `slot` under `kek`; the plaintext must be a 32-byte key.
Result<SecretBytes> OpenKeyBox(const SecretBytes& kek, const Box& box, std::string_view purpose,
                               const Slot& slot) {
  auto plain = OpenBox(kek.view(), box, Aad(purpose, slot));
  // A wrong password yields a wrong key, which shows only as a box that fails to open; an edited
  // box or ID gives the same error.
  if (!plain) return Error(ErrWrongPassword);
  return plain;
}

}  // namespace

const json::Record<Slot>& SlotRecord() {
  using json::Member;
  constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};
  static const json::Record<Slot>& record = *new json::Record<Slot>(
      {
          Member("version", &Slot::version),
          Member("repository_id", &Slot::repository_id),
          Member("machine_id", &Slot::machine_id),
          Member("revision", &Slot::revision),
          Member("state", &Slot::state, kOmitEmpty),
          Member("recovery_id", &Slot::recovery_id, kOmitEmpty),
          Member("password_protected", &Slot::password_protected,
                 {.write = json::Write::kOmitAbsent}),
          Member("kdf", &Slot::kdf, KdfRecord()),
          Member("repository_key", &Slot::repository_key, BoxRecord()),
          Member("machine_key", &Slot::machine_key, BoxRecord()),
      },
      {.not_object = "key slot: not a JSON object"});
  return record;
}

Result<SecretBytes> Argon2id(std::string_view password, ByteView salt, std::uint32_t time,
                             std::uint32_t memory_kib, std::uint32_t threads) {
  SecretBytes out(32);
  int rc =
      argon2id_hash_raw(time, memory_kib, threads, password.empty() ? nullptr : password.data(),
                        password.size(), salt.data(), salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) return Error(std::string("argon2id: ") + argon2_error_message(rc));
  return out;
}

Result<> ValidatePassword(std::string_view password) {
  // Empty means a slot without a password and passes. Code points count, not bytes: five kana are
  // 15 bytes in UTF-8 and are still refused.
  if (!password.empty() && CountCodePoints(password) < 8) {
    return Error("バックアップパスワードは8文字以上必要です");
  }
  return {};
}

// Folds the IDs to lower case, so IDs "ABC" and "PC1" with purpose "machine" give
// "kelvora/key-slots/v1/abc/pc1/machine", and a slot still opens when only the case of an ID
// changed.
std::string Aad(std::string_view purpose, const Slot& slot) {
  std::string aad(kSlotAadPrefix);
  aad += AsciiLower(slot.repository_id);
  aad += '/';
  aad += AsciiLower(slot.machine_id);
  aad += '/';
  aad += purpose;
  return aad;
}

// The slot must already carry its IDs, since they go into the additional data of both boxes. An
// error can leave new KDF values beside old boxes, so callers pass a slot that they drop on
// failure.
Result<> Rewrap(Slot& slot, std::string_view password, const Keys& keys, const KdfParams& params,
                RandomSource& random) {
  KV_TRY(ValidatePassword(password));
  KV_ASSIGN_OR_RETURN(Bytes salt, RandomBytes(kSaltSize, random));
  slot.kdf = KDF{std::string(kKdfName), Base64EncodeRaw(salt), params.time, params.memory_kib,
                 params.threads};
  KV_ASSIGN_OR_RETURN(SecretBytes kek,
                      Argon2id(password, salt, params.time, params.memory_kib, params.threads));
  // Both boxes share one key; the purpose in the additional data keeps one from opening in the
  // other's place.
  KV_ASSIGN_OR_RETURN(slot.repository_key,
                      SealBox(kek.view(), keys.Repository, Aad(kRepositoryPurpose, slot), random));
  KV_ASSIGN_OR_RETURN(slot.machine_key,
                      SealBox(kek.view(), keys.Machine, Aad(kMachinePurpose, slot), random));
  return {};
}

bool IsKeyslotFile(std::string_view name) {
  if (name == repository::kLegacyKeySlotFile) return true;
  constexpr std::string_view kPrefix = repository::kKeySlotPrefix;
  constexpr std::string_view kSuffix = repository::kSlotSuffix;
  // The strict size comparison demands at least one digit; without it a name of only prefix and
  // suffix would pass, because all_of is true for an empty range.
  if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  std::string_view digits =
      name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string EncodeSlot(const Slot& slot) { return JsonIndent(SlotRecord().Encode(slot)); }

Result<Slot> DecodeSlot(std::string_view text) {
  Slot s;
  KV_TRY(SlotRecord().Parse(text, s));
  return s;
}

}  // namespace internal

Result<Keys> Slot::Unlock(std::string_view password) const {
  if (state == internal::kRecoveryOnly) return Error(ErrRecoveryOnly);
  // Refuses both mismatches: no password for a slot that needs one, and a password for a slot that
  // has none.
  if (RequiresPassword() == password.empty()) return Error(ErrWrongPassword);
  // These limits, among them 8 MiB to 1 GiB of memory and 1 to 20 passes, are checked before
  // Argon2id runs, so a damaged file cannot demand unbounded memory or time.
  if (version != 1 || kdf.name != internal::kKdfName || kdf.memory_kib < 8192 ||
      kdf.memory_kib > 1048576 || kdf.time < 1 || kdf.time > 20 || kdf.threads < 1 ||
      kdf.threads > 64) {
    return Error("invalid encryption key slot");
  }
  auto salt = Base64DecodeRaw(kdf.salt);
  if (!salt || salt->size() < internal::kSaltSize) return Error("invalid encryption key slot salt");
  KV_ASSIGN_OR_RETURN(SecretBytes kek,
                      internal::Argon2id(password, *salt, kdf.time, kdf.memory_kib, kdf.threads));
  KV_ASSIGN_OR_RETURN(
      SecretBytes repository,
      internal::OpenKeyBox(kek, repository_key, internal::kRepositoryPurpose, *this));
  KV_ASSIGN_OR_RETURN(SecretBytes machine,
                      internal::OpenKeyBox(kek, machine_key, internal::kMachinePurpose, *this));
  Keys keys;
  if (repository.size() != keys.Repository.size() || machine.size() != keys.Machine.size()) {
    return Error("invalid wrapped key length");
  }
  std::copy(repository.view().begin(), repository.view().end(), keys.Repository.begin());
  std::copy(machine.view().begin(), machine.view().end(), keys.Machine.begin());
  return keys;
}

Result<SlotAndKeys> New(std::string_view repository_id, std::string_view machine_id,
                        std::string_view password, const Key32* existing_repository_key,
                        RandomSource& random) {
  if (repository_id.empty() || machine_id.empty()) {
    return Error("repository_id and machine_id are required");
  }
  KV_TRY(internal::ValidatePassword(password));
  SlotAndKeys out;
  if (existing_repository_key) {
    out.keys.Repository = *existing_repository_key;
  } else {
    KV_TRY(random.Fill(out.keys.Repository));
  }
  KV_TRY(random.Fill(out.keys.Machine));
  out.slot.version = 1;
  out.slot.revision = 1;
  out.slot.repository_id = repository_id;
  out.slot.machine_id = machine_id;
  out.slot.password_protected = !password.empty();
  KV_TRY(internal::Rewrap(out.slot, password, out.keys, internal::KdfParams{}, random));
  return out;
}

Result<Slot> ChangePassword(const Slot& slot, std::string_view old_password,
                            std::string_view new_password, RandomSource& random) {
  KV_TRY(internal::ValidatePassword(new_password));
  KV_ASSIGN_OR_RETURN(Keys keys, slot.Unlock(old_password));
  Slot next = slot;
  // Save stores revision 0 as 1, so the successor of 0 and of 1 is 2, and that of 5 is 6; a plain
  // increment of 0 would collide with the stored file.
  next.revision = std::max<std::uint64_t>(slot.revision, 1) + 1;
  next.password_protected = !new_password.empty();
  KV_TRY(internal::Rewrap(next, new_password, keys, internal::KdfParams{}, random));
  return next;
}

Result<> Save(const std::string& repository_root, const Slot& slot) {
  Slot copy = slot;
  if (copy.revision == 0) copy.revision = 1;
  KV_TRY(MakeDirs(repository::MachineEncryptionDir(repository_root, copy.machine_id), 0700));
  // An existing file of the same revision is an error: of two password changes made from the same
  // slot, the second to be saved fails.
  return appdata::WriteExclusive(
      repository::KeySlotPath(repository_root, copy.machine_id, copy.revision),
      AsBytes(internal::EncodeSlot(copy)), 0600);
}

Result<Slot> Load(const std::string& repository_root, const std::string& machine_id) {
  const std::string dir = repository::MachineEncryptionDir(repository_root, machine_id);
  auto names = ListFileNames(dir);
  if (!names && IsNotFound(names.error())) return Error(ErrNoKeySlot);
  if (!names) return names.error();
  std::optional<Slot> best;
  for (const std::string& name : *names) {
    if (!internal::IsKeyslotFile(name)) continue;
    auto data = ReadWholeFile(repository::JoinPath(dir, name));
    // Files that cannot be read or decoded are skipped, so one damaged slot does not block the
    // rest; an older revision then wins.
    if (!data) continue;
    auto slot = internal::DecodeSlot(AsString(*data));
    if (!slot) continue;
    if (!slot->machine_id.empty() && slot->machine_id != machine_id) continue;
    // Revisions compare as numbers from the file content, so 10 beats 2 whatever order the names
    // come in. On a tie the file listed later wins.
    if (!best || slot->revision >= best->revision) best = std::move(*slot);
  }
  if (!best) return Error(ErrNoKeySlot);
  return *best;
}

Result<bool> HasKeySlots(const std::string& repository_root) {
  const std::string dir = repository::MachinesDir(repository_root);
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) return Error(ec, "list " + dir + ": " + ec.message());
  std::vector<std::string> machines;
  // A failed increment sets the iterator to the end and leaves its error in ec for the check after
  // the loop; a separate code for is_directory keeps an entry that cannot be examined from
  // disturbing it.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    if (it->is_directory(kind_ec)) machines.push_back(it->path().filename().string());
  }
  if (ec) return Error(ec, "list " + dir + ": " + ec.message());
  // Directory order is unspecified; sorting fixes which machine is tried first, and so whether one
  // machine's slot or another's error decides the result.
  std::sort(machines.begin(), machines.end());
  for (const std::string& machine : machines) {
    auto slot = Load(repository_root, machine);
    if (slot) return true;
    if (!Is(slot.error(), ErrNoKeySlot)) return slot.error();
  }
  return false;
}

}  // namespace kv::repocrypto
