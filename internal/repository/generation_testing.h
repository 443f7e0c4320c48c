#pragma once

// A small repository tree for the generation and catalog reader tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/repository/generation.h"
#include "internal/repository/generation_listing.h"
#include "internal/repository/manifest.h"
#include "internal/repository/new_file.h"
#include "internal/repository/sealed_metadata.h"
#include "internal/repository/tree.h"

namespace kv::repository::testing {

inline Bytes MachineKey(std::uint8_t start = 0) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(start + i);
  return key;
}

inline const char* kMachineA = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
inline const char* kMachineB = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

// A PC without a Windows folder on any drive: no disaster-recovery block is inferred.
inline SystemRootSources NoWindowsPC() {
  return {[](const std::string&) { return std::string(); },
          [](const std::string&) { return false; }};
}

// The ID of the n-th test generation: made n minutes after 2024-01-02T03:04:05Z.
inline std::string TestGenerationID(int n) {
  return FormatGenerationID(
      Time::FromUnix(1704164645 + 60 * n, 7),
      "0f8fad5b-d9cb-469f-a165-" + std::string(10, '0') + std::to_string(10 + n));
}

inline void WriteText(const std::string& path, std::string_view text) {
  ASSERT_TRUE(MakeDirs(ParentDir(path), 0700).has_value());
  std::ofstream(path, std::ios::binary) << text;
}

struct TestRepository {
  kv::testing::TempDir dir;
  FakeClock clock{Time::FromUnix(1704200000)};

  const std::string& root() const { return dir.path(); }

  Manifest ManifestOf(const std::string& machine, int n) const {
    Manifest m;
    m.GenerationID = TestGenerationID(n);
    m.MachineID = machine;
    m.MachineName = "PC-" + std::to_string(n);
    m.CreatedAt = Time::FromUnix(1704164645 + 60 * n, 7);
    m.BackupKind = n == 0 ? "base" : "incremental";
    return m;
  }

  // Writes the generation folder of `m` with its manifest sealed under `key`
  // (or `plaintext` sealed instead, when given) under `machine` (default: the
  // manifest's machine), then commits it unless told not to.
  std::string AddGeneration(const Manifest& m, const Bytes& key, bool commit = true,
                            const std::string* plaintext = nullptr,
                            const std::string& machine = "") {
    const std::string folder =
        GenerationDir(root(), machine.empty() ? m.MachineID : machine, m.GenerationID);
    EXPECT_TRUE(MakeDirs(folder, 0700).has_value());
    const std::string plain = plaintext ? *plaintext : EncodeManifest(m);
    auto sealed = sealMetadata(key, AsBytes(plain));
    EXPECT_TRUE(sealed.has_value());
    EXPECT_TRUE(writeNewFile(ManifestPath(folder), *sealed, 0600).has_value());
    if (commit) {
      EXPECT_TRUE(writeCompleteMarker(folder, m, clock, NoWindowsPC()).has_value());
    }
    return folder;
  }

  void Tombstone(const std::string& folder) { WriteText(TombstonePath(folder), ""); }
};

}  // namespace kv::repository::testing
