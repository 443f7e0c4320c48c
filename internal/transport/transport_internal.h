#pragma once

// The package's internal steps, exposed for its tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/transport/transport.h"

namespace kv::transport {

// The kind of a failed WNetAddConnection2W call; the error's cause is the system
// error of its code.
inline constexpr Sentinel ErrSMBNet{"SMB connection failed"};

// "WNetAddConnection2W failed: code=N: <system text>", of kind ErrSMBNet, with the
// system error of `code` as its cause.
Error smbNetError(std::uint32_t code);

// The code of the first ErrSMBNet failure in the chain of `err`, or nothing.
std::optional<std::uint32_t> smbNetCode(const Error& err);

Result<std::string> shareRoot(std::string_view path);
std::string shareHost(std::string_view path);
std::string smbUserName(std::string_view domain, std::string_view user);
std::vector<std::string> smbUserCandidates(std::string_view domain, std::string_view user,
                                           std::string_view share_root);

Result<> wnetAddSMBConnection(const std::string& share_root, const std::string& user_name,
                              std::string_view password, const Env& env);
void cancelWinPESMB(const std::string& share_root, const Env& env);

bool isStaleSMBSessionError(const Error& err);
bool isTransientSMBError(const Error& err);
bool isTransientPathError(const Error& err);

bool runningOnWinPE(const Env& env);
void waitForWinPENetwork(const std::string& host, std::chrono::nanoseconds limit, const Env& env);
bool hasNonLoopbackIPv4(const Env& env);
std::pair<std::string, std::string> resolveWinPESMBUNC(const std::string& root,
                                                       const std::string& path, const Env& env);
Result<std::string> rewriteUNCHost(std::string_view path, std::string_view name);
bool validNetBIOSHost(std::string_view text);

Result<std::string> lookupNetBIOSNameFromIP(const std::string& address, const Env& env);
Result<std::string> queryNBStat(const std::string& address, std::chrono::nanoseconds timeout,
                                const Env& env);
std::string encodeNetBIOSName(std::string_view name16);
Bytes nbStatQuery(std::uint16_t transaction_id);
Result<std::string> parseNBStatName(ByteView reply, std::uint16_t transaction_id);
Result<std::size_t> skipDNSName(ByteView bytes, std::size_t pos);
std::string pickNetBIOSName(ByteView data);

}  // namespace kv::transport
