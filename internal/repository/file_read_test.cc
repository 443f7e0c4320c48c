/*
 * Publishes small objects and catalogs into a test repository and reads them back through
 * Reader::ReadFile. A test builds its rows, in places altering a field so that it disagrees with
 * the stored object, adds them as a generation and then reads by path. Rows are altered before
 * AddCatalog takes them, while object files are removed or damaged after it. Besides content and
 * the truncation flag, the tests pin which error each kind of broken row or object gives.
 */
#include "internal/repository/file_read.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/objectstore/errors.h"
#include "internal/repository/file_read_testing.h"

namespace kv::repository {
namespace {

using testing::Content;
using testing::ContentRepository;
using testing::kMachineA;
using testing::Row;
using testing::Text;

// The length comes from the view, so a literal's closing zero byte is not part of the content.
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

class FileReadTest : public ::testing::Test {
 protected:
  Result<FileContent> Read(const std::string& gen, const std::string& path, std::int64_t limit,
                           bool verify = false) const {
    return repo_.reader().ReadFile(verify, kMachineA, gen, path, limit);
  }

  ContentRepository repo_;
};

TEST_F(FileReadTest, ContentOfEachRowFormWithAndWithoutTruncation) {
  FileEntry single = repo_.Single("docs/single.txt", Str("0123456789"));
  // The row states 3 bytes while its object holds 10.
  FileEntry understated = repo_.Single("understated.txt", Str("0123456789"));
  understated.Size = 3;
  // The row states 100 bytes while its object holds 10.
  FileEntry overstated = repo_.Single("overstated.txt", Str("0123456789"));
  overstated.Size = 100;
  // Three chunks of 5 bytes put boundaries at 5, 10 and 15; the limits below fall both on a
  // boundary and inside a chunk.
  FileEntry chunked = repo_.Chunked("chunked.txt", {Str("abcde"), Str("fghij"), Str("klmno")});
  // Offsets are not consulted: chunks are joined in list order.
  FileEntry image =
      repo_.Chunked("@partition/d0/p1", {Str("AAAA"), Str("BBBB")}, kVersionPartitionImage);
  image.Chunks[1].Offset = 1 << 20;
  // The type "file" is neither a directory nor a single object, so the row is read through its
  // chunks like a chunk list.
  FileEntry odd = repo_.Chunked("odd.bin", {Str("xy"), Str("z")}, "file");
  // With no chunks and size 0 there is nothing to fetch, and the read succeeds with empty data.
  FileEntry empty = Row("empty.txt", 0, kVersionChunkList);
  const std::string gen =
      repo_.AddCatalog(0, {single, understated, overstated, chunked, image, odd, empty});

  struct Case {
    std::string path;
    std::int64_t limit;
    std::string want;
    bool truncated;
  };
  // At limit 0 understated.txt yields the stated 3 of its 10 bytes. At limit 5, which is above the
  // stated size, the cut is noticed only because the object had bytes left over. overstated.txt at
  // limit 50 counts as truncated although all 10 bytes came back, since 50 is below the stated
  // 100. The paths with dots and with a backslash reach the same row as docs/single.txt.
  const std::vector<Case> cases = {
      {"docs/single.txt", 0, "0123456789", false},
      {"docs/single.txt", -5, "0123456789", false},
      {"docs/single.txt", 4, "0123", true},
      {"docs/single.txt", 10, "0123456789", false},
      {"docs/single.txt", 11, "0123456789", false},
      {"docs/./x/../single.txt", 0, "0123456789", false},
      {"docs\\single.txt", 0, "0123456789", false},
      {"understated.txt", 0, "012", true},
      {"understated.txt", 5, "01234", true},
      {"overstated.txt", 50, "0123456789", true},
      {"overstated.txt", 100, "0123456789", false},
      {"chunked.txt", 0, "abcdefghijklmno", false},
      {"chunked.txt", 7, "abcdefg", true},
      {"chunked.txt", 10, "abcdefghij", true},
      {"chunked.txt", 15, "abcdefghijklmno", false},
      {"chunked.txt", 1000, "abcdefghijklmno", false},
      {"@partition/d0/p1", 0, "AAAABBBB", false},
      {"odd.bin", 0, "xyz", false},
      {"odd.bin", 2, "xy", true},
      {"empty.txt", 0, "", false},
      {"empty.txt", 10, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    // Verification must not change the result for intact objects.
    for (bool verify : {false, true}) {
      auto got = Read(gen, c.path, c.limit, verify);
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(Text(got->Data), c.want);
      EXPECT_EQ(got->Truncated, c.truncated);
    }
  }
}

TEST_F(FileReadTest, PreviewLimitOfTwelveMebibytes) {
  // Three blocks of 4 MiB make exactly the preview limit of 12 MiB, and the extra chunk takes the
  // second file one byte over it.
  const Bytes block = Content(4 << 20, 3);
  const FileEntry exact = repo_.Chunked("exact.bin", {block, block, block});
  const FileEntry longer = repo_.Chunked("longer.bin", {block, block, block, Str("!")});
  ASSERT_EQ(exact.Size, kPreviewReadLimit);
  const std::string gen = repo_.AddCatalog(0, {exact, longer});

  auto all = Read(gen, "exact.bin", kPreviewReadLimit);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_EQ(all->Data.size(), static_cast<std::size_t>(kPreviewReadLimit));
  EXPECT_FALSE(all->Truncated);
  // The third block starts at 8 MiB, so this shows that the last chunk arrived whole and in its
  // place.
  EXPECT_TRUE(std::equal(block.begin(), block.end(), all->Data.begin() + (8 << 20)));

  auto cut = Read(gen, "longer.bin", kPreviewReadLimit);
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  // The loop stops at 12 MiB without fetching the fourth chunk, so the flag comes from the stated
  // size alone.
  EXPECT_EQ(cut->Data, all->Data);
  EXPECT_TRUE(cut->Truncated);
}

TEST_F(FileReadTest, ChunksPastTheLimitAreNotRead) {
  FileEntry e = repo_.Chunked("big.bin", {Str("abcd"), Str("efgh"), Str("ijkl")});
  const std::string gen = repo_.AddCatalog(0, {e});
  // With the third object gone, an attempt to fetch it shows up as an error.
  std::filesystem::remove(repo_.PathOf(e.Chunks[2].ObjectID));

  // Two chunks of 4 bytes fill the limit of 8 and end the loop; the stated size of 12 still marks
  // the result as truncated.
  auto within = Read(gen, "big.bin", 8);
  ASSERT_TRUE(within.has_value()) << within.error().message();
  EXPECT_EQ(Text(within->Data), "abcdefgh");
  EXPECT_TRUE(within->Truncated);
  // One byte more needs the third chunk, and its absence fails the whole read instead of returning
  // the 8 bytes already gathered.
  auto past = Read(gen, "big.bin", 9);
  ASSERT_FALSE(past.has_value());
  EXPECT_TRUE(IsNotFound(past.error())) << past.error().message();
}

TEST_F(FileReadTest, OldestCatalogForm) {
  const std::string id = repo_.Publish(Str("hello "));
  const std::string id2 = repo_.Publish(Str("world"));
  // The files rows have six values, with none for attributes. Chunk 1 is inserted before chunk 0,
  // so the text comes out right only if the chunks are put in order: 6 bytes at offset 0, then 5
  // at offset 6, 11 in all.
  const std::string gen = repo_.AddOldCatalog(
      0, {"INSERT INTO files VALUES('a.txt',11,420,'2020-01-02T03:04:05Z','chunk_list',NULL),"
          "('b.txt',6,420,'2020-01-02T03:04:05Z','single_object','" +
              id +
              "'),"
              "('d',0," +
              std::to_string(kModeDir | 0755) + ",'2020-01-02T03:04:05Z','metadata_only',NULL)",
          "INSERT INTO chunks VALUES('a.txt',1,'" + id2 + "',5,6),('a.txt',0,'" + id + "',6,0)"});
  auto a = Read(gen, "a.txt", 0);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(Text(a->Data), "hello world");
  EXPECT_FALSE(a->Truncated);
  auto b = Read(gen, "b.txt", 5);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(Text(b->Data), "hello");
  EXPECT_TRUE(b->Truncated);
  auto d = Read(gen, "d", 0);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "cannot read directory contents");
}

TEST_F(FileReadTest, Failures) {
  FileEntry folder = Row("dir", 0, kVersionMetadataOnly);
  folder.Mode = kModeDir | 0755;
  FileEntry bad_id = Row("bad_id.txt", 1, kVersionSingleObject);
  bad_id.ObjectID = "not-hex";
  FileEntry bad_chunk_id = repo_.Chunked("bad_chunk_id.txt", {Str("a")});
  // One character short of the 64 hex digits of an object ID.
  bad_chunk_id.Chunks[0].ObjectID = std::string(63, 'a');
  FileEntry missing = Row("missing.txt", 1, kVersionSingleObject);
  // Well formed, but no object is published under it, so the failure is a missing object and not
  // an invalid ID.
  missing.ObjectID = std::string(64, 'e');
  FileEntry missing_chunk = repo_.Chunked("missing_chunk.txt", {Str("a"), Str("b")});
  missing_chunk.Chunks[1].ObjectID = std::string(64, 'f');
  FileEntry short_chunk = repo_.Chunked("short_chunk.txt", {Str("abc"), Str("de")});
  // The chunk holds 2 bytes but claims 3. The row's size of 6 agrees with the claims, so only the
  // check of each chunk can notice.
  short_chunk.Chunks[1].LogicalSize = 3;
  short_chunk.Size = 6;
  FileEntry long_chunk = repo_.Chunked("long_chunk.txt", {Str("abc")});
  // Here the chunk holds 3 bytes and claims 2. The check comes before the limit of 2 would trim
  // the content, so the surplus is an error and not a truncation.
  long_chunk.Chunks[0].LogicalSize = 2;
  long_chunk.Size = 2;
  // An object filed under an ID that is not its content's keyed ID.
  FileEntry forged = Row("forged.txt", 4, kVersionSingleObject);
  objectstore::ObjectID other{};
  other.fill(0x5a);
  forged.ObjectID = repo_.PublishAs(Str("evil"), other);
  FileEntry damaged = repo_.Single("damaged.txt", Str("damaged content"));
  const std::string gen = repo_.AddCatalog(0, {folder, bad_id, bad_chunk_id, missing, missing_chunk,
                                               short_chunk, long_chunk, forged, damaged});
  {
    // Overwrites the third byte from the end of the stored object. The end of the scope closes the
    // stream, so the change is in the file before the reads below.
    const std::string path = repo_.PathOf(damaged.ObjectID);
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-3, std::ios::end);
    f.put('\x7f');
  }

  struct Case {
    std::string path;
    bool verify;
    std::string message;  // empty: not found
  };
  // Only forged.txt needs verification to fail, since its content decrypts but does not belong to
  // its ID. The damaged object is refused even without it.
  const std::vector<Case> cases = {
      {"nothing.txt", false, ""},
      {"dir", false, "cannot read directory contents"},
      {"bad_id.txt", false, "invalid object id"},
      {"bad_chunk_id.txt", false, "invalid object id"},
      {"missing.txt", false, ""},
      {"missing_chunk.txt", false, ""},
      {"short_chunk.txt", false, "chunk logical size mismatch"},
      {"long_chunk.txt", false, "chunk logical size mismatch"},
      {"forged.txt", true, "keyed object ID mismatch"},
      {"damaged.txt", false, "encrypted object authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = Read(gen, c.path, 0, c.verify);
    ASSERT_FALSE(got.has_value());
    if (c.message.empty()) {
      EXPECT_TRUE(IsNotFound(got.error())) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }

  // Without verification the forged object reads as what it holds.
  auto forged_read = Read(gen, "forged.txt", 0, false);
  ASSERT_TRUE(forged_read.has_value()) << forged_read.error().message();
  EXPECT_EQ(Text(forged_read->Data), "evil");

  // Objects under another repository key do not open.
  Reader wrong = repo_.reader();
  // This changes a copy of the reader, so the fixture keeps the right key. Under the right key
  // this row gives a size mismatch; the different error here shows that opening the object fails
  // before sizes are compared.
  wrong.ObjectKey = testing::MachineKey(200);
  auto wrong_key = wrong.ReadFile(false, kMachineA, gen, "long_chunk.txt", 0);
  ASSERT_FALSE(wrong_key.has_value());
  EXPECT_TRUE(Is(wrong_key.error(), objectstore::ErrAuthenticationFailed))
      << wrong_key.error().message();
}

TEST_F(FileReadTest, GenerationLookupFailuresComeFirst) {
  const std::string gen = repo_.AddCatalog(0, {repo_.Single("a.txt", Str("a"))});
  // An unknown generation is reported as the same kind of error as an unknown path or a missing
  // object.
  auto unknown = Read(testing::TestGenerationID(7), "a.txt", 0);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(IsNotFound(unknown.error()));
  Reader wrong = repo_.reader();
  // Only the metadata key is replaced and the object key stays right, so the failure comes from
  // the catalog side.
  wrong.MetadataKey = testing::MachineKey(77);
  EXPECT_FALSE(wrong.ReadFile(false, kMachineA, gen, "a.txt", 0).has_value());
}

}  // namespace
}  // namespace kv::repository
