/*
 * Reads whole files as raw bytes and builds predictable 32-byte keys.
 */
#pragma once

// Helpers shared by this package's tests.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/testing/temp_dir.h"

namespace kv::sqlitecrypto::testing {

// A file that cannot be opened gives the same empty result as an empty file.
inline Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline Bytes TestKey(std::uint8_t start = 0) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(start + i);
  return key;
}

}  // namespace kv::sqlitecrypto::testing
