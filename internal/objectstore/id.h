#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/objectstore/header.h"

namespace kv::objectstore {

// The domain label in front of the content in every object ID's HMAC: 22 ASCII
// characters and one zero byte. It decides which blocks deduplicate and which
// objects pass the keyed check, so every program that shares a repository uses
// this value and it never changes.
inline constexpr std::string_view kObjectIDDomain{"kelvora-object-id-v1.0\0", 23};

// 64 lower-case hex digits.
std::string IDString(const ObjectID& id);

// Parses 64 hex digits of either case; anything else fails with ErrInvalidID.
Result<ObjectID> ParseID(std::string_view text);

// "objects/<first two hex digits>/<64 hex digits>.obj", relative to the repository
// root, joined with "/".
std::string RelPath(const ObjectID& id);

}  // namespace kv::objectstore
