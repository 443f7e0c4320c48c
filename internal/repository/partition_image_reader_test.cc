#include "internal/repository/partition_image_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "internal/base/eof.h"
#include "internal/base/native_file.h"
#include "internal/objectstore/errors.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/testing_helpers.h"
#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/generation_testing.h"
#include "internal/repository/image_path.h"
#include "internal/repository/image_writer_testing.h"
#include "internal/repository/partition_image_writer.h"
#include "internal/repository/reader.h"
#include "internal/repository/tree.h"
#include "internal/sqlitecrypto/statement.h"

namespace kv::repository {
namespace {

using testing::MiB;
using testing::PatternBytes;

constexpr std::int64_t kPage = kPartitionPageSize;

// A source over bytes held in memory.
class MemoryReaderAt final : public ReaderAt {
 public:
  explicit MemoryReaderAt(const Bytes& b) : b_(b) {}
  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    const auto o = static_cast<std::size_t>(offset);
    const std::size_t n = o >= b_.size() ? 0 : std::min(out.size(), b_.size() - o);
    if (n > 0) std::memcpy(out.data(), b_.data() + o, n);
    if (n < out.size()) return {n, Error(ErrEOF)};
    return {n, std::nullopt};
  }

 private:
  const Bytes& b_;
};

// The sparse test partition (6 blocks and a tail):
//   block 0  incompressible
//   block 1  zero (a hole)
//   block 2  compressible text in its first half, zeros after
//   block 3  zeros, then incompressible bytes from 1 MiB on
//   block 4  zero (a hole)
//   block 5  the same bytes as block 0 (one shared object)
//   tail     12345 incompressible bytes (a short last chunk)
Bytes SparseSource() {
  const std::size_t block = kPartitionBlockSize;
  Bytes b(6 * block + 12345, 0);
  auto put = [&](std::size_t at, const Bytes& part) {
    std::copy(part.begin(), part.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
  };
  const Bytes block0 = PatternBytes(0, block, 1);
  put(0, block0);
  put(2 * block, objectstore::testing::CompressibleContent(block / 2, 2));
  put(3 * block + MiB, PatternBytes(0, block - MiB, 3));
  put(5 * block, block0);
  put(6 * block, PatternBytes(0, 12345, 4));
  return b;
}

class PartitionImageReaderTest : public ::testing::Test {
 protected:
  PartitionImageReaderTest() : ts_(repo_.root()) {}

  Reader reader() const { return Reader{repo_.root(), ts_.store.Key, testing::MachineKey()}; }

  // Images `source` as d0/p1.
  FileEntry Write(const Bytes& source) {
    MemoryReaderAt in(source);
    PartitionImageOptions options;
    options.Size = source.size();
    options.clock = &ts_.clock;
    auto row = writePartitionImage(ts_.store, in, ImagePath(0, 1), options);
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : FileEntry{};
  }

  // Stores `content` as an object and returns its ID.
  std::string Put(const Bytes& content) {
    const objectstore::ObjectID id = ts_.store.ID(content);
    auto enc = ts_.store.EncodeWithID(content, id);
    EXPECT_TRUE(enc);
    EXPECT_TRUE(ts_.store.PublishEncoded(enc->bytes, enc->header));
    return objectstore::IDString(id);
  }

  // A verifying reader over `row` whose cache holds eight blocks.
  std::unique_ptr<PartitionReaderAt> SmallCacheReader(const FileEntry& row) {
    auto made = NewPartitionReaderAtWithKey(repo_.root(), ts_.store.Key, row);
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return nullptr;
    (*made)->set_cache_limit(8 * static_cast<std::int64_t>(kPartitionBlockSize));
    return std::move(*made);
  }

  std::string ObjectPath(const std::string& id) {
    return ts_.store.PathOf(*objectstore::ParseID(id));
  }

  // A committed generation whose catalog holds `entries`; `legacy` drops the
  // chunk-offset index, as catalogs written before offsets lack it.
  std::string AddCatalog(const std::vector<FileEntry>& entries, bool legacy = false) {
    const Manifest m = repo_.ManifestOf(testing::kMachineA, next_++);
    const std::string folder = repo_.AddGeneration(m, testing::MachineKey());
    auto db = CreateCatalog(CatalogPath(folder), testing::MachineKey());
    EXPECT_TRUE(db) << db.error().message();
    {
      auto ins = NewFileInserter(db->get());
      EXPECT_TRUE(ins);
      for (const FileEntry& e : entries) EXPECT_TRUE(ins->Insert(e)) << e.Path;
      EXPECT_TRUE(ins->Commit());
    }
    if (legacy) {
      EXPECT_TRUE(sqlitecrypto::Exec(db->get(), "DROP INDEX chunks_path_offset"));
    }
    db->Close();
    return m.GenerationID;
  }

  std::unique_ptr<PartitionReaderAt> Open(const std::string& gen, const std::string& path) {
    auto opened = reader().OpenPartitionReaderAtBrowse(testing::kMachineA, gen, path);
    EXPECT_TRUE(opened) << opened.error().message();
    return opened ? std::move(opened->first) : nullptr;
  }

  testing::TestRepository repo_;
  testing::TestStore ts_;
  int next_ = 0;
};

// Reads [offset, offset+len) and checks count, end-of-file and bytes against `want`.
void ExpectRead(PartitionReaderAt& r, const Bytes& want, std::int64_t offset, std::size_t len) {
  SCOPED_TRACE("read " + std::to_string(len) + " at " + std::to_string(offset));
  Bytes got(len, 0xee);
  const ReadAtResult res = r.ReadAt(got, offset);
  const std::size_t avail = offset >= static_cast<std::int64_t>(want.size())
                                ? 0
                                : want.size() - static_cast<std::size_t>(offset);
  const std::size_t n = std::min(len, avail);
  ASSERT_EQ(res.count, n);
  if (n < len) {
    ASSERT_TRUE(res.error && res.eof()) << (res.error ? res.error->message() : "no error");
  } else {
    ASSERT_FALSE(res.error) << res.error->message();
  }
  ASSERT_TRUE(
      std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want.begin() + offset));
}

// Fixed cases at the edges, then random offsets and lengths (seeded).
void ExpectReadsMatch(PartitionReaderAt& r, const Bytes& want, std::uint64_t seed) {
  const std::int64_t size = static_cast<std::int64_t>(want.size());
  const std::int64_t block = kPartitionBlockSize;
  struct Case {
    std::int64_t offset;
    std::size_t len;
  };
  const std::vector<Case> cases = {
      {0, 100},                                 // start of the first chunk
      {block - 10, 20},                         // chunk into a hole
      {block + 100, 4096},                      // inside a hole
      {2 * block - 1, 2},                       // hole into a compressible chunk
      {3 * block - 5, MiB + 10},                // across a chunk edge with zeros on both sides
      {4 * block - 100, 6 * MiB},               // chunk, hole, shared chunk
      {size - 12345 - 7, 12345 + 7},            // up to the end exactly
      {size - 10, 100},                         // across the end
      {size - 1, 1},                            // last byte
      {size, 10},                               // at the end
      {size + 5, 10},                           // past the end
      {0, static_cast<std::size_t>(size) + 1},  // the whole image and one more
      {17, 0},                                  // empty buffer
  };
  for (const Case& c : cases) ExpectRead(r, want, c.offset, c.len);
  std::mt19937_64 rng(seed);
  for (int i = 0; i < 60; ++i) {
    const auto offset = static_cast<std::int64_t>(rng() % (want.size() + 100));
    const auto len = static_cast<std::size_t>(rng() % (9 * MiB));
    ExpectRead(r, want, offset, len);
  }
}

TEST_F(PartitionImageReaderTest, SparseImageReadsBackThroughEveryForm) {
  const Bytes source = SparseSource();
  const FileEntry row = Write(source);
  ASSERT_EQ(row.Chunks.size(), 5u);  // blocks 0, 2, 3, 5 and the tail
  const std::string gen = AddCatalog({row});

  struct Form {
    const char* name;
    std::function<std::unique_ptr<PartitionReaderAt>()> make;
  };
  const std::vector<Form> forms = {
      {"full, verifying",
       [&] { return std::move(*NewPartitionReaderAtWithKey(repo_.root(), ts_.store.Key, row)); }},
      {"full, browsing",
       [&] {
         return std::move(*NewPartitionReaderAtBrowseWithKey(repo_.root(), ts_.store.Key, row));
       }},
      {"lazy, from the catalog", [&] { return Open(gen, "@partition\\d0\\p1"); }},
  };
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    auto r = f.make();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->size(), static_cast<std::int64_t>(source.size()));
    ExpectReadsMatch(*r, source, 42);
    // Blocks 0 and 5 share one object: four distinct objects, each loaded once
    // while the cache holds them all.
    EXPECT_EQ(r->Stats().ObjectsLoaded, 4u);
  }
}

TEST_F(PartitionImageReaderTest, BrowseOpeningReturnsTheRowAndCountsItsQueries) {
  const Bytes source = SparseSource();
  const FileEntry row = Write(source);
  const std::string gen = AddCatalog({row});
  auto opened = reader().OpenPartitionReaderAtBrowse(testing::kMachineA, gen, "@partition/d0/./p1");
  ASSERT_TRUE(opened) << opened.error().message();
  FileEntry want = row;
  want.Chunks.clear();
  EXPECT_EQ(opened->second, want);  // the lazy form's row has no chunks
  PartitionReaderAt& r = *opened->first;
  EXPECT_EQ(r.Stats().MetadataQueries, 4u);
  EXPECT_EQ(r.Stats().MetadataRows, 0u);

  Bytes buf(4096);
  const ReadAtResult hole = r.ReadAt(buf, kPartitionBlockSize + 10);
  ASSERT_EQ(hole.count, buf.size());
  EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0; }));
  const PartitionReadStats s = r.Stats();
  EXPECT_EQ(s.MetadataQueries, 5u);  // one page
  EXPECT_EQ(s.MetadataRows, 5u);
  EXPECT_EQ(s.ObjectsLoaded, 0u);  // a hole loads nothing
  EXPECT_EQ(s.ReadCalls, 1u);
  EXPECT_EQ(s.RequestedBytes, 4096u);
}

TEST_F(PartitionImageReaderTest, OlderCatalogsWithZeroOffsetsOpenAsFullReaders) {
  // Images of older catalogs have no holes; every chunk after the first was
  // stored with offset 0.
  Bytes source = PatternBytes(0, 2 * kPartitionBlockSize + 777, 9);
  std::fill(source.begin() + 100, source.begin() + 200, 0);
  const FileEntry row = Write(source);
  ASSERT_EQ(row.Chunks.size(), 3u);
  FileEntry old = row;
  for (ChunkRef& c : old.Chunks) c.Offset = 0;

  auto offsets = validatePartitionChunks(old);
  ASSERT_TRUE(offsets);
  EXPECT_EQ(*offsets,
            (std::vector<std::uint64_t>{0, kPartitionBlockSize, 2 * kPartitionBlockSize}));

  for (bool legacy_index : {true, false}) {
    SCOPED_TRACE(legacy_index ? "no offset index" : "offset index, zero offsets");
    const std::string gen = AddCatalog({old}, legacy_index);
    auto opened = reader().OpenPartitionReaderAtBrowse(testing::kMachineA, gen, row.Path);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->second, old);  // the full form returns the row with its chunks
    EXPECT_EQ(opened->first->Stats().MetadataQueries, 0u);
    ExpectReadsMatch(*opened->first, source, 7);
  }
  // A catalog without the index opens fully even when its offsets are right.
  const std::string gen = AddCatalog({row}, true);
  auto opened = reader().OpenPartitionReaderAtBrowse(testing::kMachineA, gen, row.Path);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->second.Chunks.size(), 3u);
}

TEST_F(PartitionImageReaderTest, ValidationErrors) {
  const std::string id = std::string(64, 'a');
  auto image = [&](std::int64_t size, std::vector<ChunkRef> chunks) {
    FileEntry e;
    e.Path = ImagePath(0, 1);
    e.Size = size;
    e.VersionType = std::string(kVersionPartitionImage);
    e.Chunks = std::move(chunks);
    return e;
  };
  FileEntry single = image(10, {});
  single.VersionType = std::string(kVersionSingleObject);
  single.ObjectID = "xyz";
  FileEntry chunk_list = image(20, {{0, id, 10, 0}, {1, id, 10, 0}});
  chunk_list.VersionType = std::string(kVersionChunkList);
  FileEntry other = image(10, {});
  other.VersionType = "metadata_only";
  FileEntry single_ok = single;
  single_ok.ObjectID = std::string(64, 'F');

  struct Case {
    const char* name;
    FileEntry entry;
    std::string want;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"empty image", image(0, {}), ""},
      {"negative size", image(-1, {}), "partition image size is negative"},
      {"zero chunk", image(10, {{0, id, 0, 0}}), "partition chunk logical size must be positive"},
      {"negative chunk", image(10, {{0, id, -5, 0}}),
       "partition chunk logical size must be positive"},
      {"huge offset", image(10, {{0, id, 1, std::uint64_t{1} << 63}}),
       "partition chunk offset is too large"},
      {"overlap", image(100, {{0, id, 10, 0}, {1, id, 10, 5}}),
       "partition chunks overlap or are out of order"},
      {"out of order", image(100, {{0, id, 10, 50}, {1, id, 10, 20}}),
       "partition chunks overlap or are out of order"},
      {"past the end", image(100, {{0, id, 10, 95}}), "partition chunk exceeds image size"},
      {"offset past the end", image(100, {{0, id, 1, 101}}), "partition chunk exceeds image size"},
      {"exactly to the end", image(100, {{0, id, 10, 90}}), ""},
      {"bad chunk ID", image(100, {{0, "abc", 10, 0}}),
       "invalid partition chunk object ID: invalid object id"},
      {"legacy chunk list", chunk_list, ""},
      {"single object", single, "invalid partition object ID: invalid object id"},
      {"single object, upper case ID", single_ok, ""},
      {"other type", other, "entry is not a partition image: metadata_only"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = ValidatePartitionImage(c.entry);
    if (c.want.empty()) {
      EXPECT_TRUE(res) << res.error().message();
      continue;
    }
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.want);
    auto built = NewPartitionReaderAtBrowseWithKey(repo_.root(), ts_.store.Key, c.entry);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.want);
  }
  auto bad_id = ValidatePartitionImage(image(100, {{0, "abc", 10, 0}}));
  EXPECT_TRUE(Is(bad_id.error(), objectstore::ErrInvalidID));
}

TEST_F(PartitionImageReaderTest, ReadRangeAndOpeningErrors) {
  const Bytes source = SparseSource();
  const FileEntry row = Write(source);
  FileEntry file;
  file.Path = "Users/a.txt";
  file.Size = 3;
  file.VersionType = std::string(kVersionSingleObject);
  file.ObjectID = row.Chunks[0].ObjectID;
  FileEntry negative = row;
  negative.Path = ImagePath(0, 2);
  negative.Size = -1;
  negative.Chunks.clear();
  const std::string gen = AddCatalog({row, file, negative});

  auto r = Open(gen, row.Path);
  ASSERT_NE(r, nullptr);
  Bytes buf(8);
  const ReadAtResult neg = r->ReadAt(buf, -1);
  EXPECT_EQ(neg.count, 0u);
  ASSERT_TRUE(neg.error);
  EXPECT_TRUE(neg.error->Has(std::errc::invalid_argument)) << neg.error->message();
  EXPECT_EQ(r->Stats().ReadCalls, 0u);
  EXPECT_TRUE(r->ReadAt(buf, r->size()).eof());
  EXPECT_EQ(r->Stats().ReadCalls, 0u);  // out-of-range calls touch no counter

  auto missing = reader().OpenPartitionReaderAtBrowse(testing::kMachineA, gen, ImagePath(3, 3));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().message();
  for (const std::string& path : {file.Path, negative.Path}) {
    auto wrong = reader().OpenPartitionReaderAtBrowse(testing::kMachineA, gen, path);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "entry is not a partition image");
  }
  auto no_gen = reader().OpenPartitionReaderAtBrowse(testing::kMachineA, "nope", row.Path);
  ASSERT_FALSE(no_gen);
  EXPECT_TRUE(IsNotFound(no_gen.error()));
}

// Objects stored raw and compressed, whole blocks and short ones, decode the same
// however often they are loaded; a verifying reader that loads an object again
// after its file changed checks it in full again.
TEST_F(PartitionImageReaderTest, LoadsDecodeEveryFormAgainAndAgain) {
  std::mt19937_64 rng(7);
  Bytes noise(4 * MiB);
  for (auto& b : noise) b = static_cast<std::uint8_t>(rng());
  const struct {
    const char* name;
    Bytes content;
  } cases[] = {
      {"compressed block", PatternBytes(0, 4 * MiB, 3)},
      {"raw block", noise},
      {"raw short", Bytes(noise.begin(), noise.begin() + 5000)},
      {"compressed short", PatternBytes(0, 777, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = Put(c.content);
    FileEntry e{ImagePath(0, 1),
                static_cast<std::int64_t>(c.content.size()),
                0,
                {},
                0,
                std::string(kVersionPartitionImage),
                "",
                {{0, id, static_cast<std::int64_t>(c.content.size()), 0}}};
    auto made = NewPartitionReaderAtWithKey(repo_.root(), ts_.store.Key, e);
    ASSERT_TRUE(made) << made.error().message();
    for (int round = 0; round < 3; ++round) {
      auto loaded = (*made)->loadChunk(id);
      ASSERT_TRUE(loaded) << loaded.error().message();
      EXPECT_TRUE(*loaded == c.content);
    }
    EXPECT_EQ((*made)->Stats().ObjectBytes, 3 * std::filesystem::file_size(ObjectPath(id)));
    EXPECT_EQ((*made)->Stats().ObjectsLoaded, 3u);
  }
  // A file replaced, after its first load, by another content under the same ID.
  const Bytes first = PatternBytes(0, 3000, 5);
  const std::string id = Put(first);
  FileEntry e{ImagePath(0, 1),   3000, 0, {}, 0, std::string(kVersionPartitionImage), "",
              {{0, id, 3000, 0}}};
  auto made = NewPartitionReaderAtWithKey(repo_.root(), ts_.store.Key, e);
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->loadChunk(id));
  auto forged = ts_.store.EncodeWithID(PatternBytes(0, 3000, 6), *objectstore::ParseID(id));
  ASSERT_TRUE(forged);
  std::filesystem::remove(ObjectPath(id));
  ASSERT_TRUE(ts_.store.PublishEncoded(forged->bytes, forged->header));
  auto again = (*made)->loadChunk(id);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), objectstore::ErrKeyedIDMismatch)) << again.error().message();
}

TEST_F(PartitionImageReaderTest, ObjectFailures) {
  const Bytes a = PatternBytes(0, 1000, 11);
  const Bytes b = PatternBytes(0, 1000, 12);
  const std::string id_a = Put(a);
  const std::string id_b = Put(b);
  const std::string id_d = Put(PatternBytes(0, 1000, 16));
  const std::string id_missing = objectstore::IDString(ts_.store.ID(PatternBytes(0, 5, 13)));
  // An object stored under an ID that is not its content's keyed ID.
  const Bytes c = PatternBytes(0, 1000, 14);
  objectstore::ObjectID forged = ts_.store.ID(c);
  forged[0] ^= 1;
  auto enc = ts_.store.EncodeWithID(c, forged);
  ASSERT_TRUE(enc);
  ASSERT_TRUE(ts_.store.PublishEncoded(enc->bytes, enc->header));
  const std::string id_forged = objectstore::IDString(forged);

  // id_moved's file holds object a.
  const std::string id_moved = objectstore::IDString(ts_.store.ID(PatternBytes(0, 5, 15)));
  std::filesystem::create_directories(std::filesystem::path(ObjectPath(id_moved)).parent_path());
  std::filesystem::copy_file(ObjectPath(id_a), ObjectPath(id_moved));
  // id_b's file gets one byte flipped.
  ::chmod(ObjectPath(id_b).c_str(), 0600);
  {
    std::fstream f(ObjectPath(id_b), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(40);
    f.put('\x5c');
  }

  struct Case {
    const char* name;
    std::string id;
    std::int64_t size;
    bool verify;
    std::string want;
    std::function<bool(const Error&)> kind;
  };
  const std::vector<Case> cases = {
      {"missing", id_missing, 5, false, "", [](const Error& e) { return IsNotFound(e); }},
      {"corrupt", id_b, 1000, false, "",
       [](const Error& e) { return Is(e, objectstore::ErrAuthenticationFailed); }},
      {"another object's file", id_moved, 1000, false, "partition object ID mismatch",
       [](const Error& e) { return Is(e, ErrPartitionObjectIDMismatch); }},
      {"wrong size", id_d, 600, false, "partition chunk size mismatch: got 1000, want 600",
       [](const Error& e) { return Is(e, ErrPartitionChunkSizeMismatch); }},
      {"forged ID, verifying", id_forged, 1000, true, "",
       [](const Error& e) { return Is(e, objectstore::ErrKeyedIDMismatch); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileEntry e{ImagePath(0, 1),
                4000,
                0,
                {},
                0,
                std::string(kVersionPartitionImage),
                "",
                {{0, id_a, 1000, 0}, {1, c.id, c.size, 2000}}};
    auto made = newPartitionReaderWithStore(repo_.root(), ts_.store.Key, c.verify, e);
    ASSERT_TRUE(made) << made.error().message();
    PartitionReaderAt& r = **made;
    Bytes buf(4000);
    const ReadAtResult res = r.ReadAt(buf, 0);
    EXPECT_EQ(res.count, 0u);
    ASSERT_TRUE(res.error);
    EXPECT_TRUE(c.kind(*res.error)) << res.error->message();
    if (!c.want.empty()) {
      EXPECT_EQ(res.error->message(), c.want);
    }
    // The reader stays usable; the object read before the failure stays cached.
    ExpectRead(r, a, 0, 1000);
    EXPECT_EQ(r.Stats().CacheHits, 1u);
  }
  // Chunks sharing one object must agree on its length, also when it is cached.
  {
    FileEntry e{ImagePath(0, 1),
                4000,
                0,
                {},
                0,
                std::string(kVersionPartitionImage),
                "",
                {{0, id_a, 1000, 0}, {1, id_a, 1500, 2000}}};
    auto made = NewPartitionReaderAtBrowseWithKey(repo_.root(), ts_.store.Key, e);
    ASSERT_TRUE(made);
    ExpectRead(**made, a, 0, 1000);
    Bytes buf(2000);
    const ReadAtResult res = (**made).ReadAt(buf, 1900);
    EXPECT_EQ(res.count, 0u);
    ASSERT_TRUE(res.error);
    EXPECT_EQ(res.error->message(), "partition chunk size mismatch: got 1000, want 1500");
  }
  // A single-object row reads as its object.
  for (std::int64_t size : {1000, 1200}) {
    SCOPED_TRACE(size);
    FileEntry e{"old.bin", size, 0, {}, 0, std::string(kVersionSingleObject), id_a, {}};
    auto made = NewPartitionReaderAtBrowseWithKey(repo_.root(), ts_.store.Key, e);
    ASSERT_TRUE(made);
    Bytes buf(static_cast<std::size_t>(size));
    const ReadAtResult res = (**made).ReadAt(buf, 0);
    if (size == 1000) {
      EXPECT_EQ(res.count, 1000u);
      EXPECT_FALSE(res.error);
      EXPECT_EQ(buf, a);
    } else {
      ASSERT_TRUE(res.error);
      EXPECT_EQ(res.error->message(), "partition chunk size mismatch: got 1000, want 1200");
    }
  }
  // The browsing form does not recompute keyed IDs.
  FileEntry e{ImagePath(0, 1),          1000, 0, {}, 0, std::string(kVersionPartitionImage), "",
              {{0, id_forged, 1000, 0}}};
  auto browse = NewPartitionReaderAtBrowseWithKey(repo_.root(), ts_.store.Key, e);
  ASSERT_TRUE(browse);
  ExpectRead(**browse, c, 0, 1000);
}

// A lazy image of 200 MiB with hand-placed chunks around the page boundaries.
class LazyPagesTest : public PartitionImageReaderTest {
 protected:
  static constexpr std::int64_t kSize = 200 * MiB;

  void SetUp() override {
    small_ = PatternBytes(0, MiB, 21);
    cross_ = PatternBytes(0, 2 * MiB, 22);
    late_ = PatternBytes(0, MiB, 23);
    image_.Path = ImagePath(1, 2);
    image_.Size = kSize;
    image_.VersionType = std::string(kVersionPartitionImage);
    image_.Chunks = {{0, Put(small_), MiB, 0},
                     {15, Put(cross_), 2 * MiB, static_cast<std::uint64_t>(kPage - MiB)},
                     {32, Put(late_), MiB, static_cast<std::uint64_t>(2 * kPage + 3 * MiB)}};
    want_ = Bytes(kSize, 0);
    auto put = [&](const ChunkRef& c, const Bytes& b) {
      std::copy(b.begin(), b.end(), want_.begin() + static_cast<std::ptrdiff_t>(c.Offset));
    };
    put(image_.Chunks[0], small_);
    put(image_.Chunks[1], cross_);
    put(image_.Chunks[2], late_);
  }

  Bytes small_, cross_, late_, want_;
  FileEntry image_;
};

TEST_F(LazyPagesTest, ChunkCrossingAPageIsFoundFromEitherPageAndListedOnce) {
  auto r = Open(AddCatalog({image_}), image_.Path);
  ASSERT_NE(r, nullptr);
  ExpectRead(*r, want_, kPage + MiB / 2, 1000);  // page 1 only, inside the crossing chunk
  EXPECT_EQ(r->Stats().MetadataQueries, 5u);
  EXPECT_EQ(r->Stats().MetadataRows, 1u);
  ExpectRead(*r, want_, 0, 2000);  // page 0 brings chunk 0 and the crossing chunk again
  EXPECT_EQ(r->Stats().MetadataQueries, 6u);
  EXPECT_EQ(r->Stats().MetadataRows, 2u);
  auto chunks = r->chunksForRange(0, kPage + 1);
  ASSERT_TRUE(chunks);
  ASSERT_EQ((*chunks)->size(), 2u);
  EXPECT_EQ((**chunks)[0], image_.Chunks[0]);
  EXPECT_EQ((**chunks)[1], image_.Chunks[1]);
  EXPECT_EQ(r->Stats().MetadataQueries, 6u);     // loaded pages are not queried again
  ExpectRead(*r, want_, kPage - 10, 2 * kPage);  // pages 0..2 in one call
  EXPECT_EQ(r->Stats().MetadataRows, 3u);
  ExpectRead(*r, want_, kSize - 100, 200);
}

TEST_F(LazyPagesTest, ConcurrentReadersLoadEachPageOnce) {
  auto r = Open(AddCatalog({image_}), image_.Path);
  ASSERT_NE(r, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(200 + t);
      for (int i = 0; i < 40; ++i) {
        // Mostly near the chunks, so that pieces are copied as well as zeroed.
        const std::int64_t base = static_cast<std::int64_t>(image_.Chunks[i % 3].Offset);
        const auto offset =
            std::clamp<std::int64_t>(base + static_cast<std::int64_t>(rng() % (4 * MiB)) -
                                         2 * static_cast<std::int64_t>(MiB),
                                     0, kSize - 1);
        ExpectRead(*r, want_, (i % 5 == 0) ? static_cast<std::int64_t>(rng() % kSize) : offset,
                   static_cast<std::size_t>(rng() % (3 * MiB)));
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(r->Stats().MetadataRows, 3u);
  EXPECT_EQ(r->Stats().MetadataQueries, 8u);  // four pages, each queried once
}

TEST_F(LazyPagesTest, FlushClosesTheCatalogOnce) {
  auto r = Open(AddCatalog({image_}), image_.Path);
  ASSERT_NE(r, nullptr);
  ExpectRead(*r, want_, 10, 100);
  r->Flush();
  r->Flush();
  ExpectRead(*r, want_, 1000, 100);  // page 0 stays loaded
  Bytes buf(10);
  const ReadAtResult res = r->ReadAt(buf, 2 * kPage);
  EXPECT_EQ(res.count, 0u);
  ASSERT_TRUE(res.error);
  EXPECT_TRUE(Is(*res.error, ErrPartitionCatalogClosed)) << res.error->message();
}

TEST_F(LazyPagesTest, BadLazyRowsFailOnlyTheirPage) {
  struct Case {
    const char* name;
    ChunkRef bad;
    std::int64_t read_at;  // inside the bad row's page
    std::string want;
  };
  const auto at = static_cast<std::uint64_t>(2 * kPage + 20 * MiB);
  const std::string id = image_.Chunks[2].ObjectID;
  const std::vector<Case> cases = {
      {"empty chunk", {40, id, 0, at}, 2 * kPage + 3 * MiB, "invalid lazy partition chunk"},
      {"chunk above 4 MiB",
       {40, id, 4 * MiB + 1, at},
       2 * kPage + 3 * MiB,
       "invalid lazy partition chunk"},
      {"past the image",
       {40, id, 2 * MiB, static_cast<std::uint64_t>(kSize - MiB)},
       kSize - 10,
       "invalid lazy partition chunk"},
      {"bad object ID", {40, "not-hex", MiB, at}, 2 * kPage + 3 * MiB, "invalid object id"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileEntry e = image_;
    e.Chunks.push_back(c.bad);
    auto r = Open(AddCatalog({e}), e.Path);
    ASSERT_NE(r, nullptr);
    Bytes buf(10);
    for (int attempt = 0; attempt < 2; ++attempt) {  // a failed page is queried again
      const ReadAtResult res = r->ReadAt(buf, c.read_at);
      EXPECT_EQ(res.count, 0u);
      ASSERT_TRUE(res.error);
      EXPECT_EQ(res.error->message(), c.want);
    }
    EXPECT_EQ(r->Stats().MetadataQueries, 6u);
    ExpectRead(*r, want_, kPage - 10, 100);  // other pages still read
  }
}

TEST_F(PartitionImageReaderTest, CacheEvictsLeastRecentlyUsedFirst) {
  const std::int64_t len = MiB;
  std::vector<Bytes> contents;
  FileEntry e{ImagePath(0, 1), 3 * len, 0, {}, 0, std::string(kVersionPartitionImage), "", {}};
  for (int i = 0; i < 3; ++i) {
    contents.push_back(PatternBytes(0, len, 30 + i));
    e.Chunks.push_back({i, Put(contents.back()), len, static_cast<std::uint64_t>(i * len)});
  }
  Bytes all;
  for (const Bytes& b : contents) all.insert(all.end(), b.begin(), b.end());
  auto made = NewPartitionReaderAtBrowseWithKey(repo_.root(), ts_.store.Key, e);
  ASSERT_TRUE(made);
  PartitionReaderAt& r = **made;
  r.set_cache_limit(2 * len);  // room for two objects

  auto read = [&](int chunk) { ExpectRead(r, all, chunk * len + 5, 10); };
  auto loaded = [&] { return r.Stats().ObjectsLoaded; };
  read(0);
  read(1);
  EXPECT_EQ(loaded(), 2u);
  read(0);  // hit: 0 becomes the most recent
  EXPECT_EQ(loaded(), 2u);
  EXPECT_EQ(r.Stats().CacheHits, 1u);
  read(2);  // evicts 1, the least recent
  EXPECT_EQ(loaded(), 3u);
  read(0);
  EXPECT_EQ(loaded(), 3u);
  read(1);  // was evicted; evicts 2
  EXPECT_EQ(loaded(), 4u);
  read(0);
  EXPECT_EQ(loaded(), 4u);
  read(2);
  EXPECT_EQ(loaded(), 5u);
  EXPECT_EQ(r.Stats().CacheMisses, 5u);
  // A limit below one object still caches the newest object alone.
  r.set_cache_limit(1);
  read(1);
  read(1);
  EXPECT_EQ(loaded(), 6u);
}

TEST_F(PartitionImageReaderTest, ConcurrentReadsOnOneReader) {
  const Bytes source = SparseSource();
  const FileEntry row = Write(source);
  auto r = Open(AddCatalog({row}), row.Path);
  ASSERT_NE(r, nullptr);
  r->set_cache_limit(2 * static_cast<std::int64_t>(kPartitionBlockSize));  // forces evictions
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(100 + t);
      for (int i = 0; i < 25; ++i) {
        const auto offset = static_cast<std::int64_t>(rng() % source.size());
        const auto len = static_cast<std::size_t>(rng() % (6 * MiB));
        ExpectRead(*r, source, offset, len);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const PartitionReadStats s = r->Stats();
  EXPECT_EQ(s.ReadCalls, 200u);
  EXPECT_EQ(s.MetadataQueries, 5u);  // the one page was loaded once
  EXPECT_GE(s.CacheMisses, s.ObjectsLoaded);
}

TEST(PartitionReadStatsTest, JsonKeys) {
  PartitionReadStats s{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  EXPECT_EQ(ToJson(s).dump(),
            "{\"read_calls\":1,\"chunk_cache_hits\":2,\"chunk_cache_misses\":3,"
            "\"objects_loaded\":4,\"requested_bytes\":5,\"object_bytes\":6,"
            "\"object_read_nanos\":7,\"decode_nanos\":8,\"metadata_queries\":9,"
            "\"metadata_rows\":10,\"metadata_query_nanos\":11}");
}

}  // namespace
}  // namespace kv::repository

namespace kv::repository {
namespace {

bool Rewrite(const std::string& path, const Bytes& bytes) {
  std::filesystem::remove(path);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// A sequential read of an image of many distinct chunks, in the pieces a file copy
// reads, decodes chunks ahead on the reader's threads: the bytes come back in
// order and whole, every object is decoded once, and a chunk that fails to decode
// fails the read that reaches it, not an earlier one.
TEST_F(PartitionImageReaderTest, SequentialReadDecodesAheadInOrder) {
  constexpr std::size_t kChunks = 24;
  const std::size_t block = kPartitionBlockSize;
  Bytes source(kChunks * block);
  for (std::size_t k = 0; k < kChunks; ++k) {
    const Bytes part = k % 2 ? PatternBytes(0, block, 100 + k)
                             : objectstore::testing::CompressibleContent(block, 200 + k);
    std::copy(part.begin(), part.end(), source.begin() + static_cast<std::ptrdiff_t>(k * block));
  }
  const FileEntry row = Write(source);
  ASSERT_EQ(row.Chunks.size(), kChunks);

  struct Case {
    std::string name;
    std::size_t read_ahead;
    std::optional<std::size_t> corrupt;  // the chunk whose object is damaged
  };
  const std::vector<Case> cases = {
      {"read ahead", kPartitionReadAhead, std::nullopt},
      {"no read ahead", 0, std::nullopt},
      {"read ahead meets a damaged chunk", kPartitionReadAhead, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string damaged_path;
    Bytes damaged_bytes;
    if (c.corrupt) {
      damaged_path = ObjectPath(row.Chunks[*c.corrupt].ObjectID);
      auto bytes = ReadWholeFile(damaged_path);
      ASSERT_TRUE(bytes);
      damaged_bytes = *bytes;
      Bytes broken = damaged_bytes;
      broken[broken.size() / 2] ^= 0x5a;
      ASSERT_TRUE(Rewrite(damaged_path, broken));
    }
    auto made = NewPartitionReaderAtWithKey(repo_.root(), ts_.store.Key, row);
    ASSERT_TRUE(made) << made.error().message();
    PartitionReaderAt& r = **made;
    r.set_read_ahead(c.read_ahead);
    Bytes piece(64 * 1024);
    std::optional<std::size_t> failed_at;
    for (std::size_t at = 0; at < source.size(); at += piece.size()) {
      const ReadAtResult res = r.ReadAt(piece, static_cast<std::int64_t>(at));
      if (res.error && !res.eof()) {
        failed_at = at / block;
        break;
      }
      ASSERT_EQ(res.count, piece.size());
      ASSERT_TRUE(
          std::equal(piece.begin(), piece.end(), source.begin() + static_cast<std::ptrdiff_t>(at)))
          << "bytes at " << at;
    }
    const PartitionReadStats stats = r.Stats();
    if (c.corrupt) {
      EXPECT_EQ(failed_at, c.corrupt);
      ASSERT_TRUE(Rewrite(damaged_path, damaged_bytes));
    } else {
      EXPECT_EQ(failed_at, std::nullopt);
      EXPECT_EQ(stats.ObjectsLoaded, kChunks);
    }
  }
}

}  // namespace
}  // namespace kv::repository

namespace kv::repository {
namespace {

// Many small pieces given in any order, as the files of a folder scattered over a
// volume, read together: each piece holds the image's bytes (holes as zeros),
// every chunk they touch is decoded once however often the pieces return to it,
// and the chunks decoded for the call leave the cache again.
TEST_F(PartitionImageReaderTest, ReadRangesDecodesEachChunkOnce) {
  const Bytes source = SparseSource();
  auto reader = SmallCacheReader(Write(source));
  ASSERT_TRUE(reader);
  PartitionReaderAt& r = *reader;
  const std::int64_t block = kPartitionBlockSize;
  // Pieces that jump between the chunks, one across a chunk boundary, one in a
  // hole, one in the short tail, one empty.
  const std::vector<std::pair<std::int64_t, std::size_t>> wanted = {{3 * block + MiB + 7, 5000},
                                                                    {5, 3000},
                                                                    {2 * block + 100, 4096},
                                                                    {6 * block + 10, 12000},
                                                                    {block - 50, 100},
                                                                    {4 * block + 9, 20},
                                                                    {3 * block + 2 * MiB, 1},
                                                                    {2 * block + 9000, 7000},
                                                                    {17, 0},
                                                                    {5 * block + 1234, 4321},
                                                                    {6 * block + 100, 1}};
  std::vector<Bytes> outs;
  for (const auto& w : wanted) outs.emplace_back(w.second, 0xee);
  std::vector<PartitionRange> ranges;
  for (std::size_t i = 0; i < wanted.size(); ++i) ranges.push_back({wanted[i].first, outs[i]});
  ASSERT_TRUE(r.ReadRanges(ranges));
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    SCOPED_TRACE(i);
    const auto at = static_cast<std::ptrdiff_t>(wanted[i].first);
    EXPECT_TRUE(std::equal(outs[i].begin(), outs[i].end(), source.begin() + at));
  }
  // Chunks 0, 2, 3 and the tail; chunk 5 shares chunk 0's object.
  EXPECT_EQ(r.Stats().ObjectsLoaded, 4u);
  // Nothing of the call stays cached: a read decodes again.
  ExpectRead(r, source, 5, 10);
  EXPECT_EQ(r.Stats().ObjectsLoaded, 5u);

  // A range outside the image fails the call before anything is read.
  Bytes past(10);
  const std::vector<PartitionRange> bad = {{5, outs[1]},
                                           {static_cast<std::int64_t>(source.size()) - 5, past}};
  auto failed = r.ReadRanges(bad);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), std::make_error_code(std::errc::invalid_argument));
  EXPECT_EQ(r.Stats().ObjectsLoaded, 5u);
}

// Kept ranges are read with each chunk decoded once and answer the reads that lie
// wholly inside them without decoding; a read that leaves a range, or one after
// Unpin, goes to the chunks.
TEST_F(PartitionImageReaderTest, PinnedRangesAnswerReadsInsideThem) {
  const Bytes source = SparseSource();
  auto reader = SmallCacheReader(Write(source));
  ASSERT_TRUE(reader);
  PartitionReaderAt& r = *reader;
  const std::int64_t block = kPartitionBlockSize;
  const std::int64_t size = static_cast<std::int64_t>(source.size());
  // Two ranges in chunk 2, one across chunks 2 and 3, one in a hole, one past the end.
  const std::vector<std::pair<std::int64_t, std::int64_t>> pins = {{2 * block + 100, 9000},
                                                                   {2 * block + 50000, 100},
                                                                   {3 * block - 10, 30},
                                                                   {block + 5, 64},
                                                                   {size - 10, 100}};
  r.Pin(pins);
  EXPECT_EQ(r.Stats().ObjectsLoaded, 3u);  // chunks 2 and 3 and the tail
  EXPECT_EQ(r.pinned_bytes(), 9000 + 100 + 30 + 64 + 10);
  r.Pin(pins);  // kept already: nothing read again
  EXPECT_EQ(r.Stats().ObjectsLoaded, 3u);
  const struct {
    std::int64_t offset;
    std::size_t length;
    std::uint64_t loads;  // objects loaded by the read
  } cases[] = {
      {2 * block + 100, 9000, 0}, {2 * block + 4000, 10, 0}, {3 * block - 10, 30, 0},
      {block + 5, 64, 0},         {size - 10, 10, 0},        {size - 10, 100, 0},
      {2 * block + 99, 10, 1},    {2 * block + 9090, 20, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    const std::uint64_t before = r.Stats().ObjectsLoaded;
    ExpectRead(r, source, c.offset, c.length);
    EXPECT_EQ(r.Stats().ObjectsLoaded - before, c.loads);
  }
  r.Unpin(2 * block + 100);
  r.DropCache();
  EXPECT_EQ(r.pinned_bytes(), 100 + 30 + 64 + 10);
  const std::uint64_t before = r.Stats().ObjectsLoaded;
  ExpectRead(r, source, 2 * block + 200, 10);
  EXPECT_EQ(r.Stats().ObjectsLoaded - before, 1u);
}

// A reader told where a file's next bytes lie decodes those chunks ahead; reading
// them then decodes nothing again, and once read to their ends they leave the cache.
TEST_F(PartitionImageReaderTest, PrefetchedChunksAreDecodedOnceAndLeaveAfterReading) {
  constexpr std::size_t kChunks = 6;
  const std::size_t block = kPartitionBlockSize;
  Bytes source(kChunks * block);
  for (std::size_t k = 0; k < kChunks; ++k) {
    const Bytes part = PatternBytes(0, block, 300 + k);
    std::copy(part.begin(), part.end(), source.begin() + static_cast<std::ptrdiff_t>(k * block));
  }
  const FileEntry row = Write(source);
  auto made = NewPartitionReaderAtWithKey(repo_.root(), ts_.store.Key, row);
  ASSERT_TRUE(made) << made.error().message();
  PartitionReaderAt& r = **made;
  r.set_read_ahead(0);
  r.set_cache_limit(static_cast<std::int64_t>(8 * block));
  // A "file" of chunks 4, 1 and 3, in that order.
  const std::vector<std::size_t> order = {4, 1, 3};
  for (std::size_t k : order) {
    r.Prefetch(static_cast<std::int64_t>(k * block), static_cast<std::int64_t>(block));
  }
  Bytes piece(MiB);
  for (std::size_t k : order) {
    for (std::size_t at = k * block; at < (k + 1) * block; at += piece.size()) {
      ExpectRead(r, source, static_cast<std::int64_t>(at), piece.size());
    }
  }
  EXPECT_EQ(r.Stats().ObjectsLoaded, 3u);
  // Read to their ends, the prefetched chunks left: reading one again decodes it.
  ExpectRead(r, source, static_cast<std::int64_t>(4 * block), 10);
  EXPECT_EQ(r.Stats().ObjectsLoaded, 4u);
  // Ranges outside the image are ignored.
  r.Prefetch(-5, 10);
  r.Prefetch(static_cast<std::int64_t>(source.size()), 10);
  EXPECT_EQ(r.Stats().ObjectsLoaded, 4u);
}

}  // namespace
}  // namespace kv::repository
