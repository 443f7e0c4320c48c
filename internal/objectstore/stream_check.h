#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/crypto.h"
#include "internal/objectstore/header.h"
#include "internal/objectstore/store.h"

namespace kv::objectstore {

// What a caller that checks many object files keeps between them for
// StreamCheckFile: the piece of the file being worked on, the cipher and the
// decoder. Used by one thread at a time.
class StreamCheckState {
 public:
  // The length of the pieces: small enough that a piece, and the content it
  // decodes to, stay in a core's cache while every check passes over them.
  static constexpr std::size_t kPieceSize = std::size_t{128} << 10;

  StreamCheckState() = default;
  ~StreamCheckState();
  StreamCheckState(const StreamCheckState&) = delete;
  StreamCheckState& operator=(const StreamCheckState&) = delete;

 private:
  friend std::optional<Header> StreamCheckFile(const Store& store, const std::string& path,
                                               StreamCheckState& state, Bytes& content,
                                               bool verify);
  friend std::optional<Header> StreamCheckFile(const Store& store, const std::string& path,
                                               StreamCheckState& state,
                                               std::span<std::uint8_t> content, bool verify);
  // StreamCheckFile with the content decoded into `room`, or, when `grow` is set,
  // into *grow, grown to the content's length first.
  static std::optional<Header> Check(const Store& store, const std::string& path,
                                     StreamCheckState& state, Bytes* grow,
                                     std::span<std::uint8_t> room, bool verify);
  Bytes piece_;
  AesGcmOpener opener_;
  // The keyed ID's MAC, started again for each object while the key stays the
  // same (hmac_key_).
  std::optional<HmacSha256Builder> hmac_;
  SecretBytes hmac_key_;
  void* decoder_ = nullptr;  // ZSTD_DCtx, made on first use and dropped after a failure
};

// Reads the encrypted object file at the local path `path` once, piece by piece,
// and runs the checks of Store::CheckInPlace over each piece while it is in the
// cache: authentication, header, stored size, payload CRC-32C, decoding, logical
// size, XXH64 and, with `verify`, the keyed object ID. A compressed object's
// content is decoded into `content` (grown when too short, never cleared; at most
// 4 MiB, a block: larger objects are left to the whole-file check).
//
// Returns the plain header when the object passed every check. Returns nothing
// when anything did not go as it does for a valid object: the file cannot be
// opened or read, is shorter or longer than its header says, or a check failed.
// The caller then reads the whole file and runs Store::CheckInPlace, which names
// the problem; this function has no errors of its own, so a file checks the same
// either way.
std::optional<Header> StreamCheckFile(const Store& store, const std::string& path,
                                      StreamCheckState& state, Bytes& content, bool verify);

// The same check, decoding a compressed object's content into `content`, which is
// never grown: an object whose content is longer is left to the whole-file check
// (nothing is returned).
std::optional<Header> StreamCheckFile(const Store& store, const std::string& path,
                                      StreamCheckState& state, std::span<std::uint8_t> content,
                                      bool verify);

}  // namespace kv::objectstore
