/*
 * Checks how FAT partition images are detected, decoded and refused when damaged, with all images
 * held in memory. Detection and long names use hand-built bytes. CorruptFatTest loads the FAT16
 * fixture for each test, looks up an entry through the intact file system, patches a copy of the
 * bytes and opens that copy as a new volume. The last test drives readerBackend directly.
 */
#include "internal/spyglass/diskimage/fat_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "internal/base/eof.h"
#include "internal/spyglass/diskimage/fixtures_testing.h"
#include "internal/spyglass/diskimage/volume.h"

namespace kv::spyglass::diskimage {
namespace {

class MemoryReaderAt final : public ReaderAt {
 public:
  explicit MemoryReaderAt(Bytes b) : b_(std::move(b)) {}
  // Copies what is available and reports ErrEOF whenever the buffer is not filled: with 5 bytes, a
  // 4-byte read at offset 3 gives a count of 2 plus ErrEOF, and a read at offset 5 gives 0 plus
  // ErrEOF.
  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    if (fail_) return {0, Error("device gone")};
    const auto o = static_cast<std::size_t>(offset);
    const std::size_t n = o >= b_.size() ? 0 : std::min(out.size(), b_.size() - o);
    if (n > 0) std::memcpy(out.data(), b_.data() + o, n);
    if (n < out.size()) return {n, Error(ErrEOF)};
    return {n, std::nullopt};
  }
  Bytes& bytes() { return b_; }
  bool fail_ = false;

 private:
  Bytes b_;
};

// The size has to be taken before `b` is moved into the reader, since the moved-from buffer no
// longer describes the image.
Result<std::unique_ptr<Volume>> OpenBytes(Bytes b) {
  const auto size = static_cast<std::int64_t>(b.size());
  return OpenReader(ImageSource::Of(std::make_shared<MemoryReaderAt>(std::move(b))), size, "p");
}

TEST(OpenReaderTest, Detection) {
  Bytes fat16(4096, 0);
  std::memcpy(fat16.data() + 54, "FAT16   ", 8);
  Bytes ntfs(4096, 0);
  std::memcpy(ntfs.data() + 3, "NTFS    ", 8);
  struct Case {
    std::string name;
    Bytes image;
    std::string want;
  } cases[] = {
      {"zeros", Bytes(4096, 0),
       "unsupported partition filesystem (supported: NTFS, FAT12, FAT16, FAT32)"},
      {"short source", Bytes(100, 0),
       "unsupported partition filesystem (supported: NTFS, FAT12, FAT16, FAT32)"},
      {"FAT16 label without 55 AA", fat16,
       "unsupported partition filesystem (supported: NTFS, FAT12, FAT16, FAT32)"},
      {"FAT16 label with a broken boot sector",
       [&] {
         // With the 55 AA signature added, the label is enough to select the FAT reader. The
         // sector size field is still zero, so the error now comes from the boot sector check
         // instead of from detection.
         Bytes b = fat16;
         b[510] = 0x55;
         b[511] = 0xAA;
         return b;
       }(),
       "open FAT filesystem: corrupt FAT boot sector: bad sector size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vol = OpenBytes(c.image);
    ASSERT_FALSE(vol);
    EXPECT_EQ(vol.error().message(), c.want);
  }
  // An NTFS boot sector goes to the NTFS reader whatever bytes 510 and 511 hold.
  auto vol = OpenBytes(ntfs);
  ASSERT_FALSE(vol);
  EXPECT_EQ(vol.error().message().rfind("open NTFS: ", 0), 0u) << vol.error().message();

  auto failing = std::make_shared<MemoryReaderAt>(Bytes(4096, 0));
  // A read error during detection must come back unchanged and not be reported as an unsupported
  // file system.
  failing->fail_ = true;
  auto failed = OpenReader(ImageSource::Of(failing), 4096, "p");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "device gone");
}

// The buffer holds four 32-byte slots: a long-name piece, the short entry it belongs to, a deleted
// entry and a zeroed slot. Only the second yields a result.
TEST(FatDecodeDirectoryTest, LongNamesNeedTheirChecksum) {
  Bytes dir(32 * 4, 0);
  std::uint8_t* lfn = dir.data();
  std::uint8_t* sfn = dir.data() + 32;
  std::memcpy(sfn, "LONGNA~1TXT", 11);
  sfn[11] = 0x20;
  // 0x41 is sequence number 1 with the 0x40 flag that marks the last piece, so this single slot
  // carries the whole name.
  lfn[0] = 0x41;
  lfn[11] = kFatAttrLongName;
  lfn[13] = fatShortNameChecksum(sfn);
  const std::u16string name = u"Long name.txt";
  // A long-name slot splits its 13 UTF-16 units into runs of 5, 6 and 2 around the attribute,
  // checksum and cluster fields. "Long name.txt" is exactly 13 units, so it needs no terminator or
  // padding.
  static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int i = 0; i < 13; ++i) PutLE16(lfn + kOffsets[i], name[static_cast<std::size_t>(i)]);
  std::memcpy(dir.data() + 64, "\xE5OLD    TXT", 11);  // deleted
  auto entries = fatDecodeDirectory(dir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "Long name.txt");
  EXPECT_EQ(entries[0].short_name, "LONGNA~1.TXT");
  // One flipped checksum bit detaches the long name from its short entry. The file must still be
  // listed, under its short name.
  lfn[13] ^= 1;
  entries = fatDecodeDirectory(dir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "LONGNA~1.TXT");
}

// Corruptions of the FAT16 fixture, found through the reader itself.
class CorruptFatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto image = testing::Fixtures::Get().Fat(16);
    ASSERT_TRUE(image) << image.error().message();
    std::ifstream in(*image, std::ios::binary);
    bytes_.assign(std::istreambuf_iterator<char>(in), {});
    src_ = std::make_shared<MemoryReaderAt>(bytes_);
    // The backend gets a raw pointer to the reader. `fs_` is declared after `src_` and is
    // therefore destroyed first, while the reader still exists.
    auto fs = FatFileSystem::Open(
        readerBackend(src_.get(), static_cast<std::int64_t>(bytes_.size()), "p"));
    ASSERT_TRUE(fs) << fs.error().message();
    fs_ = *fs;
  }

  // EXPECT is used because ASSERT macros only work in functions returning void. A failed lookup
  // gives a default entry, so callers assert on its fields before using them.
  FatDirEntry Stat(const std::string& p) {
    auto e = fs_->Stat(p);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : FatDirEntry{};
  }

  // Sets FAT entry `cluster` in both FATs of the bytes to `value`.
  Bytes WithFatEntry(std::uint32_t cluster, std::uint16_t value) {
    Bytes b = bytes_;
    const std::uint32_t reserved = GetLE16(b.data() + 14);
    const std::uint32_t fat_sectors = GetLE16(b.data() + 22);
    for (std::uint32_t f = 0; f < b[16]; ++f) {
      // FAT16 entries take 2 bytes and the FATs lie back to back after the reserved sectors. With
      // 4 reserved sectors and 64 per FAT, entry 5 of the second FAT is at (4 + 64) * 512 + 10 =
      // 34826.
      PutLE16(b.data() + (reserved + f * fat_sectors) * 512 + cluster * 2, value);
    }
    return b;
  }

  Bytes bytes_;
  std::shared_ptr<MemoryReaderAt> src_;
  std::shared_ptr<FatFileSystem> fs_;
};

// The folder's first cluster is made its own successor. The volume itself still opens, and the
// loop is reported only when the folder is listed.
TEST_F(CorruptFatTest, FolderChainLoopEndsWithAnError) {
  const FatDirEntry many = Stat("many");
  ASSERT_GT(many.first_cluster, 0u);
  auto vol =
      OpenBytes(WithFatEntry(many.first_cluster, static_cast<std::uint16_t>(many.first_cluster)));
  ASSERT_TRUE(vol) << vol.error().message();
  auto l = (*vol)->List("many");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "corrupt FAT folder: cluster chain loops");
}

TEST_F(CorruptFatTest, FileChainsAreBounded) {
  const FatDirEntry frag = Stat("frag.bin");
  ASSERT_GT(frag.first_cluster, 0u);
  struct Case {
    std::string name;
    std::uint16_t next;
    std::string want;  // empty: opens (the chain is cut at the file's size)
  } cases[] = {
      {"ends early", 0xFFFF, "corrupt FAT file: cluster chain ends before the file's size"},
      {"points outside the volume", 0xFFF0,
       "corrupt FAT file: cluster chain ends before the file's size"},
      {"loops onto itself", static_cast<std::uint16_t>(frag.first_cluster), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto vol = OpenBytes(WithFatEntry(frag.first_cluster, c.next));
    ASSERT_TRUE(vol) << vol.error().message();
    auto f = (*vol)->Open("frag.bin");
    if (c.want.empty()) {
      ASSERT_TRUE(f) << f.error().message();
      EXPECT_EQ(f->size, static_cast<std::int64_t>(frag.size));
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.want);
    }
  }
}

TEST_F(CorruptFatTest, SizeBeyondTheVolumeIsRefused) {
  Bytes b = bytes_;
  // The root folder's first entry after the label: make its size huge.
  const FatDirEntry hello = Stat("HELLO.TXT");
  ASSERT_EQ(hello.size, 12u);
  const std::uint32_t reserved = GetLE16(b.data() + 14);
  const std::uint32_t fat_sectors = GetLE16(b.data() + 22);
  // On FAT16 the root folder is a fixed area right behind the last FAT, so its offset follows from
  // the boot sector alone.
  const std::size_t root = (reserved + b[16] * fat_sectors) * 512;
  bool patched = false;
  for (std::size_t at = root; at < root + 512 * 32; at += 32) {
    if (std::memcmp(b.data() + at, "HELLO   TXT", 11) == 0) {
      // The size field is at byte 28 of the entry. 0xFFFFFFF0 is almost 4 GiB, far more than the
      // 32 MiB image can hold.
      PutLE32(b.data() + at + 28, 0xFFFFFFF0u);
      patched = true;
      break;
    }
  }
  ASSERT_TRUE(patched);
  auto vol = OpenBytes(b);
  ASSERT_TRUE(vol);
  auto f = (*vol)->Open("HELLO.TXT");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Is(ErrCorrupt)) << f.error().message();
}

TEST(ReaderBackendTest, SeekAndRead) {
  MemoryReaderAt src(Bytes{1, 2, 3, 4, 5});
  readerBackend b(&src, 5, "p1");
  struct Case {
    std::int64_t offset;
    int whence;
    std::int64_t want;  // -1: invalid argument
  } cases[] = {{2, 0, 2}, {1, 1, 3}, {-1, 2, 4}, {-5, 1, -1}, {0, 3, -1}, {-6, 2, -1}, {0, 2, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " from " + std::to_string(c.whence));
    auto r = b.Seek(c.offset, c.whence);
    if (c.want < 0) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Has(std::errc::invalid_argument));
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, c.want);
    }
  }
  ASSERT_TRUE(b.Seek(3, 0));
  std::uint8_t buf[4];
  // From position 3 only the bytes 4 and 5 remain, so a 4-byte read returns 2 with end of file.
  // The position then stands at 5, as the zero-length seek below confirms.
  ReadAtResult r = b.Read(buf);
  EXPECT_EQ(r.count, 2u);
  EXPECT_TRUE(r.eof());
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(*b.Seek(0, 1), 5);
  const imageInfo info = b.Stat();
  EXPECT_EQ(info.Name(), "p1");
  EXPECT_EQ(info.Size(), 5);
  EXPECT_EQ(info.Mode(), 0444u);
  EXPECT_TRUE(info.ModTime().IsZero());
  EXPECT_FALSE(info.IsDir());
  EXPECT_TRUE(b.Sys().error().Is(ErrNotOSFile));
  EXPECT_TRUE(b.Writable().error().Is(ErrReadOnlyBackend));
  EXPECT_EQ(b.Path(), "");
}

}  // namespace
}  // namespace kv::spyglass::diskimage
