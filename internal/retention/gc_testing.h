/*
 * Builds a real repository on disk in which tests can say which object each block produces.
 * Partitions are given as lists of fill bytes: BlockSource serves them as readable disks, Images
 * stores their blocks and returns the catalog rows, and AddGeneration writes those rows into a
 * generation's catalog. ObjectOf derives an object's file name from a fill with the same store, so
 * expected disk contents can be written as lists of fills and compared with Objects.
 */
#pragma once

// A repository with machines, generations, catalogs and real objects for the
// deletion and collection tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/eof.h"
#include "internal/base/random.h"
#include "internal/base/reader_at.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/store.h"
#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/generation_testing.h"
#include "internal/repository/init.h"
#include "internal/repository/partition_image_writer.h"
#include "internal/repository/reader.h"
#include "internal/retention/gc.h"

namespace kv::retention::testing {

using repository::kPartitionBlockSize;

// A partition of whole blocks, block i filled with the byte fills[i] (0: a hole).
class BlockSource final : public ReaderAt {
 public:
  explicit BlockSource(std::vector<std::uint8_t> fills) : fills_(std::move(fills)) {}

  std::uint64_t size() const { return fills_.size() * kPartitionBlockSize; }

  // Reads past the end return the bytes that exist together with ErrEOF, while a read that ends
  // exactly at the end returns no error. A negative offset turns into a huge one in the cast and
  // so counts as past the end.
  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    std::size_t n = 0;
    for (auto pos = static_cast<std::uint64_t>(offset); n < out.size() && pos < size();) {
      const std::uint64_t block = pos / kPartitionBlockSize;
      // A run stops at the end of the block or of the buffer, whichever comes first. Two bytes
      // read from the last byte of block 0 become two runs of one byte, each with its own block's
      // fill.
      const std::size_t run = static_cast<std::size_t>(
          std::min<std::uint64_t>(out.size() - n, (block + 1) * kPartitionBlockSize - pos));
      std::memset(out.data() + n, fills_[block], run);
      n += run;
      pos += run;
    }
    if (n < out.size()) return {n, Error(ErrEOF)};
    return {n, std::nullopt};
  }

 private:
  std::vector<std::uint8_t> fills_;
};

inline const std::string kMachineA = repository::testing::kMachineA;
inline const std::string kMachineB = repository::testing::kMachineB;

// Every file below `dir` (links included), as paths relative to it.
inline std::set<std::string> FilesUnder(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error code a missing folder gives an empty set instead of an exception.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so without the second test a link to a folder would be left out.
    if (!it->is_directory() || it->is_symlink()) {
      out.insert(it->path().lexically_relative(dir).string());
    }
  }
  return out;
}

// Sets the modification time of `path` (not following links).
inline void SetModified(const std::string& path, Time t) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = t.UnixSeconds();
  times[0].tv_nsec = times[1].tv_nsec = t.Nanosecond();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The store keeps pointers to the clock and the random source in this same object, so a copy would
// still use those of the original.
struct GcRepository {
  repository::testing::TestRepository repo;
  FixedRandom random{3};
  objectstore::Store store;

  GcRepository() {
    store.Root = root();
    store.Key = Bytes(32, 0x5a);
    store.clock = &repo.clock;
    store.random = &random;
    auto info = repository::Init(root(), "append_only", repo.clock, random);
    // gtest's ASSERT macros return from the function, which a constructor does not allow, hence
    // EXPECT.
    EXPECT_TRUE(info.has_value()) << info.error().message();
  }

  const std::string& root() const { return repo.root(); }

  static Bytes MetadataKey(const std::string& machine) {
    // Every name other than A's gets the second key, so A and B never share one, but an invented
    // machine name shares B's.
    return repository::testing::MachineKey(machine == kMachineA ? 0 : 100);
  }

  repository::Reader ReaderFor(const std::string& machine) const {
    return repository::Reader{root(), store.Key, MetadataKey(machine)};
  }

  MachineReaders Readers() const {
    return {{kMachineA, ReaderFor(kMachineA)}, {kMachineB, ReaderFor(kMachineB)}};
  }

  // Images one partition per fill list into the store and returns the rows.
  std::vector<repository::FileEntry> Images(const std::vector<std::vector<std::uint8_t>>& disks) {
    std::vector<repository::FileEntry> rows;
    for (std::size_t d = 0; d < disks.size(); ++d) {
      BlockSource source(disks[d]);
      repository::PartitionImageOptions options;
      options.Size = source.size();
      options.clock = &repo.clock;
      auto row = repository::writePartitionImage(
          store, source, "@partition/d" + std::to_string(d) + "/p1", options);
      EXPECT_TRUE(row.has_value()) << row.error().message();
      // A partition that fails is reported and left out, so there can be fewer rows than disks.
      if (row) rows.push_back(*row);
    }
    return rows;
  }

  // Generation n of `machine`: its partitions imaged, its catalog holding their
  // rows plus `extra` rows, its manifest sealed, and committed unless told not to.
  // Returns the generation folder.
  std::string AddGeneration(const std::string& machine, int n,
                            const std::vector<std::vector<std::uint8_t>>& disks, bool commit = true,
                            const std::vector<repository::FileEntry>& extra = {}) {
    const repository::Manifest m = repo.ManifestOf(machine, n);
    // Created uncommitted whatever `commit` says. The marker is written last, once the catalog is
    // filled and closed, so it never vouches for a half-written one.
    const std::string folder = repo.AddGeneration(m, MetadataKey(machine), /*commit=*/false);
    auto db = repository::CreateCatalog(repository::CatalogPath(folder), MetadataKey(machine));
    EXPECT_TRUE(db.has_value()) << db.error().message();
    if (!db) return folder;
    auto ins = repository::NewFileInserter(db->get());
    EXPECT_TRUE(ins.has_value());
    std::vector<repository::FileEntry> rows = Images(disks);
    // The extra rows go in unchecked and may name objects that were never stored.
    rows.insert(rows.end(), extra.begin(), extra.end());
    for (const repository::FileEntry& row : rows) EXPECT_TRUE(ins->Insert(row).has_value());
    // Commits the inserted catalog rows, which does not make the generation visible.
    EXPECT_TRUE(ins->Commit().has_value());
    db->Close();
    if (commit) {
      EXPECT_TRUE(
          repository::writeCompleteMarker(folder, m, repo.clock, repository::testing::NoWindowsPC())
              .has_value());
    }
    return folder;
  }

  // The object file of the block filled with `fill`, relative to objects/.
  std::string ObjectOf(std::uint8_t fill) const {
    Bytes block(kPartitionBlockSize, fill);
    // The prefix is cut off so that the result compares directly with the paths from Objects.
    return objectstore::RelPath(store.ID(block)).substr(std::string("objects/").size());
  }

  std::set<std::string> Objects() const { return FilesUnder(repository::ObjectsDir(root())); }

  std::set<std::string> ObjectsOf(std::initializer_list<std::uint8_t> fills) const {
    std::set<std::string> out;
    for (std::uint8_t f : fills) out.insert(ObjectOf(f));
    return out;
  }

  std::int64_t SizeOf(const std::string& object) const {
    struct stat st;
    EXPECT_EQ(::lstat((repository::ObjectsDir(root()) + "/" + object).c_str(), &st), 0);
    return st.st_size;
  }
};

}  // namespace kv::retention::testing
