#pragma once

// Checks of the key files that a machine's backups depend on, for verification:
// a damaged slot or repository-key file goes unnoticed by backups that run on the
// PC's registration, and shows only when the registration is gone and the backups
// can no longer be opened.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/json.h"
#include "internal/repocrypto/installation.h"

namespace kv::repocrypto {

// One damaged key file: its path below the repository root in Windows form
// ("machines\<ID>\encryption\keyslot.1.json") and what is wrong with it.
struct KeyFileProblem {
  std::string file;
  std::string cause;

  // "<file>: damaged key file: <cause>".
  std::string Text() const { return file + ": damaged key file: " + cause; }
};

// The contents of the key file at `path` when it can be read and holds a JSON object
// in which `unknown_field` finds nothing (a record's UnknownMember: a flipped byte in
// a field name leaves the field at its zero value, which the lenient decoders would
// otherwise take in silence); otherwise an error whose message is the
// cause for a KeyFileProblem: "it cannot be read" (with the read error as its cause,
// so IsNotFound applies), "not a JSON object", the parser's message or the unknown
// field.
Result<Bytes> ReadKeyFileObject(
    const std::string& path,
    const std::function<std::optional<std::string>(const JsonValue&)>& unknown_field);

// The problem of a box whose nonce is not 12 bytes of Base64 or whose data is not
// `data_size` bytes of Base64 (at least 17 when `data_size` is 0), as
// "<field>: ..."; none when it has the right shape.
std::optional<std::string> BoxShapeProblem(std::string_view field, std::string_view nonce,
                                           std::string_view data, std::size_t data_size);

// Checks every key-slot file in the encryption folder of `machine_id`: it must be
// readable and decode, carry only known fields, pass the version and KDF checks of
// Unlock, hold two boxes of the right shape, and name `repository_id` (when not
// empty; without regard to case) and `machine_id` (or none). A slot made without a
// password is opened as well, and when `object_key` and `metadata_key` are given
// (32 bytes each) it must hold the keys they derive from. A missing folder is no
// problem. Slots made with a password can only be checked for their shape.
std::vector<KeyFileProblem> CheckKeySlotFiles(const std::string& repository_root,
                                              const std::string& machine_id,
                                              const std::string& repository_id, ByteView object_key,
                                              ByteView metadata_key);

// Checks the repository-key file: when it exists it must carry only known fields
// and open with the wrap material of `installation` (LoadRepositoryKey). A missing
// file, or an installation without wrap material, is no problem: the next backup
// start writes the file, and nothing can be checked without the material.
std::optional<KeyFileProblem> CheckRepositoryKeyFile(const std::string& repository_root,
                                                     const InstallationSettings& installation);

}  // namespace kv::repocrypto
