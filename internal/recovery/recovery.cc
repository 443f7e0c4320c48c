/*
 * Creates, stores, finds and opens a machine's recovery slot, which holds the repository keys
 * sealed under a random secret. Ensure reuses a loadable slot or makes one: it draws the secret,
 * seals the keys, has Escrow seal the secret, then writes the slot and after it the info file.
 * Unlock runs the other way, from password to secret, to the slot chosen by Load, to the keys.
 * Sealing and opening must build the same Aad text, and FormatPassword and ParsePassword must
 * agree on the label and layout. State lives only in the files.
 */
#include "internal/recovery/recovery.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <optional>
#include <vector>

#include "internal/appdata/files.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json_record.h"
#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/recovery/recovery_internal.h"
#include "internal/repository/tree.h"

namespace kv::recovery {
namespace internal {
namespace {

// Fixed for good: support's tooling uses the same texts.
constexpr std::string_view kRecoveryIDLabel = "kelvora/recovery-id/tag1";
constexpr std::string_view kPasswordLabel = "kelvora/recovery-password/chk1";
constexpr std::string_view kAadPrefix = "kelvora/recovery/aad1/";
// The sizes guard the fixed texts: an edit that changes a length stops the build before it can
// make stored boxes or issued passwords unusable.
static_assert(kRecoveryIDLabel.size() == 24 && kPasswordLabel.size() == 30);
static_assert(kAadPrefix.size() == 22 && kAadPrefix.back() == '/');
static_assert(kPurposeRecoveryBox.size() == 4 && kPurposeEscrowKek.size() == 10 &&
              kPurposeEscrowBox.size() == 14);

constexpr std::string_view kPasswordPrefix = "KRK1-";
constexpr std::size_t kSecretSize = 32;

// Hashes label, a zero byte, then secret. The zero marks where the label ends, and different
// labels give unrelated digests of one secret, so the recovery ID shown in the info file tells
// nothing about the password's check bytes. The buffer holds the secret and is wiped before
// returning.
Digest32 LabelledHash(std::string_view label, ByteView secret) {
  Bytes input(label.begin(), label.end());
  input.push_back(0);
  input.insert(input.end(), secret.begin(), secret.end());
  Digest32 d = Sha256(input);
  Wipe(input);
  return d;
}

// A missing or null member leaves `out` as it was. A shorter array fills only its first places,
// and items beyond the size of `out` are ignored.
Result<> ReadKeyArray(const JsonValue& payload, std::string_view name, repocrypto::Key32& out) {
  const JsonValue* v = payload.Find(name);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return Error(std::string(name) + ": not an array");
  std::size_t n = std::min(v->items().size(), out.size());
  for (std::size_t i = 0; i < n; ++i) {
    KV_ASSIGN_OR_RETURN(out[i], v->items()[i].AsInt<std::uint8_t>(), name);
  }
  return {};
}

const json::Record<EscrowBox>& EscrowBoxRecord() {
  using json::Member;
  // Allocated once and never freed, so no destructor runs at exit while other code may still use
  // it.
  static const json::Record<EscrowBox>& record = *new json::Record<EscrowBox>({
      Member("key_id", &EscrowBox::key_id),
      Member("ephemeral_public_key", &EscrowBox::ephemeral_public_key),
      Member("nonce", &EscrowBox::nonce),
      Member("data", &EscrowBox::data),
  });
  return record;
}

Result<> WriteInfo(const std::string& root, std::string_view pc_name, const Slot& slot) {
  KV_TRY(MakeDirs(repository::MachineEncryptionDir(root, slot.machine_id), 0700));
  const std::string path = InfoPath(root, slot.machine_id);
  auto written = appdata::WriteExclusive(path, AsBytes(InfoText(pc_name, slot)), 0600);
  // An info file already there counts as success and keeps its content, even if the PC name has
  // changed since. This lets Ensure call here on each run.
  if (!written && IsExist(written.error())) return {};
  return written;
}

}  // namespace

// One table serves both encoding and parsing, so a member added here takes part in both. The two
// boxes are nested objects with tables of their own.
const json::Record<Slot>& SlotRecord() {
  using json::Member;
  static const json::Record<Slot>& record = *new json::Record<Slot>(
      {
          Member("version", &Slot::version),
          Member("revision", &Slot::revision),
          Member("repository_id", &Slot::repository_id),
          Member("machine_id", &Slot::machine_id),
          Member("recovery_id", &Slot::recovery_id),
          // A bad time keeps the parser's own text.
          Member("created_at", &Slot::created_at, {.time = {.parser_text = true}}),
          Member("recovery_box", &Slot::recovery_box, repocrypto::BoxRecord()),
          Member("company_escrow_box", &Slot::company_escrow_box, EscrowBoxRecord()),
      },
      {.not_object = "recovery slot: not a JSON object"});
  return record;
}

// Accepts the slot prefix, decimal digits, then anything that starts with the slot suffix:
// "recovery-slot.12.json.old" gives 12. A missing number, a sign or a value beyond 64 bits gives
// nullopt.
std::optional<std::uint64_t> SlotNameRevision(std::string_view name) {
  if (!name.starts_with(repository::kRecoverySlotPrefix)) return std::nullopt;
  name.remove_prefix(repository::kRecoverySlotPrefix.size());
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end == name.data()) return std::nullopt;
  const std::string_view rest(end, name.data() + name.size() - end);
  if (!rest.starts_with(repository::kSlotSuffix)) return std::nullopt;
  return value;
}

// Builds the text that ties a box or key to its slot and purpose; the revision comes before the
// purpose, unlike in the parameters. The repository and machine IDs are lowercased, so their
// letter case does not matter, while the recovery ID goes in as it is. Changing any byte of this
// layout makes boxes sealed earlier impossible to open.
std::string Aad(std::string_view repository_id, std::string_view machine_id,
                std::string_view recovery_id, std::string_view purpose, std::uint64_t revision) {
  std::string aad(kAadPrefix);
  aad += AsciiLower(repository_id);
  aad += '/';
  aad += AsciiLower(machine_id);
  aad += '/';
  aad += recovery_id;
  aad += '/';
  aad += std::to_string(revision);
  aad += '/';
  aad += purpose;
  return aad;
}

std::string RecoveryID(ByteView secret) {
  Digest32 d = LabelledHash(kRecoveryIDLabel, secret);
  // Ten bytes are 80 bits, exactly 16 Base32 digits, which fill the four groups of four below.
  std::string b32 = Base32Encode(ByteView(d).first(10), false);
  return "KVR-" + b32.substr(0, 4) + "-" + b32.substr(4, 4) + "-" + b32.substr(8, 4) + "-" +
         b32.substr(12, 4);
}

// The password is the prefix and the Base32 text of 36 bytes: the 32-byte secret and the first 4
// bytes of its labelled hash. Those 288 bits take 58 digits. The returned text gives access to the
// keys, so the caller has to wipe it.
std::string FormatPassword(ByteView secret) {
  Bytes raw(secret.begin(), secret.end());
  Digest32 check = LabelledHash(kPasswordLabel, secret);
  raw.insert(raw.end(), check.begin(), check.begin() + 4);
  std::string text = std::string(kPasswordPrefix) + Base32Encode(raw, false);
  Wipe(raw);
  return text;
}

std::string EncodeSlotIndented(const Slot& slot) { return JsonIndent(SlotRecord().Encode(slot)); }
std::string EncodeSlotCompact(const Slot& slot) { return JsonCompact(SlotRecord().Encode(slot)); }

// Checks only that the text parses. Version and machine ID are left for Load to check.
Result<Slot> DecodeSlot(std::string_view text) {
  Slot s;
  KV_TRY(SlotRecord().Parse(text, s));
  return s;
}

std::string InfoText(std::string_view pc_name, const Slot& slot) {
  std::string text = "Kelvora 復旧情報\n\n";
  text += "PC名: " + std::string(pc_name) + "\n";
  text += "Machine ID: " + slot.machine_id + "\n";
  text += "Repository ID: " + slot.repository_id + "\n";
  text += "Recovery ID: " + slot.recovery_id + "\n";
  text += "登録日: " + FormatRFC3339(slot.created_at) + "\n";
  // The whole slot, both sealed boxes included, goes into one line, so support can work from this
  // file alone. Neither the password nor the keys appear in it unsealed.
  text += "Support Data: " + Base64EncodeRaw(AsBytes(EncodeSlotCompact(slot))) + "\n";
  text += "\n";
  text += "バックアップパスワードを忘れた場合は、このファイルをKelvoraサポートへお送りください。\n";
  return text;
}

// Writes each key byte as a decimal number, so bytes 7 and 255 become [7,255]. DecodeKeyPayload
// looks up the same two member names, and the caller must wipe the returned text.
std::string EncodeKeyPayload(const repocrypto::Keys& keys) {
  // Built by hand so that no copy of the keys outlives the caller's wipe.
  std::string text = "{\"Repository\":[";
  for (std::size_t i = 0; i < keys.Repository.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(keys.Repository[i]);
  }
  text += "],\"Machine\":[";
  for (std::size_t i = 0; i < keys.Machine.size(); ++i) {
    if (i) text += ',';
    text += std::to_string(keys.Machine[i]);
  }
  text += "]}";
  return text;
}

Result<repocrypto::Keys> DecodeKeyPayload(std::string_view text) {
  KV_ASSIGN_OR_RETURN(JsonValue v, ParseJson(text));
  // Set up before the first check so that the parsed keys are wiped on the error returns as well.
  JsonWipeGuard wipe_tree(v);
  if (!v.is_object()) return Error("recovery payload: not a JSON object");
  repocrypto::Keys keys;
  KV_TRY(ReadKeyArray(v, "Repository", keys.Repository));
  KV_TRY(ReadKeyArray(v, "Machine", keys.Machine));
  return keys;
}

}  // namespace internal

std::string InfoPath(const std::string& repository_root, const std::string& machine_id) {
  return repository::RecoveryInfoPath(repository_root, machine_id);
}

Result<Slot> Ensure(const std::string& repository_root, const std::string& repository_id,
                    const std::string& machine_id, const std::string& pc_name,
                    const repocrypto::Keys& keys,
                    const repocrypto::InstallationSettings& installation, Clock& clock,
                    RandomSource& random) {
  auto existing = Load(repository_root, machine_id);
  if (existing) {
    KV_TRY(internal::WriteInfo(repository_root, pc_name, *existing));
    return *existing;
  }
  // Only a definite "no slot" leads on to a new one. Any other error, such as a folder that cannot
  // be listed, stops here, so that no second secret is made beside a slot that may exist.
  if (!Is(existing.error(), ErrNoRecoverySlot)) return existing.error();

  SecretBytes secret(internal::kSecretSize);
  KV_TRY(random.Fill(secret.span()));
  Slot slot;
  // These fields go into Aad, so they must be set before either box is sealed and stay unchanged
  // afterwards.
  slot.version = 1;
  slot.revision = 1;
  slot.repository_id = repository_id;
  slot.machine_id = machine_id;
  slot.recovery_id = internal::RecoveryID(secret.view());
  slot.created_at = clock.Now();
  std::string payload = internal::EncodeKeyPayload(keys);
  auto box =
      repocrypto::SealBox(secret.view(), AsBytes(payload),
                          internal::Aad(slot.repository_id, slot.machine_id, slot.recovery_id,
                                        internal::kPurposeRecoveryBox, slot.revision),
                          random);
  // Comes before the error check so that the plain keys are wiped whether or not sealing worked.
  Wipe(payload);
  if (!box) return box.error();
  slot.recovery_box = *box;
  // Runs before any folder or file is made, so a missing or bad escrow key leaves the disk
  // untouched. The secret is not returned to the caller; it survives only inside this box.
  KV_ASSIGN_OR_RETURN(slot.company_escrow_box,
                      internal::Escrow(secret.view(), slot, installation.EscrowPublicKey, random));
  KV_TRY(MakeDirs(repository::MachineEncryptionDir(repository_root, machine_id), 0700));
  const std::string path = repository::RecoverySlotPath(repository_root, machine_id, slot.revision);
  // The slot is written before the info file. If the info file then fails, the next Ensure loads
  // this slot and writes the file from it.
  KV_TRY(appdata::WriteExclusive(path, AsBytes(internal::EncodeSlotIndented(slot)), 0600));
  KV_TRY(internal::WriteInfo(repository_root, pc_name, slot));
  return slot;
}

Result<Slot> Ensure(const std::string& repository_root, const std::string& repository_id,
                    const std::string& machine_id, const std::string& pc_name,
                    const repocrypto::Keys& keys) {
  KV_ASSIGN_OR_RETURN(repocrypto::InstallationSettings installation,
                      repocrypto::LoadInstallationSettings());
  return Ensure(repository_root, repository_id, machine_id, pc_name, keys, installation);
}

Result<Slot> Load(const std::string& repository_root, const std::string& machine_id) {
  const std::string dir = repository::MachineEncryptionDir(repository_root, machine_id);
  auto names = ListFileNames(dir);
  // A folder that does not exist yet means that no slot was registered; other listing errors are
  // passed on as they are.
  if (!names && IsNotFound(names.error())) return Error(ErrNoRecoverySlot);
  if (!names) return names.error();
  std::optional<Slot> best;
  for (const std::string& name : *names) {
    // The number in the name only admits the file. Which slot wins is decided by the revision
    // stored inside it.
    if (!internal::SlotNameRevision(name)) continue;
    auto data = ReadWholeFile(repository::JoinPath(dir, name));
    if (!data) continue;
    auto slot = internal::DecodeSlot(AsString(*data));
    if (!slot || slot->version != 1 || slot->machine_id != machine_id) continue;
    // The strict comparison keeps the first of equals: revisions 1, 3, 3 give the first 3.
    if (!best || slot->revision > best->revision) best = std::move(*slot);
  }
  if (!best) return Error(ErrNoRecoverySlot);
  return *best;
}

// Reverses FormatPassword and checks the result without reading a file. Each working copy of the
// text is wiped as soon as it is no longer needed, on the error paths too.
Result<SecretBytes> ParsePassword(std::string_view text) {
  std::string s(TrimSpace(text));
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (!std::string_view(s).starts_with(internal::kPasswordPrefix)) {
    Wipe(s);
    return Error(ErrWrongRecoveryPassword);
  }
  std::string digits;
  digits.reserve(s.size());
  for (std::size_t i = internal::kPasswordPrefix.size(); i < s.size(); ++i) {
    // Dashes and line breaks are dropped, so a password that was grouped or wrapped still works.
    // Other characters are kept and left for the Base32 decoder to judge.
    if (s[i] != '-' && s[i] != '\r' && s[i] != '\n') digits += s[i];
  }
  Wipe(s);
  auto decoded = Base32Decode(digits, false);
  Wipe(digits);
  if (!decoded) return Error(ErrWrongRecoveryPassword);
  SecretBytes raw(std::move(*decoded));
  if (raw.size() != internal::kSecretSize + 4) return Error(ErrWrongRecoveryPassword);
  ByteView secret = raw.view().first(internal::kSecretSize);
  Digest32 check = internal::LabelledHash(internal::kPasswordLabel, secret);
  // The last 4 bytes must equal the start of the secret's labelled hash. A mistyped password gets
  // past this about once in 4 billion tries, and then fails when the box is opened.
  bool ok = ConstantTimeEqual(ByteView(check).first(4), raw.view().subspan(internal::kSecretSize));
  if (!ok) return Error(ErrWrongRecoveryPassword);
  // `secret` is a view into `raw`, which ends with this function, so the bytes are copied out.
  return SecretBytes(Bytes(secret.begin(), secret.end()));
}

Result<repocrypto::Keys> Unlock(const std::string& repository_root, const std::string& machine_id,
                                std::string_view password) {
  auto secret = ParsePassword(password);
  if (!secret) return Error(ErrWrongRecoveryPassword);
  KV_ASSIGN_OR_RETURN(Slot slot, Load(repository_root, machine_id));
  // The associated data is rebuilt from the loaded slot, so a slot with an edited ID or revision
  // fails here just as a wrong password does, and the caller gets the same error for both.
  auto plain =
      repocrypto::OpenBox(secret->view(), slot.recovery_box,
                          internal::Aad(slot.repository_id, slot.machine_id, slot.recovery_id,
                                        internal::kPurposeRecoveryBox, slot.revision));
  if (!plain) return Error(ErrWrongRecoveryPassword);
  auto keys = internal::DecodeKeyPayload(AsString(plain->view()));
  if (!keys) return Error(ErrWrongRecoveryPassword);
  return *keys;
}

}  // namespace kv::recovery
