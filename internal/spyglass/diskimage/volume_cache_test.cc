/*
 * Runs the volume cache and verified volumes against a real repository written for each test, with
 * one NTFS and one FAT16 image. SetUp stores both images, writes a manifest and fills the
 * encrypted or plain catalog rows that readers look up by generation and image path. The tests
 * then go through Entries, browseVolume or OpenVerified and compare listings, counters, errors and
 * file bytes. Counters serve as evidence of caching: they start again when a volume is reopened
 * and stand still when data comes from a cache.
 */
#include "internal/spyglass/diskimage/volume_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <iterator>

#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/generation_testing.h"
#include "internal/repository/image_path.h"
#include "internal/repository/image_writer_testing.h"
#include "internal/repository/partition_image_writer.h"
#include "internal/repository/tree.h"
#include "internal/spyglass/diskimage/fixtures_testing.h"
#include "internal/spyglass/diskimage/title.h"

namespace kv::spyglass::diskimage {
namespace {

namespace rt = repository::testing;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the file with a single ReadAt at offset 0 and expects the full size from it. Uses EXPECT
// and an early return because ASSERT needs a function that returns void.
std::string Content(Volume& vol, const std::string& path) {
  auto f = vol.Open(path);
  EXPECT_TRUE(f) << path << ": " << f.error().message();
  if (!f) return {};
  std::string out(static_cast<std::size_t>(f->size), '\0');
  ReadAtResult r =
      f->stream->ReadAt(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()), 0);
  EXPECT_EQ(r.count, out.size());
  return out;
}

// A repository with one generation whose catalog holds the NTFS fixture as
// d0/p1 and the FAT16 fixture as d0/p2.
class VolumeCacheTest : public ::testing::Test {
 protected:
  // ts_ is built from repo_'s root, so repo_ must stay declared before it.
  VolumeCacheTest() : ts_(repo_.root()) {}

  // Images are stored first, because the catalog rows come from writing them. The manifest then
  // creates the generation's folder, and the catalog is created inside it. An ASSERT that fails
  // here keeps the test body from running.
  void SetUp() override {
    auto ntfs = testing::Fixtures::Get().Ntfs();
    ASSERT_TRUE(ntfs) << ntfs.error().message();
    auto fat = testing::Fixtures::Get().Fat(16);
    ASSERT_TRUE(fat) << fat.error().message();
    // A braced list is evaluated from left to right, so rows_[0] is the NTFS image and rows_[1]
    // the FAT one.
    rows_ = {Write(*ntfs, 1), Write(*fat, 2)};
    const std::vector<repository::FileEntry>& rows = rows_;
    repository::Manifest m = repo_.ManifestOf(rt::kMachineA, 0);
    repository::DiskLayoutRecord disk;
    repository::PartitionLayoutRecord part;
    part.PartitionNumber = 1;
    part.ImagePath = "@partition/d0/p1";
    part.Filesystem = "NTFS";
    part.DriveLetter = "C:\\";
    part.Label = "Windows";
    // Only partition 1 gets a layout record. Partition 2 is therefore described from its path and
    // its row alone, which ImageListWithTitles relies on.
    disk.Partitions = {part};
    m.DiskLayout = repository::DiskLayoutMetadata{1, {disk}};
    const std::string folder = repo_.AddGeneration(m, rt::MachineKey());
    auto db = repository::CreateCatalog(repository::CatalogPath(folder), rt::MachineKey());
    ASSERT_TRUE(db) << db.error().message();
    {
      // The inner scope ends the inserter's life before the catalog is closed below.
      auto ins = repository::NewFileInserter(db->get());
      ASSERT_TRUE(ins);
      for (const auto& e : rows) ASSERT_TRUE(ins->Insert(e));
      ASSERT_TRUE(ins->Commit());
    }
    db->Close();
    gen_ = m.GenerationID;
  }

  // Stores an image file through ts_.store and returns the catalog row that describes it. A
  // failure is reported and gives an empty row, since ASSERT cannot be used in a function that
  // returns a value.
  repository::FileEntry Write(const std::string& image, int partition) {
    auto file = NativeFileReaderAt::Open(image);
    EXPECT_TRUE(file);
    repository::PartitionImageOptions options;
    options.Size = std::filesystem::file_size(image);
    options.clock = &ts_.clock;
    auto row = repository::writePartitionImage(ts_.store, *file,
                                               repository::ImagePath(0, partition), options);
    EXPECT_TRUE(row) << row.error().message();
    return row ? *row : repository::FileEntry{};
  }

  // The keys must match the writing side: ts_.store.Key belongs to the store that Write used, and
  // the machine key is the one SetUp created the catalog with.
  repository::Reader reader() const {
    return repository::Reader{repo_.root(), ts_.store.Key, rt::MachineKey()};
  }

  ImageEntriesReply Entries(const std::string& image, const std::string& path) {
    return cache_.imageEntries(reader(), rt::kMachineA, gen_, image, path,
                               std::chrono::steady_clock::now());
  }

  rt::TestRepository repo_;
  rt::TestStore ts_;
  std::string gen_;
  std::vector<repository::FileEntry> rows_;  // the NTFS image, then the FAT one
  // Declared last and so destroyed first: the cached volume is closed while the repository and the
  // store still exist.
  VolumeCache cache_;
};

// Files read together from a partition image (plain streams from their clusters,
// the others through the library) hold what opening and reading each gives, and
// each failing path has its own error, for both file systems; also when a restore
// listing of the whole tree came first (whose places of the files are used then),
// and when the volume gave its decoded chunks back after that listing.
TEST_F(VolumeCacheTest, ReadFilesMatchesReadingEachFile) {
  // "rand.bin" stands twice, so a repeated path must get its full content both times.
  // "missing.txt" and the folder "Docs" cover failures in the middle of a batch, which must not
  // shift the results of the paths after them.
  const std::vector<std::string> paths = {
      "rand.bin",           "hello.txt", "comp/comp.txt",   "sparse.bin", "missing.txt",
      "LONG FILE NAME.TXT", "Docs",      "big/entry_7.txt", "rand.bin",   "Docs/readme.md"};
  // Mode 0 reads without a listing, mode 1 lists the whole tree first, and mode 2 also drops the
  // caches after that listing. Each combination of mode and image opens its own volume, so nothing
  // cached carries over.
  for (const int mode : {0, 1, 2})
    for (const repository::FileEntry& row : rows_) {
      const bool listed = mode > 0;
      SCOPED_TRACE(row.Path + (listed ? " listed first" : "") + (mode == 2 ? ", dropped" : ""));
      auto vol = OpenVerified(repo_.root(), ts_.store.Key, row);
      ASSERT_TRUE(vol) << vol.error().message();
      // A std::function, because a lambda held in an auto variable cannot call itself by name. A
      // failed ASSERT inside leaves only the current call of the lambda, not the test.
      std::function<void(const std::string&)> list_below = [&](const std::string& folder) {
        auto entries = (*vol)->ListAll(folder);
        ASSERT_TRUE(entries) << entries.error().message();
        for (const Entry& e : *entries) {
          if (e.is_dir) list_below(e.path);
        }
      };
      if (listed) list_below("");
      if (mode == 2) (*vol)->DropCaches();
      const FileBatch batch = (*vol)->ReadFiles(paths);
      ASSERT_EQ(batch.files.size(), paths.size());
      for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        // The expected outcome comes from opening the same path on the same volume, so the test
        // needs no table of which files each image holds. A path that cannot be opened must show
        // the same error text in the batch.
        auto opened = (*vol)->Open(paths[i]);
        if (!opened) {
          ASSERT_FALSE(batch.files[i]);
          EXPECT_EQ(batch.files[i].error().message(), opened.error().message());
          continue;
        }
        ASSERT_TRUE(batch.files[i]) << batch.files[i].error().message();
        Bytes want(static_cast<std::size_t>(opened->size));
        auto read = ReadWholeStream(*opened->stream, opened->size, want);
        ASSERT_TRUE(read);
        // ReadWholeStream may stop before the opened size; the batch view is cut to the count read
        // in the same way.
        want.resize(*read);
        EXPECT_TRUE(
            std::equal(batch.files[i]->begin(), batch.files[i]->end(), want.begin(), want.end()));
      }
      EXPECT_TRUE((*vol)->Close());
    }
}

// What a volume decoded is decoded again after DropCaches, and reads the same.
TEST_F(VolumeCacheTest, DropCachesGivesTheDecodedChunksBack) {
  auto vol = OpenVerified(repo_.root(), ts_.store.Key, rows_[0]);
  ASSERT_TRUE(vol) << vol.error().message();
  const std::string first = Content(**vol, "rand.bin");
  // The loaded-objects counter is the probe. The second read must leave it unchanged, which needs
  // the chunks of the file to fit the volume's cache limit, and the read after DropCaches must
  // raise it.
  const std::uint64_t loaded = (*vol)->Metrics().reader.ObjectsLoaded;
  EXPECT_EQ(Content(**vol, "rand.bin"), first);
  EXPECT_EQ((*vol)->Metrics().reader.ObjectsLoaded, loaded);  // from the cache
  (*vol)->DropCaches();
  EXPECT_EQ(Content(**vol, "rand.bin"), first);
  EXPECT_GT((*vol)->Metrics().reader.ObjectsLoaded, loaded);
  EXPECT_TRUE((*vol)->Close());
}

// Follows one cache through a series of requests, so the order matters: each expected counter
// depends on the requests before it. NTFS is listed twice, then its empty folder, then FAT takes
// its place, then NTFS is opened again.
TEST_F(VolumeCacheTest, ListsThroughTheLazyReaderAndKeepsTheVolume) {
  ImageEntriesReply r = Entries("@partition/d0/p1", "");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body["filesystem"], "ntfs");
  std::vector<std::string> keys;
  for (auto it = r.body.begin(); it != r.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"filesystem", "entries", "elapsed_ms", "metrics"}));
  std::vector<std::string> metric_keys;
  for (auto it = r.body["metrics"].begin(); it != r.body["metrics"].end(); ++it) {
    metric_keys.push_back(it.key());
  }
  EXPECT_EQ(metric_keys,
            (std::vector<std::string>{
                "list_calls", "list_cache_hits", "path_cache_hits", "path_cache_misses",
                "read_calls", "chunk_cache_hits", "chunk_cache_misses", "objects_loaded",
                "requested_bytes", "object_bytes", "object_read_nanos", "decode_nanos",
                "metadata_queries", "metadata_rows", "metadata_query_nanos"}));
  EXPECT_EQ(r.body["metrics"]["list_calls"], 1);
  EXPECT_GT(r.body["metrics"]["metadata_queries"].get<std::uint64_t>(), 0u);
  EXPECT_GT(r.body["metrics"]["objects_loaded"].get<std::uint64_t>(), 0u);
  // Folders sort before files, which puts "big" first, and a folder has size 0. The time is copied
  // from the reply, so this comparison pins the other values only.
  EXPECT_EQ(r.body["entries"][0],
            (OrderedJson{{"name", "big"},
                         {"path", "big"},
                         {"size", 0},
                         {"is_dir", true},
                         {"modified_at", r.body["entries"][0]["modified_at"]}}));

  // "/" and "" both name the root, so this second listing on the same volume is answered from the
  // list cache: two calls, one hit.
  r = Entries("@partition/d0/p1", "/");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body["metrics"]["list_calls"], 2);
  EXPECT_EQ(r.body["metrics"]["list_cache_hits"], 1);

  r = Entries("@partition/d0/p1", "empty");
  ASSERT_EQ(r.status, 200) << r.error;
  // An NTFS folder without visible entries has no list at all and is written as null; the FAT
  // image below gives an empty array instead.
  EXPECT_TRUE(r.body["entries"].is_null());

  // Asking for the other image closes the NTFS volume, since the cache holds one.
  r = Entries("@partition/d0/p2", "empty");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body["filesystem"], "fat16");
  EXPECT_EQ(JsonCompact(r.body["entries"]), "[]");
  // A FAT volume leaves the partition reader's counters at zero although its bytes come through
  // such a reader.
  EXPECT_EQ(r.body["metrics"]["read_calls"], 0);

  r = Entries("@partition/d0/p1", "");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body["metrics"]["list_calls"], 1);  // a fresh volume

  // Without this close the next listing would reuse the volume and report 2 calls.
  cache_.closeCachedVolume();
  r = Entries("@partition/d0/p1", "");
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body["metrics"]["list_calls"], 1);
}

// The first image takes file system, drive letter and label from the layout record. SetUp gives
// that record no size, so the row's size is used: 117440512 / 1048576 = 112.0 MB. The second image
// has no record, so its title has only numbers and size (33554432 / 1048576 = 32.0 MB), and the
// empty fields are missing from its JSON.
TEST_F(VolumeCacheTest, ImageListWithTitles) {
  auto images = imageList(reader(), rt::kMachineA, gen_);
  ASSERT_TRUE(images) << images.error().message();
  EXPECT_EQ(
      JsonCompact(ImagesJson(*images)),
      R"({"images":[{"path":"@partition/d0/p1","title":"ディスク0  パーティション1  NTFS  C:  112.0 MB  [Windows]",)"
      R"("disk":0,"partition":1,"filesystem":"NTFS","drive_letter":"C:","size":117440512,)"
      R"("volume_label":"Windows"},{"path":"@partition/d0/p2","title":"ディスク0  パーティション2  32.0 MB",)"
      R"("disk":0,"partition":2,"size":33554432}]})");
  EXPECT_FALSE(imageList(reader(), rt::kMachineA, "no-such-generation"));
}

// Requests that switch images and invalidations run at once: each listing
// keeps its volume open until it is done.
TEST_F(VolumeCacheTest, ConcurrentListingsAndInvalidation) {
  std::atomic<int> failures{0};
  // Each thread makes 15 rounds over two images, 60 listings in total. The result is counted in an
  // atomic and checked after both joins, which keeps gtest assertions out of the threads.
  auto lister = [&](const std::string& first, const std::string& second) {
    for (int i = 0; i < 15; ++i) {
      for (const std::string& image : {first, second}) {
        const ImageEntriesReply r = Entries(image, "Docs/Sub");
        if (r.status != 200 || r.body["entries"].size() != 1) ++failures;
      }
    }
  };
  // The threads start with opposite images, so they tend to replace each other's volume while the
  // loop below closes whatever is cached.
  std::thread a(lister, "@partition/d0/p1", "@partition/d0/p2");
  std::thread b(lister, "@partition/d0/p2", "@partition/d0/p1");
  for (int i = 0; i < 30; ++i) cache_.closeCachedVolume();
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
}

// Separates the two failure classes: an image that cannot be opened gives 415, a path that cannot
// be listed inside an opened image gives 404. An empty expected error means that the text is not
// pinned, but the reply must still carry one.
TEST_F(VolumeCacheTest, Failures) {
  struct Case {
    std::string image, path;
    int status;
    std::string error;
  } cases[] = {
      {"@partition/d9/p9", "", 415, ""},
      {"@partition/d0/p1", "nope", 404, "nope: file does not exist"},
      {"@partition/d0/p1", "..", 404, "invalid filesystem path"},
      {"@partition/d0/p1", "hello.txt", 404, "path is not a directory"},
      {"@partition/d0/p2", "../x", 404, "invalid filesystem path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image + " " + c.path);
    const ImageEntriesReply r = Entries(c.image, c.path);
    EXPECT_EQ(r.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_FALSE(r.error.empty());
  }
}

TEST_F(VolumeCacheTest, BrowseAndVerifiedVolumesReadTheSameBytes) {
  const std::string want = ReadAll(testing::Fixtures::Get().src("rand.bin"));
  {
    // The pointer from browseVolume is valid only while this lock is held, so the read stays
    // inside the scope.
    auto lock = cache_.Lock();
    auto vol = cache_.browseVolume(lock, reader(), rt::kMachineA, gen_, "@partition/d0/p1");
    ASSERT_TRUE(vol) << vol.error().message();
    // Comparing with == inside EXPECT_TRUE keeps the binary content out of the failure message.
    EXPECT_TRUE(Content(**vol, "rand.bin") == want);
  }
  for (const int p : {1, 2}) {
    SCOPED_TRACE(p);
    // Takes the row from the catalog instead of rows_, so the lookup by image path is covered as
    // well.
    auto row = reader().File(rt::kMachineA, gen_, repository::ImagePath(0, p));
    ASSERT_TRUE(row) << row.error().message();
    auto vol = OpenVerified(repo_.root(), ts_.store.Key, *row);
    ASSERT_TRUE(vol) << vol.error().message();
    EXPECT_TRUE(Content(**vol, "rand.bin") == want);
    EXPECT_TRUE((*vol)->Close());
  }
}

}  // namespace
}  // namespace kv::spyglass::diskimage
