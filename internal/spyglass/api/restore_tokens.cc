/*
 * Issues random tokens, stores a record under each, and gives a record up at the first
 * presentation of its token. Both tables stamp records with now plus kTokenLifetime and purge
 * expired ones only when issuing. Restore tokens are fully checked here, whereas a confirmation is
 * returned for its taker to check.
 */
#include "internal/spyglass/api/restore_tokens.h"

#include "internal/base/unicode.h"
#include "internal/base/wipe.h"

namespace kv::spyglass::api {

Result<std::string> RestoreAuthorizations::issueAuthorization(const std::string& fingerprint) {
  KV_ASSIGN_OR_RETURN(std::string token, draw_());
  const Time now = clock_.Now();
  std::lock_guard lock(mu_);
  std::erase_if(tokens_, [&](const auto& kv) { return kv.second.Expires < now; });
  tokens_[token] = restoreAuthorization{fingerprint, now + kTokenLifetime};
  return token;
}

Result<> RestoreAuthorizations::consumeAuthorization(std::string_view token,
                                                     const std::string& fingerprint) {
  const std::string key(TrimSpace(token));
  if (key.empty()) return Error(kRestoreTokenRequired);
  std::optional<restoreAuthorization> found;
  {
    std::lock_guard lock(mu_);
    auto it = tokens_.find(key);
    if (it != tokens_.end()) {
      found = std::move(it->second);
      // Erased before the checks, so a late or mismatched presentation also spends the token.
      tokens_.erase(it);
    }
  }
  // Expiry at exactly 300 s is still accepted, in line with the strict comparison of the purge.
  if (!found || clock_.Now() > found->Expires) return Error(kRestoreTokenInvalid);
  if (found->Fingerprint != fingerprint) return Error(kRestoreRequestChanged);
  return {};
}

Result<std::pair<std::string, adminOperation>> AdminConfirmations::Issue(adminOperation op) {
  KV_ASSIGN_OR_RETURN(std::string token, draw_());
  const Time now = clock_.Now();
  op.Expires = now + kTokenLifetime;
  std::lock_guard lock(mu_);
  std::erase_if(ops_, [&](const auto& kv) { return kv.second.Expires < now; });
  ops_[token] = op;
  return std::pair{std::move(token), std::move(op)};
}

// Does not look at Expires: a record past its time but not yet purged is returned, and can be
// compared with Now().
std::optional<adminOperation> AdminConfirmations::Take(const std::string& token) {
  std::lock_guard lock(mu_);
  auto it = ops_.find(token);
  if (it == ops_.end()) return std::nullopt;
  adminOperation op = std::move(it->second);
  ops_.erase(it);
  return op;
}

}  // namespace kv::spyglass::api
