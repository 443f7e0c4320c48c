/*
 * Keeps a repository's key pair on this machine as one protected file per repository and machine
 * ID. Save turns the keys into a JSON record, protects it, replaces the file and then checks owner
 * and mode; Load goes the other way and returns keys only if the IDs inside the record match those
 * asked for. Both take the file name from Path, which refuses IDs that are not UUIDs. No state is
 * held between calls, and text forms of the keys are wiped as soon as they have been used.
 */
#include "internal/encryptionstore/encryptionstore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/appdata/files.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/native_file.h"
#include "internal/base/uuid.h"
#include "internal/base/wipe.h"
#include "internal/secret/secret.h"

namespace kv::encryptionstore {
namespace {

// The stand-in of the protected access list: owned by the current user, mode 0600.
Result<> RestrictBlobACL(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error::FromErrno(errno, "stat " + path).Wrap("encryptionstore: set DACL");
  }
  // A group of -1 leaves the group unchanged; chown runs only when the owner differs.
  if (st.st_uid != ::geteuid() && ::chown(path.c_str(), ::geteuid(), static_cast<gid_t>(-1)) != 0) {
    return Error::FromErrno(errno, "chown " + path).Wrap("encryptionstore: set DACL");
  }
  // The mask also covers the setuid, setgid and sticky bits, so 04600 is reset just as 0640 is.
  if ((st.st_mode & 07777) != 0600 && ::chmod(path.c_str(), 0600) != 0) {
    return Error::FromErrno(errno, "chmod " + path).Wrap("encryptionstore: set DACL");
  }
  return {};
}

// Decodes a 32-byte key from Base64 without "=" straight into `out`.
bool DecodeKey(const std::string& text, repocrypto::Key32& out) {
  auto raw = Base64DecodeRaw(text);
  if (!raw) return false;
  SecretBytes bytes(std::move(*raw));
  // Must come before the copy, which would otherwise write past `out` for a longer key. 32 bytes
  // are 43 characters of unpadded Base64.
  if (bytes.size() != out.size()) return false;
  std::copy(bytes.view().begin(), bytes.view().end(), out.begin());
  return true;
}

}  // namespace

Result<std::string> Path(const std::string& data_dir, const std::string& repository_id,
                         const std::string& machine_id) {
  if (!ParseUuid(repository_id)) return Error("invalid repository ID");
  if (!ParseUuid(machine_id)) return Error("invalid machine ID");
  namespace fs = std::filesystem;
  // Normalising folds a trailing slash: "/d/" gives "/d//encryption", then "/d/encryption".
  fs::path base = fs::path(data_dir + "/encryption").lexically_normal();
  if (base.has_filename() == false && base.has_parent_path()) base = base.parent_path();
  fs::path full =
      fs::path(base.string() + "/" + repository_id + "/" + machine_id + ".blob").lexically_normal();
  // Purely textual, so the disk is not read and symbolic links are not resolved. The normal result
  // is "<repository ID>/<machine ID>.blob"; a leading ".." would mean that the path had left
  // `base`.
  fs::path rel = full.lexically_relative(base);
  const std::string r = rel.string();
  if (rel.empty() || r == ".." || r.starts_with("../") || rel.is_absolute()) {
    return Error("encryption registration path escapes data directory");
  }
  return full.string();
}

Result<> Save(const std::string& data_dir, const repocrypto::Slot& slot,
              const repocrypto::Keys& keys, platform::MachineProtect& protect) {
  // Built by hand so that the key text exists only in buffers that are wiped here.
  std::string record = "{\"repository_id\":" + JsonCompact(OrderedJson(slot.repository_id)) +
                       ",\"machine_id\":" + JsonCompact(OrderedJson(slot.machine_id)) +
                       ",\"repository_key\":\"";
  std::string repository_key = Base64EncodeRaw(keys.Repository);
  std::string machine_key = Base64EncodeRaw(keys.Machine);
  // The 24 covers the 17 characters between the two keys and the 2 that close the record. Without
  // it an append could reallocate and leave key text in a freed buffer that Wipe cannot reach.
  record.reserve(record.size() + repository_key.size() + machine_key.size() + 24);
  record += repository_key;
  record += "\",\"machine_key\":\"";
  record += machine_key;
  record += "\"}";
  Wipe(repository_key);
  Wipe(machine_key);
  auto protected_record = secret::ProtectMachine(AsBytes(record), protect);
  // Comes before the error check so that the plain record is wiped on failure too.
  Wipe(record);
  if (!protected_record) return protected_record.error();
  KV_ASSIGN_OR_RETURN(std::string path, Path(data_dir, slot.repository_id, slot.machine_id));
  KV_TRY(MakeDirs(path.substr(0, path.find_last_of('/')), 0700));
  KV_TRY(appdata::AtomicWrite(path, *protected_record, 0600));
  // The new file has already replaced any earlier registration, so removing it leaves none and the
  // next Load reports ErrNotRegistered.
  if (auto restricted = RestrictBlobACL(path); !restricted) {
    ::unlink(path.c_str());
    return restricted.error();
  }
  return {};
}

Result<repocrypto::Keys> Load(const std::string& data_dir, const std::string& repository_id,
                              const std::string& machine_id, platform::MachineProtect& protect) {
  KV_ASSIGN_OR_RETURN(std::string path, Path(data_dir, repository_id, machine_id));
  auto blob = ReadWholeFile(path);
  if (!blob) {
    // Only a missing file counts as "not registered"; other read errors keep their own identity,
    // so a caller does not mistake them for a first run.
    if (IsNotFound(blob.error())) return Error(ErrNotRegistered);
    return blob.error();
  }
  KV_ASSIGN_OR_RETURN(SecretBytes plain, secret::UnprotectMachine(*blob, protect));
  KV_ASSIGN_OR_RETURN(JsonValue v, ParseJson(AsString(plain.view())));
  JsonWipeGuard wipe_tree(v);
  if (!v.is_object()) return Error("encryption registration: not a JSON object");
  std::string record_repository, record_machine, repository_key, machine_key;
  KV_TRY(ReadField(v, "repository_id", record_repository));
  KV_TRY(ReadField(v, "machine_id", record_machine));
  // The lambda catches the early return of KV_TRY. If "machine_key" cannot be read,
  // `repository_key` is already filled and still has to be wiped.
  auto read_keys = [&]() -> Result<> {
    KV_TRY(ReadField(v, "repository_key", repository_key));
    KV_TRY(ReadField(v, "machine_key", machine_key));
    return {};
  }();
  if (!read_keys) {
    Wipe(repository_key);
    Wipe(machine_key);
    return read_keys.error();
  }
  repocrypto::Keys keys;
  Result<repocrypto::Keys> result = keys;
  // Compared as exact text, so a file moved to another repository's folder or a record with an
  // upper-case ID is refused.
  if (record_repository != repository_id || record_machine != machine_id) {
    result = Error("暗号化登録の識別子が一致しません");
  } else if (!DecodeKey(repository_key, keys.Repository)) {
    result = Error("暗号化登録のRepository鍵が不正です");
  } else if (!DecodeKey(machine_key, keys.Machine)) {
    result = Error("暗号化登録のMachine鍵が不正です");
  } else {
    // Assigned again because `result` was copied from `keys` before the keys were decoded.
    result = keys;
  }
  // Each outcome above falls through to here instead of returning, so both wipes run for errors as
  // well.
  Wipe(repository_key);
  Wipe(machine_key);
  return result;
}

}  // namespace kv::encryptionstore
