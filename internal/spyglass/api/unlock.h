#pragma once

// Unlocking one machine into the host's reader.

#include <string>

#include "internal/base/error.h"
#include "internal/spyglass/api/host_state.h"

namespace kv::spyglass::api {

// The error of another PC's password-less slot opened without a recovery password.
inline constexpr Sentinel ErrPasswordlessOtherPC{
    "パスワードなしバックアップは作成元PCでのみ閲覧できます"};
inline constexpr char kPasswordRequired[] = "バックアップパスワードを入力してください";
inline constexpr char kNoPasswordExpected[] = "このバックアップにパスワードはありません";

// True when `password`, trimmed and upper-cased, begins with "KRK1-".
bool isRecoveryPassword(std::string_view password);

// Opens `machine` with `password` (a recovery password, or the key slot's backup
// password; a machine without a key slot succeeds and changes nothing) and puts
// fresh copies of its object and metadata keys into the reader, wiping the keys
// they replace. The caller holds mu exclusively. On failure nothing changes.
Result<> applyUnlockedKeys(HostState& host, const std::string& machine,
                           const std::string& password);

}  // namespace kv::spyglass::api
