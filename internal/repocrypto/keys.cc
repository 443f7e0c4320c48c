/*
 * Turns each of the two root keys into a working key by one HMAC-SHA-256 over a fixed label, so a
 * root can be kept while the derived key is made again whenever it is needed.
 */
#include "internal/repocrypto/keys.h"

#include <string_view>

#include "internal/base/crypto.h"
#include "internal/base/wipe.h"

namespace kv::repocrypto {
namespace {

// Fixed for good: every program that reads the repository derives the same keys.
constexpr std::string_view kObjectKeyLabel = "kelvora/object-identity-key/v1";
constexpr std::string_view kMetadataKeyLabel = "kelvora/machine-metadata-key1";
static_assert(kObjectKeyLabel.size() == 30);
static_assert(kMetadataKeyLabel.size() == 29);

Key32 Derive(const Key32& root, std::string_view label) {
  Digest32 mac = HmacSha256(root, AsBytes(label));
  Key32 out;
  std::copy(mac.begin(), mac.end(), out.begin());
  // These bytes equal the returned key, so the local copy must not stay behind.
  kv::Wipe(mac);
  return out;
}

}  // namespace

void Keys::Wipe() {
  kv::Wipe(Repository);
  kv::Wipe(Machine);
}

Key32 ObjectKey(const Key32& repository_key) { return Derive(repository_key, kObjectKeyLabel); }

Key32 MetadataKey(const Key32& machine_key) { return Derive(machine_key, kMetadataKeyLabel); }

}  // namespace kv::repocrypto
