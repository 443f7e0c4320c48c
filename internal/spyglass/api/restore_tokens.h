#pragma once

// The host's single-use tokens: restore tokens that bind a copy request to the
// preflight that passed it, and confirmation tokens that bind a garbage collection
// or a deletion to its own preflight.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/time.h"

namespace kv::spyglass::api {

inline constexpr char kRestoreTokenRequired[] = "リストア操作証票が必要です";
inline constexpr char kRestoreTokenInvalid[] = "リストア操作証票が無効または期限切れです";
inline constexpr char kRestoreRequestChanged[] = "リストア内容が認証後に変更されました";

// How long a restore token or a confirmation token lives after its preflight.
inline constexpr std::chrono::seconds kTokenLifetime{300};

// Draws a new random token text (26 base32 characters).
using TokenSource = std::function<Result<std::string>()>;

// One issued restore token.
struct restoreAuthorization {
  std::string Fingerprint;
  Time Expires;
};

// The restore tokens of one host. Thread-safe.
class RestoreAuthorizations {
 public:
  RestoreAuthorizations(TokenSource draw, Clock* clock = nullptr)
      : draw_(std::move(draw)), clock_(clock ? *clock : SystemClock()) {}

  // Draws a token bound to `fingerprint`, valid for kTokenLifetime; records whose
  // expiry has passed are dropped first. Fails only when no token can be drawn.
  Result<std::string> issueAuthorization(const std::string& fingerprint);

  // Spends `token` (trimmed) whatever the outcome: kRestoreTokenRequired for an
  // empty one, kRestoreTokenInvalid for one not issued, spent or expired,
  // kRestoreRequestChanged for a fingerprint other than the issued one.
  Result<> consumeAuthorization(std::string_view token, const std::string& fingerprint);

 private:
  TokenSource draw_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, restoreAuthorization> tokens_;  // Guarded by mu_.
};

// One confirmation of a garbage collection ("gc") or deletion ("generation",
// "machine"), bound to the repository and the session token that asked for it.
struct adminOperation {
  std::string Scope;
  std::string Machine;
  std::string Generation;
  std::string Repository;
  std::string Session;
  Time Expires;
};

// The confirmation tokens of one host. Thread-safe.
class AdminConfirmations {
 public:
  AdminConfirmations(TokenSource draw, Clock* clock = nullptr)
      : draw_(std::move(draw)), clock_(clock ? *clock : SystemClock()) {}

  // Stores `op` with Expires set to now plus kTokenLifetime under a new token, after
  // dropping every confirmation that has expired. Returns the token and the stored
  // record. Fails only when no token can be drawn.
  Result<std::pair<std::string, adminOperation>> Issue(adminOperation op);

  // Removes and returns the confirmation stored under `token`, if any: a token is
  // used up by its first presentation, whatever is checked afterwards.
  std::optional<adminOperation> Take(const std::string& token);

  Time Now() { return clock_.Now(); }

 private:
  TokenSource draw_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, adminOperation> ops_;  // Guarded by mu_.
};

}  // namespace kv::spyglass::api
