/*
 * Gets an SMB destination ready under Windows PE: it detects that system, waits until the machine
 * has an IPv4 address and the server answers, and replaces an IPv4 host by the NetBIOS name the
 * server reports. The waits run on env.clock, so a fake clock can drive them. Name resolution goes
 * from resolveWinPESMBUNC through lookupNetBIOSNameFromIP to queryNBStat, and a failure there
 * leaves the destination as it was given.
 */
#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "internal/base/unicode.h"
#include "internal/transport/transport_internal.h"

namespace kv::transport {
namespace {

using namespace std::chrono_literals;

constexpr auto kNetworkPoll = 300ms;
constexpr auto kProbeWindow = 8s;
constexpr auto kProbeDialTimeout = 2s;
constexpr auto kProbePause = 400ms;
constexpr std::uint16_t kSMBPort = 445;
constexpr std::uint16_t kNetBIOSNamePort = 137;
constexpr auto kNBStatTimeout = 1500ms;
constexpr std::size_t kNBStatReplyMax = 576;

// The dotted form of an IPv4 address (also one written in IPv4-mapped IPv6
// form), or nothing for another text.
std::optional<std::string> IPv4Dotted(const std::string& host) {
  unsigned char buf[16];
  char text[INET_ADDRSTRLEN];
  if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
    return std::string(inet_ntop(AF_INET, buf, text, sizeof text));
  }
  if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(buf, buf + 12, kMapped)) {
      return std::string(inet_ntop(AF_INET, buf + 12, text, sizeof text));
    }
  }
  return std::nullopt;
}

}  // namespace

bool runningOnWinPE(const Env& env) {
  std::optional<std::string> drive;
  // A get_env that is set decides alone: when it returns nothing, the real environment is not
  // asked.
  if (env.get_env) {
    drive = env.get_env("SystemDrive");
  } else if (const char* v = std::getenv("SystemDrive")) {
    drive = v;
  }
  return drive && EqualFold(*drive, "X:");
}

bool hasNonLoopbackIPv4(const Env& env) {
  auto interfaces = env.network->Interfaces();
  if (!interfaces) return false;
  for (const auto& iface : *interfaces) {
    auto addresses = env.network->Addresses(iface);
    // An interface whose addresses cannot be read must not hide a usable address on the next one.
    if (!addresses) continue;
    for (const Bytes& a : *addresses) {
      static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      const std::uint8_t* v4 = nullptr;
      if (a.size() == 4) v4 = a.data();
      if (a.size() == 16 && std::equal(a.begin(), a.begin() + 12, kMapped)) v4 = a.data() + 12;
      if (v4 != nullptr && v4[0] != 127) return true;
    }
  }
  return false;
}

// Waits in two phases that share `limit`: first for an address, then for the server's SMB port. It
// reports no result; the caller goes on either way.
void waitForWinPENetwork(const std::string& host, std::chrono::nanoseconds limit, const Env& env) {
  Clock& clock = *env.clock;
  Time deadline = clock.Now() + limit;
  while (clock.Now() - deadline < 0ns) {
    if (hasNonLoopbackIPv4(env)) break;
    clock.Sleep(kNetworkPoll);
  }
  if (host.empty()) return;
  Time probe_deadline = clock.Now() + kProbeWindow;
  // The probe window never outlasts the overall limit. When the first phase used up the limit,
  // this puts the probe deadline in the past and no dial is made.
  if (deadline - probe_deadline < 0ns) probe_deadline = deadline;
  while (clock.Now() - probe_deadline < 0ns) {
    if (env.network->ProbeTcp(host, kSMBPort, kProbeDialTimeout)) return;
    clock.Sleep(kProbePause);
  }
}

// Returns root and path either both rewritten or both unchanged, so that they keep naming the same
// host. An invalid name is caught by rewriteUNCHost and also keeps the originals.
std::pair<std::string, std::string> resolveWinPESMBUNC(const std::string& root,
                                                       const std::string& path, const Env& env) {
  auto address = IPv4Dotted(shareHost(root));
  if (!address) return {root, path};
  auto name = lookupNetBIOSNameFromIP(*address, env);
  if (!name || name->empty()) return {root, path};
  auto new_root = rewriteUNCHost(root, *name);
  if (!new_root) return {root, path};
  auto new_path = rewriteUNCHost(path, *name);
  if (!new_path) return {root, path};
  return {*new_root, *new_path};
}

Result<std::string> lookupNetBIOSNameFromIP(const std::string& address, const Env& env) {
  Result<std::string> last = Error("no NetBIOS lookup");
  // The query is a single UDP datagram that may get lost, so one failure of whatever kind is
  // followed by a second query.
  for (int attempt = 0; attempt < 2; ++attempt) {
    last = queryNBStat(address, kNBStatTimeout, env);
    if (last) return last;
  }
  return last;
}

Result<std::string> queryNBStat(const std::string& address, std::chrono::nanoseconds timeout,
                                const Env& env) {
  KV_ASSIGN_OR_RETURN(auto socket, env.network->DialUdp(address, kNetBIOSNamePort, timeout));
  // The socket deadline is in real time, unlike the transaction ID below, which comes from
  // env.clock.
  socket->SetDeadline(std::chrono::steady_clock::now() + timeout);
  auto id = static_cast<std::uint16_t>(env.clock->Now().UnixNanos() & 0xFFFF);
  KV_TRY(socket->Send(nbStatQuery(id)));
  KV_ASSIGN_OR_RETURN(Bytes reply, socket->Receive(kNBStatReplyMax));
  // The ID that was sent goes along so that a reply to another query is refused.
  return parseNBStatName(reply, id);
}

}  // namespace kv::transport
