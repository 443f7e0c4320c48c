#pragma once

#include "internal/base/error.h"

namespace kv::objectstore {

// The store's fixed failures. Context around a cause ("existing object header: ...")
// is added by wrapping, so Is() finds these under it.
inline constexpr Sentinel ErrKeyRequired{"repository object key is required"};
inline constexpr Sentinel ErrKeySize{"repository object key must be 32 bytes"};
inline constexpr Sentinel ErrUnsupportedCompression{"unsupported compression"};
inline constexpr Sentinel ErrInvalidHeader{"invalid object header"};
inline constexpr Sentinel ErrNonzeroReserved{"nonzero reserved header field"};
inline constexpr Sentinel ErrHeaderCRC{"header CRC32C mismatch"};
inline constexpr Sentinel ErrStoredSize{"stored size mismatch"};
inline constexpr Sentinel ErrPayloadCRC{"payload CRC32C mismatch"};
inline constexpr Sentinel ErrLogicalSize{"logical size mismatch"};
inline constexpr Sentinel ErrLogicalXXHash{"logical xxHash64 mismatch"};
inline constexpr Sentinel ErrUnencryptedFormat{"unencrypted object format is not supported"};
inline constexpr Sentinel ErrInvalidEncrypted{"invalid encrypted object"};
inline constexpr Sentinel ErrAuthenticationFailed{"encrypted object authentication failed"};
inline constexpr Sentinel ErrKeyedIDMismatch{"keyed object ID mismatch"};
inline constexpr Sentinel ErrExistingMismatch{"existing encrypted object does not match content"};
inline constexpr Sentinel ErrExistingIDMismatch{"existing object ID mismatch"};
inline constexpr Sentinel ErrUnencryptedPublication{
    "unencrypted object publication is not supported"};
inline constexpr Sentinel ErrPathIDMismatch{"object path/id mismatch"};
inline constexpr Sentinel ErrInvalidID{"invalid object id"};
// A payload frame that the decoder rejects; the error's own text is the codec's.
inline constexpr Sentinel ErrBadFrame{"invalid compressed payload"};

}  // namespace kv::objectstore
