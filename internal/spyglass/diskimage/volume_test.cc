/*
 * Checks end to end how NTFS and FAT disk images are read: folder listings, file contents and
 * errors. Tests take image paths from Fixtures::Get(), open them through OpenImage and compare
 * what the Volume returns with source files or with values written out here. The fixture classes
 * open a new Volume for each test, so counters start at zero and a test may close its volume
 * without touching the next. Names, Find and Content turn results into plain values that are easy
 * to compare.
 */
#include "internal/spyglass/diskimage/volume.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <atomic>
#include <iterator>
#include <set>
#include <thread>

#include "internal/base/reader_at.h"
#include "internal/spyglass/diskimage/fixtures_testing.h"

namespace kv::spyglass::diskimage {
namespace {

using testing::Fixtures;

// Binary mode keeps line ends as they are stored. A file that cannot be opened gives an empty
// string and no failure here, so a lost source shows up only in the caller's comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns null on failure, after recording it. The checks are EXPECT because gtest's ASSERT macros
// need a function that returns void, so callers test the pointer themselves.
std::unique_ptr<Volume> OpenImage(const std::string& image) {
  auto file = NativeFileReaderAt::Open(image);
  EXPECT_TRUE(file) << file.error().message();
  if (!file) return nullptr;
  struct stat st {};
  ::stat(image.c_str(), &st);
  // The reader moves into shared ownership, so it is not tied to this function's local variable.
  // The image size is taken from stat and passed along separately.
  auto vol = OpenReader(ImageSource::Of(std::make_shared<NativeFileReaderAt>(std::move(*file))),
                        st.st_size, "p1");
  EXPECT_TRUE(vol) << vol.error().message();
  return vol ? std::move(*vol) : nullptr;
}

// The content of the file at `path` inside `vol`, read through the sequential
// stream in pieces of `piece` bytes.
std::string Content(Volume& vol, const std::string& path, std::size_t piece = 65536) {
  auto f = vol.Open(path);
  EXPECT_TRUE(f) << path << ": " << f.error().message();
  // An empty string is also the content of an empty file, but the EXPECT above has already failed
  // the test.
  if (!f) return {};
  std::string out;
  std::vector<std::uint8_t> buf(piece);
  while (true) {
    auto n = f->stream->Read(buf);
    EXPECT_TRUE(n) << n.error().message();
    // A successful read of 0 bytes marks the end. An error leaves the loop too, so a broken stream
    // cannot spin here.
    if (!n || *n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  // Compares the bytes delivered with the size announced at open, which catches a stream that
  // stops early or runs on, even when the caller checks little else.
  EXPECT_EQ(static_cast<std::int64_t>(out.size()), f->size) << path;
  EXPECT_TRUE(f->stream->Close());
  return out;
}

// The "/" after folder names lets one vector comparison check order, names and kind together. A
// Listing without a value gives the same empty vector as one without entries, so tests that care
// about the difference look at has_value().
std::vector<std::string> Names(const Listing& l) {
  std::vector<std::string> names;
  if (l) {
    for (const Entry& e : *l) names.push_back(e.name + (e.is_dir ? "/" : ""));
  }
  return names;
}

// Compares names with exact case. The pointer leads into the listing, which must stay alive while
// the entry is used; a missing name or an absent listing gives null.
const Entry* Find(const Listing& l, const std::string& name) {
  if (!l) return nullptr;
  for (const Entry& e : *l) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

// A fatal failure in SetUp keeps gtest from running the test body, so the tests use vol_ without a
// null check.
class NtfsVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto image = Fixtures::Get().Ntfs();
    ASSERT_TRUE(image) << image.error().message();
    vol_ = OpenImage(*image);
    ASSERT_NE(vol_, nullptr);
  }
  std::unique_ptr<Volume> vol_;
};

TEST_F(NtfsVolumeTest, RestoreListingKeepsHiddenFilesButNotMetadataFiles) {
  // The expected order is folders first, then files, each group sorted without regard to case:
  // "comp/" stands before "Docs/", and "hidden.txt" before "Long File Name.txt". List on the same
  // root leaves out hidden.txt and system.txt.
  auto all = vol_->ListAll("");
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> names;
  for (const Entry& e : *all) names.push_back(e.name + (e.is_dir ? "/" : ""));
  // Hidden and system files come along; the file system's own "$" files do not.
  EXPECT_EQ(names, (std::vector<std::string>{"big/", "comp/", "Docs/", "empty/", "tree/", "ads.txt",
                                             "hello.txt", "hidden.txt", "Long File Name.txt",
                                             "rand.bin", "sparse.bin", "system.txt"}));
}

TEST_F(NtfsVolumeTest, RootListsVisibleEntriesFoldersFirst) {
  EXPECT_EQ(vol_->Type(), "ntfs");
  // Five spellings of the root, with either separator and with blanks around the slash, must give
  // the same listing.
  for (const std::string root : {"", "/", ".", "\\", " / "}) {
    SCOPED_TRACE("path '" + root + "'");
    // Two layers have to be unwrapped: *l is the Listing inside the result, and since a Listing
    // may itself be absent, **l is its entries.
    auto l = vol_->List(root);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(Names(*l), (std::vector<std::string>{"big/", "comp/", "Docs/", "empty/", "tree/",
                                                   "ads.txt", "hello.txt", "Long File Name.txt",
                                                   "rand.bin", "sparse.bin"}));
    // Paths in the root carry no leading slash, so they equal the bare names.
    for (const Entry& e : **l) EXPECT_EQ(e.path, e.name);
  }
  auto l = vol_->List("");
  ASSERT_TRUE(l);
  const Entry* hello = Find(*l, "hello.txt");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->size, 12);
  // NTFS counts time in steps of 100 ns, so all seven digits after the point must survive;
  // rounding to microseconds would fail here.
  EXPECT_EQ(FormatRFC3339Nano(hello->modified_at), "2021-03-04T05:06:07.1234567Z");
  EXPECT_EQ(Find(*l, "ads.txt")->size, 4);  // the alternate stream does not count
  // The logical size counts the holes as well: 8,388,608 + 3 = 8,388,611 bytes.
  EXPECT_EQ(Find(*l, "sparse.bin")->size, (8 << 20) + 3);
  EXPECT_EQ(Find(*l, "Docs")->size, 0);
}

TEST_F(NtfsVolumeTest, NestedFoldersAndPaths) {
  // Separators may be mixed, and ".." may step back inside the volume: Docs/Sub, back to Docs,
  // then Sub again is Docs/Sub.
  auto l = vol_->List("Docs\\Sub/../Sub");
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_EQ(l->value().size(), 1u);
  EXPECT_EQ((*l)->front().path, "Docs/Sub/Deep.TXT");
  auto docs = vol_->List("/docs/");
  ASSERT_TRUE(docs);
  EXPECT_EQ(Names(*docs), (std::vector<std::string>{"Sub/", "readme.md"}));
  // The folder part of an entry's path keeps the caller's spelling, "docs", while the last part is
  // the name from the volume, "Sub".
  EXPECT_EQ((*docs)->front().path, "docs/Sub");
}

TEST_F(NtfsVolumeTest, EmptyFolderIsNull) {
  auto l = vol_->List("empty");
  ASSERT_TRUE(l) << l.error().message();
  // On NTFS an empty folder is a success whose Listing has no value, and it is written as null.
  // The FAT tests expect a present but empty listing, "[]".
  EXPECT_FALSE(l->has_value());
  EXPECT_EQ(JsonCompact(ToJson(*l)), "null");
  // Asks again in other letter case, where a cache may answer, so absence must survive that path
  // too.
  auto again = vol_->List("EMPTY");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

TEST_F(NtfsVolumeTest, ContentsMatchByteForByte) {
  const Fixtures& f = Fixtures::Get();
  EXPECT_EQ(Content(*vol_, "hello.txt"), ReadAll(f.src("hello.txt")));
  // Pieces of 4113 bytes make reads start and end away from sector boundaries.
  EXPECT_EQ(Content(*vol_, "rand.bin", 4096 + 17), ReadAll(f.src("rand.bin")));
  EXPECT_EQ(Content(*vol_, "comp/comp.txt", 10000), ReadAll(f.src("comp.txt")));
  EXPECT_EQ(Content(*vol_, "LONG FILE NAME.TXT"), ReadAll(f.src("Long File Name.txt")));
  const std::string sparse = Content(*vol_, "sparse.bin", 1 << 20);
  // The expected content is built in memory: "start" at offset 0, zeros through the hole, and
  // "end" at offset 8,388,608.
  std::string want(static_cast<std::size_t>(8 << 20) + 3, '\0');
  want.replace(0, 5, "start");
  want.replace(8 << 20, 3, "end");
  // A plain truth check, because EXPECT_EQ would try to print two strings of 8 MiB on a mismatch.
  EXPECT_TRUE(sparse == want);
}

TEST_F(NtfsVolumeTest, RandomAccessReads) {
  const std::string want = ReadAll(Fixtures::Get().src("rand.bin"));
  auto f = vol_->Open("rand.bin");
  ASSERT_TRUE(f);
  std::vector<std::uint8_t> buf(1000);
  ReadAtResult r = f->stream->ReadAt(buf, 300000);
  EXPECT_EQ(r.count, 1000u);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), want.substr(300000, 1000));
  // The file is 307,200 bytes long, so a read of 1000 at 306,700 crosses the end: it delivers
  // 307,200 - 306,700 = 500 bytes and reports the end in the same result.
  r = f->stream->ReadAt(buf, 306700);
  EXPECT_EQ(r.count, 500u);
  EXPECT_TRUE(r.eof());
  // Starting exactly at the end is not a fault of its own: no bytes, and the end is reported.
  r = f->stream->ReadAt(buf, 307200);
  EXPECT_EQ(r.count, 0u);
  EXPECT_TRUE(r.eof());
}

TEST_F(NtfsVolumeTest, BigFolderListsEveryEntryOnce) {
  auto l = vol_->List("big");
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_TRUE(l->has_value());
  ASSERT_EQ((*l)->size(), static_cast<std::size_t>(testing::kBigFolderEntries));
  // The size check above would still pass if one entry came twice and another were lost; the set
  // shows that the names are distinct.
  std::set<std::string> names;
  for (const Entry& e : **l) names.insert(e.name);
  EXPECT_EQ(names.size(), static_cast<std::size_t>(testing::kBigFolderEntries));
  EXPECT_TRUE(names.count("entry_0.txt") && names.count("entry_29999.txt"));
  // Names sort as text, not as numbers, and "." sorts before "0": entry_0, entry_1, entry_10,
  // entry_100, entry_1000, entry_10000, which puts entry_10000 at index 5.
  EXPECT_EQ((*l)->front().name, "entry_0.txt");
  EXPECT_EQ((*l)->at(1).name, "entry_1.txt");
  EXPECT_EQ((*l)->at(2).name, "entry_10.txt");
  EXPECT_EQ((*l)->at(5).path, "big/entry_10000.txt");
}

TEST_F(NtfsVolumeTest, ListingsAreCachedIgnoringCase) {
  ASSERT_TRUE(vol_->List("Docs"));
  // A copy taken after the first listing, so that the differences below belong to the second call
  // alone. A call answered from the cache still counts in list_calls.
  const Metrics before = vol_->Metrics();
  auto again = vol_->List("DOCS");
  ASSERT_TRUE(again);
  const Metrics after = vol_->Metrics();
  EXPECT_EQ(after.list_calls, before.list_calls + 1);
  EXPECT_EQ(after.list_cache_hits, before.list_cache_hits + 1);
  EXPECT_EQ((*again)->front().path, "Docs/Sub");  // as first spelled
}

TEST_F(NtfsVolumeTest, KeepsTheLast512Listings) {
  // Returns the running total of cache hits, so a number that has not grown since the previous
  // call means a miss.
  auto list = [&](int n) {
    auto l = vol_->List("tree/d" + std::to_string(n));
    EXPECT_TRUE(l) << l.error().message();
    return vol_->Metrics().list_cache_hits;
  };
  for (int i = 0; i < 512; ++i) ASSERT_EQ(list(i), 0u);
  EXPECT_EQ(list(0), 1u);    // 512 stored: the first is still there
  // The oldest stored listing goes, not the least recently used: d0 was read just before, yet it
  // is the one dropped. Listing d0 again misses, stores it anew and pushes out d1, while d2 is
  // still there.
  EXPECT_EQ(list(512), 1u);  // the 513th pushes out the oldest stored
  EXPECT_EQ(list(0), 1u);    // read again
  EXPECT_EQ(list(512), 2u);
  EXPECT_EQ(list(2), 3u);
  EXPECT_EQ(list(1), 3u);  // pushed out by the second listing of d0
  const Metrics m = vol_->Metrics();
  // 512 calls in the loop and six after it, hits and misses alike.
  EXPECT_EQ(m.list_calls, 518u);
  EXPECT_GT(m.path_cache_hits, 0u);
}

TEST_F(NtfsVolumeTest, Errors) {
  // ".." is refused once it climbs above the root: in "Docs/../../x" the first returns to the root
  // and the second leaves it, and that is the error rather than the absence of x. A missing parent
  // gives not found, while a file used as a folder gives not a directory.
  struct Case {
    std::string path;
    bool open;
    const Sentinel* want;
  } cases[] = {
      {"..", false, &ErrInvalidFilesystemPath},
      {"../x", true, &ErrInvalidFilesystemPath},
      {"Docs/../../x", false, &ErrInvalidFilesystemPath},
      {"hello.txt", false, &ErrNotDirectory},
      {"Docs", true, &ErrIsDirectory},
      {"", true, &ErrIsDirectory},
      {"nope", false, &ErrNotFound},
      {"nope/x.txt", true, &ErrNotFound},
      {"hello.txt/x", true, &ErrNotDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (c.open ? " (open)" : " (list)"));
    const Error err = c.open ? vol_->Open(c.path).error() : vol_->List(c.path).error();
    EXPECT_TRUE(err.Is(*c.want)) << err.message();
  }
  EXPECT_EQ(vol_->List("..").error().message(), "invalid filesystem path");
  EXPECT_EQ(vol_->List("hello.txt").error().message(), "path is not a directory");
  EXPECT_EQ(vol_->Open("Docs").error().message(), "path is a directory");
  const Error missing = vol_->Open("Docs/missing.txt").error();
  // The message starts with the path asked for, but the error must still be recognised by its
  // kind.
  EXPECT_EQ(missing.message(), "Docs/missing.txt: file does not exist");
  EXPECT_TRUE(IsNotFound(missing));
}

// Streams are read without the volume's lock, while other requests list.
TEST_F(NtfsVolumeTest, StreamsReadWhileTheVolumeLists) {
  const std::string want = ReadAll(Fixtures::Get().src("rand.bin"));
  auto f = vol_->Open("rand.bin");
  ASSERT_TRUE(f);
  std::atomic<int> bad{0};
  // The thread only counts mismatches in an atomic; the verdict is left to the main thread after
  // the join. Each of the 20 rounds reads the whole file in one call.
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(want.size());
    for (int i = 0; i < 20; ++i) {
      ReadAtResult r = f->stream->ReadAt(buf, 0);
      if (r.count != want.size() || std::string(buf.begin(), buf.end()) != want) ++bad;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // A different folder each round, so the listing cannot come from the cache and the volume has
    // real work to do beside the reader.
    auto l = vol_->List("tree/d" + std::to_string(i));
    EXPECT_TRUE(l);
    EXPECT_EQ(Content(*vol_, "comp/comp.txt").size(),
              std::filesystem::file_size(Fixtures::Get().src("comp.txt")));
  }
  // The thread uses f, want and bad by reference, so it must end before they go out of scope and
  // before bad is judged.
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// An open stream keeps reading after its volume is closed, while new requests to the volume fail.
TEST_F(NtfsVolumeTest, StreamOutlivesClose) {
  auto f = vol_->Open("hello.txt");
  ASSERT_TRUE(f);
  ASSERT_TRUE(vol_->Close());
  std::vector<std::uint8_t> buf(12);
  EXPECT_EQ(f->stream->ReadAt(buf, 0).count, 12u);
  EXPECT_FALSE(vol_->List(""));
}

// The parameter is the cluster size in bytes of the image.
class NtfsClusterSizeTest : public ::testing::TestWithParam<int> {};

// Index records are addressed in clusters when they are at least a cluster
// long, else in 512-byte units.
TEST_P(NtfsClusterSizeTest, ListsAndReads) {
  auto image = Fixtures::Get().NtfsClusters(GetParam());
  ASSERT_TRUE(image) << image.error().message();
  auto vol = OpenImage(*image);
  ASSERT_NE(vol, nullptr);
  auto l = vol->List("many");
  ASSERT_TRUE(l) << l.error().message();
  ASSERT_TRUE(l->has_value());
  ASSERT_EQ((*l)->size(), 300u);
  std::set<std::string> names;
  for (const Entry& e : **l) {
    names.insert(e.name);
    // Cuts the number out of the name: "file number " is 12 characters and ".txt" is 4, so "file
    // number 299.txt", 19 long, leaves 3 characters, "299". The file holds just that number, so
    // its size is the count of digits.
    const std::string number = e.name.substr(12, e.name.size() - 16);
    EXPECT_EQ(e.size, static_cast<std::int64_t>(number.size())) << e.name;
  }
  EXPECT_EQ(names.size(), 300u);
  EXPECT_EQ(Content(*vol, "many/file number 299.txt"), "299");
  EXPECT_EQ(Content(*vol, "rand.bin", 3000), ReadAll(Fixtures::Get().src("rand.bin")));
}

// gtest allows only letters, digits and underscores in these names, hence "Cluster512" rather than
// a freer text.
INSTANTIATE_TEST_SUITE_P(Clusters, NtfsClusterSizeTest, ::testing::Values(512, 65536),
                         [](const auto& info) { return "Cluster" + std::to_string(info.param); });

// The parameter is the FAT width, 12, 16 or 32, which also ends the type name, as in "fat12".
class FatVolumeTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    auto image = Fixtures::Get().Fat(GetParam());
    ASSERT_TRUE(image) << image.error().message();
    vol_ = OpenImage(*image);
    ASSERT_NE(vol_, nullptr);
  }
  std::unique_ptr<Volume> vol_;
};

TEST_P(FatVolumeTest, ListsWhatTheToolsPutThere) {
  EXPECT_EQ(vol_->Type(), "fat" + std::to_string(GetParam()));
  for (const std::string root : {"", "/", ".", "\\"}) {
    SCOPED_TRACE("path '" + root + "'");
    auto l = vol_->List(root);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(Names(*l), (std::vector<std::string>{"Docs/", "empty/", "many/", "b.bin", "frag.bin",
                                                   "HELLO.TXT", "Long File Name.txt", "rand.bin",
                                                   "日本語のファイル.txt"}));
  }
  auto l = vol_->List("");
  ASSERT_TRUE(l);
  struct stat st {};
  // The expected time comes from the source file, so a failed stat must stop the test instead of
  // leaving a zero time to compare with.
  ASSERT_EQ(::stat(Fixtures::Get().src("hello.txt").c_str(), &st), 0);
  const Entry* hello = Find(*l, "HELLO.TXT");
  ASSERT_NE(hello, nullptr);
  EXPECT_EQ(hello->size, 12);
  EXPECT_EQ(hello->modified_at, Time::FromUnix(st.st_mtime));
  EXPECT_EQ(Find(*l, "rand.bin")->size, 307200);
  EXPECT_EQ(Find(*l, "many")->size, 0);

  auto empty = vol_->List("empty");
  ASSERT_TRUE(empty) << empty.error().message();
  // Unlike on NTFS, the listing of an empty folder has a value here, with no entries in it.
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(JsonCompact(ToJson(*empty)), "[]");

  auto many = vol_->List("MANY");
  ASSERT_TRUE(many) << many.error().message();
  ASSERT_EQ((*many)->size(), 120u);
  EXPECT_EQ((*many)->front().name, "Entry number 1.txt");
  EXPECT_EQ((*many)->front().path, "MANY/Entry number 1.txt");

  auto deep = vol_->List("docs/sub");
  ASSERT_TRUE(deep) << deep.error().message();
  EXPECT_EQ(Names(*deep), (std::vector<std::string>{"deep.txt"}));
  // After all the listings above the counters still equal a default Metrics, so FAT volumes do not
  // count these calls.
  EXPECT_EQ(vol_->Metrics(), Metrics{});
}

TEST_P(FatVolumeTest, RestoreListingKeepsHiddenAndSystemEntries) {
  auto all = vol_->ListAll("");
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> names;
  for (const Entry& e : *all) names.push_back(e.name + (e.is_dir ? "/" : ""));
  // "$" names stay out of the volume root.
  EXPECT_EQ(names, (std::vector<std::string>{"Docs/", "empty/", "many/", "b.bin", "frag.bin",
                                             "HELLO.TXT", "HIDDEN.TXT", "Long File Name.txt",
                                             "rand.bin", "SYSTEM.TXT", "日本語のファイル.txt"}));
  // List leaves this file out, but it can still be opened by name.
  EXPECT_EQ(Content(*vol_, "HIDDEN.TXT"), "hid\n");
}

TEST_P(FatVolumeTest, ContentsMatchByteForByte) {
  const Fixtures& f = Fixtures::Get();
  EXPECT_EQ(Content(*vol_, "HELLO.TXT"), ReadAll(f.src("hello.txt")));
  EXPECT_EQ(Content(*vol_, "hello.txt"), ReadAll(f.src("hello.txt")));
  EXPECT_EQ(Content(*vol_, "rand.bin", 777), ReadAll(f.src("rand.bin")));
  EXPECT_EQ(Content(*vol_, "FRAG.BIN", 5000), ReadAll(f.src("frag.bin")));
  EXPECT_EQ(Content(*vol_, "b.bin"), ReadAll(f.src("b.bin")));
  EXPECT_EQ(Content(*vol_, "Docs/Sub/deep.txt"), ReadAll(f.src("hello.txt")));
  // The 8.3 short name opens the same file as its long name.
  EXPECT_EQ(Content(*vol_, "LONGFI~1.TXT"), ReadAll(f.src("Long File Name.txt")));
  EXPECT_EQ(Content(*vol_, "many/Entry number 7.txt"), "");
}

TEST_P(FatVolumeTest, Errors) {
  EXPECT_EQ(vol_->Open("Docs").error().message(), "path is a directory");
  // Docs exists, but a path that starts above the root is refused all the same.
  EXPECT_EQ(vol_->List("../Docs").error().message(), "invalid filesystem path");
  EXPECT_TRUE(vol_->List("nope").error().Is(ErrNotFound));
  EXPECT_TRUE(vol_->Open("Docs/none.txt").error().Is(ErrNotFound));
  EXPECT_TRUE(vol_->List("HELLO.TXT").error().Is(ErrNotDirectory));
}

// Each of the four tests above runs once per width, twelve runs in all.
INSTANTIATE_TEST_SUITE_P(Fat, FatVolumeTest, ::testing::Values(12, 16, 32),
                         [](const auto& info) { return "Fat" + std::to_string(info.param); });

}  // namespace
}  // namespace kv::spyglass::diskimage
