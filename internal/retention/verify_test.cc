/*
 * Builds small repositories on disk, damages them in known ways and pins the exact counts, error
 * texts and progress reports that a verification gives back. A fixture publishes objects and
 * writes generations whose catalogs name them; most tests then verify through the public entry
 * point, while those that need a fake clock, a scripted file read or a fixed number of threads
 * call verifyGenerationEnv. Writer, store and reader share the fixture's two keys, so a failure
 * comes from the damage a test made and not from a key mismatch. Expected texts are compared
 * whole, so a reworded error fails here.
 */
#include "internal/retention/verify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <tuple>

#include "internal/base/clock.h"
#include "internal/base/native_file.h"
#include "internal/objectstore/id.h"
#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_integrity.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/catalog_test_util.h"
#include "internal/repository/generation_testing.h"
#include "internal/repository/image_writer_testing.h"
#include "internal/repository/partition_image_writer.h"
#include "internal/repository/sealed_metadata.h"
#include "internal/retention/verify_internal.h"

namespace kv::retention {
namespace {

using repository::ChunkRef;
using repository::FileEntry;
using repository::catalog_testing::HexID;
using repository::testing::kMachineA;
using repository::testing::MachineKey;
using repository::testing::MiB;
using repository::testing::PatternBytes;
using repository::testing::PatternReaderAt;
using repository::testing::TestRepository;

using Report = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t>;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The order matters: DamagedObjectsAreReportedPerMode picks the expected entry by the index of the
// mode, so its lists have to be written as quick, fast, full.
const std::vector<std::string> kModes = {"quick", "fast", "full"};

// Neither the size nor the ID is checked here, which lets a test write a row that disagrees with
// the store, such as size 5001 for an object of 5000 bytes or the ID "xyz".
FileEntry SingleObject(std::string path, std::int64_t size, std::string id) {
  FileEntry e;
  e.Path = std::move(path);
  e.Size = size;
  e.ModifiedAt = Time::FromUnix(1700000000);
  e.VersionType = std::string(repository::kVersionSingleObject);
  e.ObjectID = std::move(id);
  return e;
}

// Leaves the row's own object ID empty, so that collectObjects skips it and takes the chunks
// alone.
FileEntry ChunkList(std::string path, std::vector<ChunkRef> chunks) {
  FileEntry e;
  e.Path = std::move(path);
  e.ModifiedAt = Time::FromUnix(1700000000);
  e.VersionType = std::string(repository::kVersionChunkList);
  // Has to run before the chunks are moved away in the next statement. The sum takes the sizes as
  // they come: a lone chunk of size -1 gives a row of size -1.
  for (const ChunkRef& c : chunks) e.Size += c.LogicalSize;
  e.Chunks = std::move(chunks);
  return e;
}

// Counts back from the end: 0 is the last byte, 20 the twenty-first from the end. The value must
// be below the file size, or the unsigned index wraps. The XOR changes one bit and keeps the
// length, so what is found is altered content and not a short file.
void FlipByte(const std::string& path, std::size_t from_end) {
  auto bytes = ReadWholeFile(path);
  ASSERT_TRUE(bytes.has_value());
  (*bytes)[bytes->size() - 1 - from_end] ^= 0x01;
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes->data()),
             static_cast<std::streamsize>(bytes->size()));
}

// The helpers are public because the case tables hold lambdas that reach them through a VerifyTest
// reference; protected members could not be used that way from the class that TEST_F derives.
class VerifyTest : public ::testing::Test {
 public:
  // The key is assigned in the body because object_key_ is declared after store_ and does not
  // exist yet while store_ is being built. Objects must be stored under the same key that reader()
  // hands out, or no object would open.
  VerifyTest() : store_(repo_.root()) { store_.store.Key = object_key_; }

  repository::Reader reader() const { return {repo_.root(), object_key_, metadata_key_}; }
  const objectstore::Store& store() const { return store_.store; }

  // A committed generation with a sealed manifest whose catalog holds `rows`.
  std::string AddGeneration(const std::vector<FileEntry>& rows, int n = 0, bool commit = true) {
    const repository::Manifest m = repo_.ManifestOf(kMachineA, n);
    // The manifest is sealed before the catalog exists, so it carries no catalog digest;
    // AddCheckedGeneration is the variant that records one. Loops pass a different n for each case
    // to keep their generations apart in one repository.
    const std::string folder = repo_.AddGeneration(m, metadata_key_, commit);
    auto db = repository::CreateCatalog(repository::CatalogPath(folder), metadata_key_);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    auto ins = repository::NewFileInserter(db->get());
    EXPECT_TRUE(ins.has_value()) << ins.error().message();
    for (const FileEntry& row : rows) {
      auto r = ins->Insert(row);
      EXPECT_TRUE(r.has_value()) << row.Path << ": " << r.error().message();
    }
    EXPECT_TRUE(ins->Commit().has_value());
    return m.GenerationID;
  }

  // The image row of a partition of `size` pattern bytes, stored in the repository.
  FileEntry WriteImage(std::uint64_t size, const std::string& path = "@partition/d0/p1") {
    // The image is cut into objects of 4 MiB with a shorter last one, so 10000 bytes give a single
    // object. If writing fails, the test is marked failed and goes on with an empty row.
    PatternReaderAt source(size);
    repository::PartitionImageOptions options;
    options.Size = size;
    options.clock = &store_.clock;
    auto row = repository::writePartitionImage(store(), source, path, options);
    EXPECT_TRUE(row.has_value()) << row.error().message();
    return row.value_or(FileEntry{});
  }

  // Publishes `content` under `id` (its keyed ID when absent) and returns the ID text.
  std::string Publish(const Bytes& content, std::optional<objectstore::ObjectID> id = {}) {
    // A given ID is recorded as it stands, without being compared with the content. That is how a
    // test gets an object that is consistent in itself but whose content hashes to something else.
    const objectstore::ObjectID oid = id.value_or(store().ID(content));
    auto encoded = store().EncodeWithID(content, oid);
    EXPECT_TRUE(encoded.has_value());
    auto published = store().PublishEncoded(encoded->bytes, encoded->header);
    EXPECT_TRUE(published.has_value()) << published.error().message();
    return objectstore::IDString(oid);
  }

  // Needs a text that ParseID accepts, so cases with a malformed ID must not call it.
  std::string PathOf(const std::string& id) const {
    return store().PathOf(objectstore::ParseID(id).value());
  }

  VerifyResult Verify(const std::string& generation, const std::string& mode,
                      std::vector<Report>* reports = nullptr, std::stop_token stop = {}) {
    // The callback is passed even when no reports are wanted and then does nothing. It can append
    // without a lock because progress is reported on the caller's thread, also when a pool does
    // the checking.
    return VerifyGenerationReaderWithProgressContext(
        stop, reader(), kMachineA, generation, mode,
        [&](std::int64_t d, std::int64_t t, std::int64_t bd, std::int64_t bt) {
          if (reports) reports->emplace_back(d, t, bd, bt);
        });
  }

  // Must stay declared before store_, which is constructed from its root.
  TestRepository repo_;
  repository::testing::TestStore store_;
  Bytes object_key_ = Bytes(32, 0x5a);
  // Seals the manifests and catalogs, while object_key_ covers the objects. Because the two are
  // separate, a test can hand over a wrong metadata key and leave the objects readable.
  Bytes metadata_key_ = MachineKey(3);
};

TEST_F(VerifyTest, PartitionImageVerifiesCleanInEveryMode) {
  // Two full blocks and a short last one.
  const std::uint64_t size = 8 * MiB + 4096;
  const FileEntry image = WriteImage(size);
  // The counts below rest on three distinct IDs. Blocks with equal content would share one object,
  // which is checked once, and ObjectCount would drop below 3.
  ASSERT_EQ(image.Chunks.size(), 3u);
  const std::string generation = AddGeneration({image});

  for (const std::string& mode : kModes) {
    SCOPED_TRACE(mode);
    std::vector<Report> reports;
    const VerifyResult r = Verify(generation, mode, &reports);
    EXPECT_EQ(r.Errors, std::vector<std::string>{});
    EXPECT_TRUE(r.Passed());
    EXPECT_EQ(r.GenerationCount, 1);
    EXPECT_EQ(r.FileCount, 1);
    EXPECT_EQ(r.ObjectCount, 3);
    EXPECT_EQ(r.ByteCount, static_cast<std::int64_t>(size));
    const auto total = static_cast<std::int64_t>(size);
    const auto block = static_cast<std::int64_t>(4 * MiB);
    // Bytes done follow the catalog's sizes: 4194304 after the first block, 8388608 after the
    // second and 8392704, the full size, after the 4096-byte rest. The first report comes before
    // any object is checked.
    EXPECT_EQ(reports, (std::vector<Report>{{0, 3, 0, total},
                                            {1, 3, block, total},
                                            {2, 3, 2 * block, total},
                                            {3, 3, total, total}}));
  }
}

// A committed generation written in the order of a backup run: the catalog, then
// the manifest that records the catalog's SHA-256, then the commit marker.
std::string AddCheckedGeneration(TestRepository& repo, const Bytes& key,
                                 const std::vector<FileEntry>& rows, int n) {
  repository::Manifest m = repo.ManifestOf(kMachineA, n);
  const std::string folder = repository::GenerationDir(repo.root(), kMachineA, m.GenerationID);
  EXPECT_TRUE(MakeDirs(folder, 0700).has_value());
  {
    // The inserter and the database handle are destroyed at the end of this block, so the catalog
    // is closed before its file is hashed. A later write to it would make the recorded digest
    // wrong.
    auto db = repository::CreateCatalog(repository::CatalogPath(folder), key);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    auto ins = repository::NewFileInserter(db->get());
    EXPECT_TRUE(ins.has_value());
    for (const FileEntry& row : rows) EXPECT_TRUE(ins->Insert(row).has_value());
    EXPECT_TRUE(ins->Commit().has_value());
  }
  auto digest = repository::catalogSHA256(repository::CatalogPath(folder));
  EXPECT_TRUE(digest.has_value());
  // Must be set before AddGeneration seals the manifest; a digest assigned afterwards would stay
  // in this local copy.
  m.CatalogSHA256 = digest.value_or("");
  repo.AddGeneration(m, key);
  return folder;
}

// Replaces the whole file, and the temporary stream is closed at the end of the statement, so the
// next read sees the complete new content. It serves both to damage a file and to put it back.
void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Damage of any single byte, and files swapped between generations or objects,
// never reads back as data: each is a verification problem in every mode, and
// the restore reading of the image fails.
TEST_F(VerifyTest, DamageAnywhereIsFoundNeverReadAsData) {
  // This image has three objects, two of 4 MiB and one of 4096 bytes; the first and the last are
  // the pair that gets swapped. The second image gives the other generation a different catalog to
  // swap in.
  const FileEntry image = WriteImage(8 * MiB + 4096);
  const FileEntry other = WriteImage(3 * MiB, "@partition/d0/p2");
  const std::string g1 = AddCheckedGeneration(repo_, metadata_key_, {image}, 1);
  const std::string g2 = AddCheckedGeneration(repo_, metadata_key_, {other}, 2);
  // AddCheckedGeneration returns the folder, while Verify and ReadFile take the generation ID,
  // which is the folder's last path component.
  const std::string id1 = std::filesystem::path(g1).filename();
  const std::string catalog1 = repository::CatalogPath(g1);
  const std::string catalog2 = repository::CatalogPath(g2);
  const std::string manifest1 = repository::ManifestPath(g1);
  const std::string manifest2 = repository::ManifestPath(g2);
  const std::string object_a = PathOf(image.Chunks[0].ObjectID);
  const std::string object_b = PathOf(image.Chunks[2].ObjectID);
  const std::uint64_t catalog_size = std::filesystem::file_size(catalog1);
  const std::uint64_t manifest_size = std::filesystem::file_size(manifest1);

  // Two kinds of damage share this type: with `other` empty the byte at `at` is flipped, otherwise
  // the two files trade contents and `at` is ignored.
  struct Case {
    std::string name;
    std::string file;  // a byte of it is flipped
    std::uint64_t at = 0;
    std::string other;  // or: the two files are swapped
  };
  std::vector<Case> cases = {
      {"catalog swapped with another generation's", catalog1, 0, catalog2},
      {"manifest swapped with another generation's", manifest1, 0, manifest2},
      {"two objects swapped", object_a, 0, object_b},
      {"object byte", object_a, 100, ""},
      {"object last byte", object_a, std::filesystem::file_size(object_a) - 1, ""},
  };
  // Takes the first byte, one near the start, the middle, a byte 10 into the last 4096 and the
  // very last byte. The fourth offset needs a catalog of at least 4096 bytes, since the
  // subtraction is unsigned and would wrap on a much smaller one.
  for (std::uint64_t at : {std::uint64_t{0}, std::uint64_t{20}, catalog_size / 2,
                           catalog_size - 4096 + 10, catalog_size - 1}) {
    cases.push_back({"catalog byte " + std::to_string(at), catalog1, at, ""});
  }
  for (std::uint64_t at :
       {std::uint64_t{2}, std::uint64_t{8}, manifest_size / 2, manifest_size - 1}) {
    cases.push_back({"manifest byte " + std::to_string(at), manifest1, at, ""});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes original = ReadWholeFile(c.file).value();
    // Both files are read before either is written; otherwise the first write of a swap would
    // destroy the bytes that the second one needs.
    const Bytes original_other = c.other.empty() ? Bytes{} : ReadWholeFile(c.other).value();
    if (c.other.empty()) {
      Bytes damaged = original;
      damaged[c.at] ^= 0x01;
      WriteBytes(c.file, damaged);
    } else {
      WriteBytes(c.file, original_other);
      WriteBytes(c.other, original);
    }
    for (const std::string& mode : kModes) {
      SCOPED_TRACE(mode);
      const VerifyResult r = Verify(id1, mode);
      // An EXPECT and not an ASSERT, so that after a failed mode the loop still restores the files
      // and goes on to the remaining cases.
      EXPECT_FALSE(r.Passed());
    }
    // The read must fail even with its verify argument false: damage may not come back as image
    // data just because no verification was asked for.
    auto read = reader().ReadFile(/*verify=*/false, kMachineA, id1, image.Path, 0);
    EXPECT_FALSE(read.has_value());
    // The cases share one set of files, so each must leave them as it found them. Without this, a
    // later case would fail on earlier damage and prove nothing about its own.
    WriteBytes(c.file, original);
    if (!c.other.empty()) WriteBytes(c.other, original_other);
  }
  // Undamaged, it verifies and reads back.
  EXPECT_TRUE(Verify(id1, "full").Passed());
  // Together with the check above this is the counterpart to the loop: it shows that the files
  // were put back and that the failures came from the damage and not from the setup.
  EXPECT_TRUE(reader().ReadFile(false, kMachineA, id1, image.Path, 0).has_value());
}

// A manifest of an older version, without "catalog_sha256", is read as before.
TEST_F(VerifyTest, ManifestWithoutCatalogDigestIsReadUnchecked) {
  const FileEntry image = WriteImage(4096);
  const std::string generation = AddGeneration({image});
  for (const std::string& mode : kModes) {
    SCOPED_TRACE(mode);
    EXPECT_TRUE(Verify(generation, mode).Passed());
  }
}

// One good image and one damaged object; each case says what every mode reports.
TEST_F(VerifyTest, DamagedObjectsAreReportedPerMode) {
  // `make` runs first, and `want` then receives the ID it produced, because the expected texts
  // contain the ID and often the object's path. The object made here is always the second row next
  // to a good image.
  struct Case {
    std::string name;
    // Makes the damaged object (of 5000 bytes of `content`) and returns its row.
    std::function<FileEntry(VerifyTest&, const Bytes& content)> make;
    // The entry for "quick", "fast" and "full"; empty: the object passes.
    std::function<std::vector<std::string>(VerifyTest&, const std::string& id)> want;
  };
  const std::vector<Case> cases = {
      {"missing object",
       [](VerifyTest& t, const Bytes& content) {
         const std::string id = t.Publish(content);
         std::filesystem::remove(t.PathOf(id));
         return SingleObject("gone.bin", 5000, id);
       },
       [](VerifyTest& t, const std::string& id) {
         // Quick reports a missing file with a text of its own, while fast and full go straight to
         // reading and pass on the failure to open, path included.
         const std::string open = id + ": open " + t.PathOf(id) + ": No such file or directory";
         return std::vector<std::string>{id + ": object not found", open, open};
       }},
      {"catalog names an object the store never had",
       [](VerifyTest&, const Bytes&) { return SingleObject("unknown.bin", 77, HexID(77)); },
       [](VerifyTest& t, const std::string& id) {
         const std::string open = id + ": open " + t.PathOf(id) + ": No such file or directory";
         return std::vector<std::string>{id + ": object not found", open, open};
       }},
      {"corrupt object (one byte of the sealed payload flipped)",
       [](VerifyTest& t, const Bytes& content) {
         const std::string id = t.Publish(content);
         // The flip comes after publishing, so the stored file no longer matches its
         // authentication tag. Each mode has to decrypt the object and so notices; quick puts the
         // reuse check's own text in front of the cause.
         FlipByte(t.PathOf(id), 20);
         return SingleObject("corrupt.bin", 5000, id);
       },
       [](VerifyTest&, const std::string& id) {
         return std::vector<std::string>{
             id + ": existing encrypted object is corrupt: encrypted object authentication failed",
             id + ": encrypted object authentication failed",
             id + ": encrypted object authentication failed"};
       }},
      {"object smaller than the catalog says",
       [](VerifyTest& t, const Bytes& content) {
         // The object is intact and one byte shorter than the row claims, so nothing but the
         // comparison with the catalog's size can fail.
         return SingleObject("size.bin", 5001, t.Publish(content));
       },
       [](VerifyTest&, const std::string& id) {
         // Quick has one text for a wrong size and a wrong ID, the same as in the next case; fast
         // and full tell the two apart.
         return std::vector<std::string>{id + ": existing encrypted object does not match content",
                                         id + ": logical size does not match generation metadata",
                                         id + ": logical size does not match generation metadata"};
       }},
      {"another object's file under this ID",
       [](VerifyTest& t, const Bytes& content) {
         const std::string other = t.Publish(content);
         const std::string id = HexID(4242);
         // The folder for this ID may not exist yet, since nothing was published under it, and
         // copy_file does not create folders.
         EXPECT_TRUE(MakeDirs(ParentDir(t.PathOf(id)), 0700).has_value());
         // A valid file copied whole still decrypts and decodes. What gives it away is the ID
         // recorded inside, which is not the one its path stands for.
         std::filesystem::copy_file(t.PathOf(other), t.PathOf(id));
         return SingleObject("moved.bin", 5000, id);
       },
       [](VerifyTest&, const std::string& id) {
         return std::vector<std::string>{id + ": existing encrypted object does not match content",
                                         id + ": object path/id mismatch",
                                         id + ": object path/id mismatch"};
       }},
      {"content that does not hash to its recorded ID",
       [](VerifyTest& t, const Bytes& content) {
         // File path, recorded ID and size all agree here, so the mismatch shows only when the ID
         // is recomputed from the content.
         return SingleObject("forged.bin", 5000,
                             t.Publish(content, objectstore::ParseID(HexID(5)).value()));
       },
       [](VerifyTest&, const std::string& id) {
         // The two empty strings mean that quick and fast let this object pass; recomputing the
         // keyed ID is what full adds to fast.
         return std::vector<std::string>{{}, {}, id + ": keyed object ID mismatch"};
       }},
      {"ID that is not 64 hex digits",
       [](VerifyTest&, const Bytes&) { return SingleObject("bad-id.bin", 1, "xyz"); },
       [](VerifyTest&, const std::string&) {
         // No ID stands in front of this entry, unlike the others, and no mode gets as far as
         // looking for a file.
         return std::vector<std::string>(3, "invalid object id");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifyTest& t = *this;
    // The index of the case, taken from its address, which works because `c` refers into the
    // vector. It numbers the generation and varies the content: case 0 uses 100 and case 1 uses
    // 101, so an object that one case removed or damaged is not met again by the next.
    const int n = static_cast<int>(&c - &cases[0]);
    const FileEntry bad = c.make(t, PatternBytes(0, 5000, 100 + n));
    const std::string generation = AddGeneration({WriteImage(10000), bad}, n);
    const std::vector<std::string> want = c.want(t, bad.ObjectID);
    for (std::size_t m = 0; m < kModes.size(); ++m) {
      SCOPED_TRACE(kModes[m]);
      std::vector<Report> reports;
      const VerifyResult r = Verify(generation, kModes[m], &reports);
      EXPECT_EQ(r.GenerationCount, 1);
      EXPECT_EQ(r.FileCount, 2);
      if (want[m].empty()) {
        EXPECT_EQ(r.Errors, std::vector<std::string>{});
        EXPECT_EQ(r.ObjectCount, 2);
        // The image's 10000 bytes and the 5000 of the object whose content does not match its ID,
        // which is the case that passes in some modes.
        EXPECT_EQ(r.ByteCount, 10000 + bad.Size);
      } else {
        EXPECT_EQ(r.Errors, std::vector<std::string>{want[m]});
        EXPECT_EQ(r.ObjectCount, 1);
        EXPECT_EQ(r.ByteCount, 10000);
      }
      // Every object is reported, passed or not.
      ASSERT_EQ(reports.size(), 3u);
      // Progress counts the failed object's bytes as done, while ByteCount does not. For the row
      // of size 5001 the last report reads 15001 of 15001, yet ByteCount stays at 10000.
      EXPECT_EQ(reports.back(), Report(2, 2, 10000 + bad.Size, 10000 + bad.Size));
    }
  }
}

TEST_F(VerifyTest, ObjectSetRules) {
  const std::string ten = Publish(PatternBytes(0, 10, 1));
  const std::string shared = Publish(PatternBytes(0, 64, 2));
  std::vector<ChunkRef> hundred;
  // The chunks cover 6400 bytes of the file but name one object, so the walk checks it once and
  // counts 64 bytes.
  for (int i = 0; i < 100; ++i) hundred.push_back({i, shared, 64, std::uint64_t(i) * 64});

  struct Case {
    std::string name;
    std::vector<FileEntry> rows;
    std::vector<std::string> errors;
    std::int64_t objects;
    std::int64_t bytes;
  };
  // With sizes 10 and 20 for one ID, the first is kept and the object passes at 10 bytes, but the
  // conflict still fails the verification. A negative size adds nothing to the set, so the later
  // row with size 10 is the first to be recorded and not a second conflict.
  const std::vector<Case> cases = {
      {"no objects", {ChunkList("empty.txt", {})}, {}, 0, 0},
      {"100 chunks of one object", {ChunkList("same.bin", hundred)}, {}, 1, 64},
      {"one object with sizes 10 and 20 keeps the first",
       {SingleObject("a.bin", 10, ten), SingleObject("b.bin", 20, ten)},
       {ten + ": conflicting logical sizes"},
       1,
       10},
      {"negative size",
       {ChunkList("neg.bin", {{0, ten, -1, 0}}), SingleObject("ok.bin", 10, ten)},
       {ten + ": negative logical size"},
       1,
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(&c - &cases[0]);
    const std::string generation = AddGeneration(c.rows, n);
    std::vector<Report> reports;
    const VerifyResult r = Verify(generation, "full", &reports);
    EXPECT_EQ(r.Errors, c.errors);
    EXPECT_EQ(r.GenerationCount, 1);
    EXPECT_EQ(r.FileCount, static_cast<std::int64_t>(c.rows.size()));
    EXPECT_EQ(r.ObjectCount, c.objects);
    EXPECT_EQ(r.ByteCount, c.bytes);
    // One report before the walk and one after each object: a single report for the empty file and
    // two for the other cases.
    ASSERT_EQ(reports.size(), static_cast<std::size_t>(c.objects + 1));
    EXPECT_EQ(reports.front(), Report(0, c.objects, 0, c.bytes));
  }
}

TEST_F(VerifyTest, UnknownModeReadsNothing) {
  // Names are matched exactly, so a capital letter or the trailing space in "quick " is enough to
  // be refused, and the entry repeats the text as given.
  for (const std::string mode : {"Full", "", "FAST", "quick "}) {
    SCOPED_TRACE(mode);
    std::vector<Report> reports;
    // No such generation: a mode check that read anything would report it.
    const VerifyResult r = Verify("missing", mode, &reports);
    EXPECT_EQ(r.Errors, std::vector<std::string>{"invalid verify mode: " + mode});
    EXPECT_EQ(r.GenerationCount, 0);
    EXPECT_EQ(r.FileCount, 0);
    EXPECT_EQ(r.ObjectCount, 0);
    EXPECT_EQ(r.ByteCount, 0);
    EXPECT_TRUE(reports.empty());
  }
}

TEST_F(VerifyTest, GenerationThatCannotBeListed) {
  // The object is real and intact, so an entry can come from the state of the generation alone.
  const std::string object = Publish(PatternBytes(0, 10, 1));
  const std::string uncommitted = AddGeneration({SingleObject("a", 10, object)}, 1, false);
  const std::string deleted = AddGeneration({SingleObject("a", 10, object)}, 2);
  repo_.Tombstone(repository::GenerationDir(repo_.root(), kMachineA, deleted));
  for (const std::string& generation : {uncommitted, deleted, std::string("no-such")}) {
    SCOPED_TRACE(generation);
    // Listing directly yields the text to expect. The verification must pass it on unchanged as
    // its one entry, with no mode or generation put in front.
    auto listed = reader().Files(kMachineA, generation);
    ASSERT_FALSE(listed.has_value());
    ASSERT_TRUE(IsNotFound(listed.error()));
    std::vector<Report> reports;
    const VerifyResult r = Verify(generation, "full", &reports);
    EXPECT_EQ(r.Errors, std::vector<std::string>{listed.error().message()});
    EXPECT_EQ(r.GenerationCount, 0);
    EXPECT_EQ(r.FileCount, 0);
    EXPECT_TRUE(reports.empty());
  }
}

TEST_F(VerifyTest, ListingFailureIsTheOnlyEntry) {
  const std::string object = Publish(PatternBytes(0, 10, 1));
  const std::string generation = AddGeneration({SingleObject("a", 10, object)});
  repository::Reader other = reader();
  // Changes a copy of the reader. The object key stays right, so it is the catalog or manifest
  // that fails to authenticate, before an object is looked at. The Verify helper always uses the
  // fixture's reader, hence the direct call below.
  other.MetadataKey = MachineKey(50);
  auto listed = other.Files(kMachineA, generation);
  ASSERT_FALSE(listed.has_value());
  ASSERT_TRUE(listed.error().Is(repository::ErrMetadataAuthentication));
  std::vector<Report> reports;
  const VerifyResult r = VerifyGenerationReaderWithProgressContext(
      {}, other, kMachineA, generation, "quick",
      [&](std::int64_t d, std::int64_t t, std::int64_t bd, std::int64_t bt) {
        reports.emplace_back(d, t, bd, bt);
      });
  EXPECT_EQ(r.Errors, std::vector<std::string>{listed.error().message()});
  EXPECT_EQ(r.GenerationCount, 0);
  EXPECT_EQ(r.FileCount, 0);
  EXPECT_EQ(r.ObjectCount, 0);
  EXPECT_TRUE(reports.empty());
}

// Five objects of 100 bytes make the numbers easy to follow: after n objects the bytes done are n
// times 100, out of 500.
class VerifyCancelTest : public VerifyTest {
 protected:
  // A generation of five 100-byte objects.
  std::string FiveObjects() {
    std::vector<FileEntry> rows;
    for (int i = 0; i < 5; ++i) {
      // The content varies with i; equal contents would have the same ID and collapse into one
      // object.
      rows.push_back(SingleObject("f" + std::to_string(i), 100, Publish(PatternBytes(0, 100, i))));
    }
    return AddGeneration(rows);
  }
};

TEST_F(VerifyCancelTest, StopAfterThreeObjects) {
  const std::string generation = FiveObjects();
  std::stop_source stop;
  std::vector<Report> reports;
  const VerifyResult r = VerifyGenerationReaderWithProgressContext(
      stop.get_token(), reader(), kMachineA, generation, "full",
      [&](std::int64_t d, std::int64_t t, std::int64_t bd, std::int64_t bt) {
        reports.emplace_back(d, t, bd, bt);
        // The request is made inside the report for the third object, on the thread that walks, so
        // the check before the fourth sees it. Results that a pool may already have for later
        // objects do not count, which keeps the numbers exact.
        if (d == 3) stop.request_stop();
      });
  EXPECT_EQ(r.ObjectCount, 3);
  EXPECT_EQ(r.ByteCount, 300);
  EXPECT_EQ(r.GenerationCount, 1);
  EXPECT_EQ(r.Errors, std::vector<std::string>{"context canceled"});
  EXPECT_EQ(reports.back(), Report(3, 5, 300, 500));
  EXPECT_EQ(reports.size(), 4u);
}

TEST_F(VerifyCancelTest, StoppedBeforeTheWalk) {
  const std::string generation = FiveObjects();
  std::stop_source stop;
  stop.request_stop();
  std::vector<Report> reports;
  const VerifyResult r = Verify(generation, "quick", &reports, stop.get_token());
  // The stop is honoured before each object and not before the listing, so the catalog's counts
  // are filled in and the opening report is made although no object is checked.
  EXPECT_EQ(r.GenerationCount, 1);
  EXPECT_EQ(r.FileCount, 5);
  EXPECT_EQ(r.ObjectCount, 0);
  EXPECT_EQ(r.Errors, std::vector<std::string>{"context canceled"});
  EXPECT_EQ(reports, std::vector<Report>{Report(0, 5, 0, 500)});
}

// Object reads go through the SMB retry: a transient failure is retried after a
// wait, and a stop during that wait ends it with the cancellation.
TEST_F(VerifyTest, ObjectReadsRetryTransientFailures) {
  const std::string a = Publish(PatternBytes(0, 100, 1));
  const std::string b = Publish(PatternBytes(0, 100, 2));
  const std::string generation =
      AddGeneration({SingleObject("a", 100, a), SingleObject("b", 100, b)});

  // Waits between tries advance this clock and take no real time. The clock and `tenv` must
  // outlive the runs below, because they are held by pointer.
  FakeClock clock;
  transport::Env tenv = transport::DefaultEnv();
  tenv.clock = &clock;
  // Built from a text without an error number, so the retry has to recognise the failure by its
  // message, here a localized one.
  const Error transient("open: ネットワーク パスが見つかりません。");

  {
    // Both failures fall on the first object, whose third try succeeds; the second object is read
    // at the first try. The counter needs no lock because one worker means that the reads happen
    // on the caller's thread.
    int failures_left = 2;
    VerifyEnv env{&tenv,
                  [&](const std::string& path) -> Result<Bytes> {
                    if (failures_left > 0) {
                      --failures_left;
                      return transient;
                    }
                    return ReadWholeFile(path);
                  },
                  /*workers=*/1};
    const Time start = clock.Now();
    const VerifyResult r =
        verifyGenerationEnv({}, reader(), kMachineA, generation, "fast", {}, env);
    EXPECT_EQ(r.Errors, std::vector<std::string>{});
    EXPECT_EQ(r.ObjectCount, 2);
    // Waits of 1 s and 2 s before the third try.
    EXPECT_EQ(clock.Now() - start, std::chrono::seconds(3));
  }
  {
    std::stop_source stop;
    VerifyEnv env{&tenv,
                  [&](const std::string&) -> Result<Bytes> {
                    stop.request_stop();
                    return transient;
                  },
                  /*workers=*/1};
    const VerifyResult r =
        verifyGenerationEnv(stop.get_token(), reader(), kMachineA, generation, "full", {}, env);
    EXPECT_EQ(r.ObjectCount, 0);
    // Two entries from one stop: the read of the first object ends during its wait and carries the
    // ID, then the check before the second object ends the walk with the bare text. The second
    // object is never tried.
    EXPECT_EQ(r.Errors, (std::vector<std::string>{a + ": context canceled", "context canceled"}));
  }
  {
    // A failure that is not transient is reported at once.
    int calls = 0;
    VerifyEnv env{&tenv,
                  [&](const std::string& path) -> Result<Bytes> {
                    ++calls;
                    return Error::FromErrno(EACCES, "open " + path);
                  },
                  /*workers=*/1};
    const VerifyResult r =
        verifyGenerationEnv({}, reader(), kMachineA, generation, "full", {}, env);
    // One read per object: a refused permission is not worth a wait, and the failure of the first
    // object does not keep the second from being checked.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(r.Errors,
              (std::vector<std::string>{a + ": open " + PathOf(a) + ": Permission denied",
                                        b + ": open " + PathOf(b) + ": Permission denied"}));
  }
}

// Objects checked on a pool give the counts, entries (in walk order) and reports
// of the walk on one thread, in every mode, also when a stop ends the walk.
TEST_F(VerifyTest, PoolGivesTheOneThreadResults) {
  std::vector<FileEntry> rows;
  for (int i = 0; i < 40; ++i) {
    const Bytes content = PatternBytes(0, 3000 + static_cast<std::size_t>(i), i);
    const std::string id = Publish(content);
    // Of the 40 objects, 8 are removed, 8 get a flipped byte, 8 are cut to 50 bytes and 16 stay
    // intact. Mixing them makes quick failures and full checks finish at different times on a
    // pool, which would show if results were taken in order of completion.
    switch (i % 5) {
      case 1:
        std::filesystem::remove(PathOf(id));
        break;
      case 2:
        FlipByte(PathOf(id), 20);
        break;
      case 3:
        std::filesystem::resize_file(PathOf(id), 50);
        break;
      default:
        break;
    }
    // Adding 100 keeps the names at three digits, f100 to f139, so sorting by path gives the same
    // order as insertion, and "g" comes last.
    rows.push_back(
        SingleObject("f" + std::to_string(100 + i), static_cast<std::int64_t>(content.size()), id));
  }
  rows.push_back(SingleObject("g", 5, "not-an-id"));
  const std::string generation = AddGeneration(rows);

  for (const std::string& mode : kModes) {
    // No report has -1 objects done, so that value lets the walk run to its end; 17 stops it
    // partway.
    for (std::int64_t stop_after : {std::int64_t{-1}, std::int64_t{17}}) {
      SCOPED_TRACE(mode + (stop_after < 0 ? "" : ", stopped"));
      std::vector<VerifyResult> results;
      std::vector<std::vector<Report>> reports;
      // The run on one thread comes first and is the reference at index 0; the pool's run at index
      // 1 is held against it.
      for (std::size_t workers : {1u, 6u}) {
        std::stop_source stop;
        std::vector<Report> seen;
        VerifyEnv env;
        env.workers = workers;
        results.push_back(verifyGenerationEnv(
            stop.get_token(), reader(), kMachineA, generation, mode,
            [&](std::int64_t d, std::int64_t t, std::int64_t bd, std::int64_t bt) {
              seen.emplace_back(d, t, bd, bt);
              if (d == stop_after) stop.request_stop();
            },
            env));
        reports.push_back(seen);
      }
      EXPECT_EQ(results[1].ObjectCount, results[0].ObjectCount);
      EXPECT_EQ(results[1].ByteCount, results[0].ByteCount);
      EXPECT_EQ(results[1].Errors, results[0].Errors);
      EXPECT_EQ(reports[1], reports[0]);
      // Guards against two runs that agree because little went wrong. The full walk gives 25
      // entries, the 24 damaged objects and the malformed ID; stopped after 17 objects it gives 10
      // and the cancellation.
      EXPECT_GT(results[0].Errors.size(), 8u);
    }
  }
}

TEST(VerifyBytesTest, SumsStopAtTheLargestValue) {
  struct Case {
    std::int64_t a, b, want;
  };
  // The pairs lie on both sides of the limit: kMax - 1 plus 1 just reaches it, plus 2 would pass
  // it. Signed overflow is undefined in C++, so the cap cannot be found by adding first and
  // looking at the result.
  for (const Case& c : std::vector<Case>{{0, 0, 0},
                                         {1, 2, 3},
                                         {kMax - 1, 1, kMax},
                                         {kMax - 1, 2, kMax},
                                         {kMax, kMax, kMax},
                                         {0, kMax, kMax}}) {
    SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
    EXPECT_EQ(addVerifyBytes(c.a, c.b), c.want);
  }

  // Totals and bytes done saturate too; IDs that are not hex fail without a read.
  ObjectSet set;
  set.order = {"big", "bigger"};
  // Every ID in `order` has its size here, as collectObjects would leave it. The total of kMax - 5
  // and 10 exceeds the range and is reported as kMax from the first report on.
  set.sizes = {{"big", kMax - 5}, {"bigger", 10}};
  std::vector<Report> reports;
  VerifyResult result;
  // The store's folder does not exist, so an attempt to read would give an open failure and not
  // the expected text. Failed objects still add to the bytes done, which go from 0 to kMax - 5 and
  // then stop at kMax.
  verifyObjectsStoreContext(
      {}, objectstore::Store{"/nonexistent", Bytes(32, 1)}, set, "full",
      [&](std::int64_t d, std::int64_t t, std::int64_t bd, std::int64_t bt) {
        reports.emplace_back(d, t, bd, bt);
      },
      result, VerifyEnv{});
  EXPECT_EQ(result.Errors, std::vector<std::string>(2, "invalid object id"));
  EXPECT_EQ(reports,
            (std::vector<Report>{{0, 2, 0, kMax}, {1, 2, kMax - 5, kMax}, {2, 2, kMax, kMax}}));
}

TEST(VerifyModeTest, OnlyTheThreeLowerCaseModes) {
  for (const auto& [mode, want] : std::vector<std::pair<std::string, bool>>{{"quick", true},
                                                                            {"fast", true},
                                                                            {"full", true},
                                                                            {"Full", false},
                                                                            {"", false},
                                                                            {"full ", false},
                                                                            {"verify", false}}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(validMode(mode), want);
  }
}

}  // namespace
}  // namespace kv::retention
