#pragma once

#include <array>
#include <cstdint>

namespace kv::repocrypto {

using Key32 = std::array<std::uint8_t, 32>;

// The two root keys of one machine in one repository. `Repository` is shared by
// every machine of the repository and roots the object key; `Machine` is private to
// one machine and roots its metadata key. A plain value: whoever holds a copy calls
// Wipe() when done (the destructor wipes as well).
struct Keys {
  Key32 Repository{};
  Key32 Machine{};

  ~Keys() { Wipe(); }
  // Sets all 64 bytes to zero.
  void Wipe();
};

// The key that names and encrypts every object of the repository's store:
// HMAC-SHA-256 keyed with the Repository key over a fixed 30-byte label. The caller
// wipes the result when done.
Key32 ObjectKey(const Key32& repository_key);

// The key that seals one machine's manifests and encrypts its catalogs:
// HMAC-SHA-256 keyed with the Machine key over a fixed 29-byte label.
Key32 MetadataKey(const Key32& machine_key);

}  // namespace kv::repocrypto
