#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/platform/sys/machine_protect.h"
#include "internal/repocrypto/keys.h"
#include "internal/repocrypto/slot.h"

namespace kv::encryptionstore {

inline constexpr Sentinel ErrNotRegistered{"暗号化設定がこのPCに登録されていません"};

// <data dir>/encryption/<repository ID>/<machine ID>.blob, both IDs as passed.
// Errors, in this order: "invalid repository ID", "invalid machine ID" (not UUIDs),
// "encryption registration path escapes data directory".
Result<std::string> Path(const std::string& data_dir, const std::string& repository_id,
                         const std::string& machine_id);

// Registers `keys` for the slot's repository and machine on this PC: the compact
// JSON record protected with machine scope, written by atomic replace with mode
// 0600 (folders 0700). When the file cannot be restricted afterwards it is removed
// and "encryptionstore: set DACL: cause" is returned.
Result<> Save(const std::string& data_dir, const repocrypto::Slot& slot,
              const repocrypto::Keys& keys,
              platform::MachineProtect& protect = platform::DefaultMachineProtect());

// This PC's keys for the repository and machine. Errors: Path's errors; ErrNotRegistered
// (no file); the unprotect error (a file from another PC); the JSON decoding error;
// "暗号化登録の識別子が一致しません"; "暗号化登録のRepository鍵が不正です";
// "暗号化登録のMachine鍵が不正です".
Result<repocrypto::Keys> Load(
    const std::string& data_dir, const std::string& repository_id, const std::string& machine_id,
    platform::MachineProtect& protect = platform::DefaultMachineProtect());

}  // namespace kv::encryptionstore
