/*
 * Tests the encrypted file layer directly, without a SQLite connection: data goes in through
 * EncFile and is compared with what EncFile returns and with the raw bytes on disk. The fixture
 * supplies a cipher with a fixed key and a temporary directory, and OpenFile makes files of a
 * chosen kind in it. Kinds 1 and 4 work in 4096-byte units and the others in 512-byte units, which
 * explains most of the expected sizes.
 */
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/sqlitecrypto/test_util.h"
#include "internal/sqlitecrypto/vfs_internal.h"

namespace kv::sqlitecrypto::internal {
namespace {

using kv::testing::TempDir;
using testing::ReadAll;
using testing::TestKey;

// Files made by OpenFile are locals of the test bodies, so they are gone before the cipher and the
// directory are destroyed.
class EncFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cipher = NewPageCipher(TestKey());
    ASSERT_TRUE(cipher.has_value());
    cipher_ = std::move(*cipher);
  }

  // The returned object closes the descriptor. Deletion on close is off so that a test can read
  // the raw file afterwards.
  std::unique_ptr<EncFile> OpenFile(const std::string& name, int kind) {
    std::string path = dir_.Join(name);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    return std::make_unique<EncFile>(*cipher_, fd, kind, path, false);
  }

  TempDir dir_;
  std::unique_ptr<PageCipher> cipher_;
};

TEST(KindTest, FlagsDecideKindAndUnit) {
  struct Case {
    int flags;
    int kind;
    std::size_t unit;
  };
  const std::vector<Case> cases = {
      {SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_READWRITE, 1, 4096},
      {SQLITE_OPEN_MAIN_JOURNAL, 2, 512},
      {SQLITE_OPEN_WAL, 3, 512},
      {SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_DELETEONCLOSE, 4, 4096},
      {SQLITE_OPEN_TEMP_JOURNAL, 5, 512},
      {SQLITE_OPEN_SUBJOURNAL, 6, 512},
      {SQLITE_OPEN_SUPER_JOURNAL, 1, 4096},
      {SQLITE_OPEN_TRANSIENT_DB, 1, 4096},
      {SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_TEMP_DB, 1, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(KindFromFlags(c.flags), c.kind);
    EXPECT_EQ(CryptUnitSize(KindFromFlags(c.flags)), c.unit);
  }
  // The kind sits in the top byte and the unit number below it, so equal unit numbers in files of
  // different kinds give different sectors.
  EXPECT_EQ(XtsSector(4, 7), (std::uint64_t{4} << 56) | 7);
  // Adding the kind instead of combining bits would carry here and turn the top byte into 2.
  EXPECT_EQ(XtsSector(1, (std::uint64_t{1} << 56) + 9), (std::uint64_t{1} << 56) | 9);
}

// One page on disk for a fixed key and page number, computed independently.
TEST_F(EncFileTest, GoldenPageCiphertext) {
  auto f = OpenFile("db", 1);
  Bytes page(4096);
  // The period 251 does not line up with the 16-byte cipher blocks, so swapped or repeated blocks
  // would show.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i % 251);
  // Offset 3 * 4096 is unit 3, so the sector is XtsSector(1, 3) and the file grows to four units.
  ASSERT_EQ(f->WriteAt(page, 3 * 4096).value_or(0), 4096u);
  ASSERT_TRUE(f->Close().has_value());
  Bytes disk = ReadAll(dir_.Join("db"));
  ASSERT_EQ(disk.size(), 4u * 4096);
  ByteView written = ByteView(disk).subspan(3 * 4096);
  // These values pin key derivation, sector numbering and cipher together. If they change,
  // existing catalogs can no longer be read.
  EXPECT_EQ(HexEncode(written.first(64)),
            "f182fb35d036ce4b3bf5076062933bb1fb9ed1741fe4ba29dc5730630292f0b9"
            "988969f37f07d5dc3d8172c1f427a1b8f814d7389e401bfd4f53465c3d15ccf8");
  EXPECT_EQ(HexEncode(Sha256(written)),
            "6118b8a7e7b77b026a82ecc85f3f577d7830cf69defa2237e0326ac0defb99a9");
}

TEST_F(EncFileTest, ReadOfEmptyFileIsShort) {
  auto f = OpenFile("db", 1);
  Bytes buf(100, 0xff);
  auto n = f->ReadAt(buf, 0);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  Bytes none;
  // The fallback of 1 keeps an error from looking like the expected 0.
  EXPECT_EQ(f->ReadAt(none, 0).value_or(1), 0u);
}

TEST_F(EncFileTest, PartialWriteFillsUnitWithZeros) {
  auto f = OpenFile("db", 1);
  const Bytes ten = ToBytes("0123456789");
  ASSERT_EQ(f->WriteAt(ten, 100).value_or(0), 10u);
  // Ten bytes at offset 100 still put one whole unit on disk.
  EXPECT_EQ(f->Size().value_or(0), 4096);
  // Filled with 0xff so that the zeros expected below must come from the file.
  Bytes all(4096, 0xff);
  ASSERT_EQ(f->ReadAt(all, 0).value_or(0), 4096u);
  Bytes want(4096, 0);
  std::copy(ten.begin(), ten.end(), want.begin() + 100);
  EXPECT_EQ(all, want);
  // The disk holds ciphertext only.
  Bytes disk = ReadAll(dir_.Join("db"));
  EXPECT_EQ(std::search(disk.begin(), disk.end(), ten.begin(), ten.end()), disk.end());

  // A read across the end returns what exists.
  Bytes tail(200);
  // Only 4096 - 4000 = 96 bytes lie before the end.
  EXPECT_EQ(f->ReadAt(tail, 4000).value_or(0), 96u);
}

TEST_F(EncFileTest, WriteAcrossUnitsKeepsNeighbours) {
  auto f = OpenFile("j", 2);
  Bytes a(1024, 0xaa);
  ASSERT_TRUE(f->WriteAt(a, 0).has_value());
  // Of these 100 bytes, 32 fall into unit 0 and 68 into unit 1; the rest of both units must
  // survive re-encryption.
  Bytes b(100, 0xbb);
  ASSERT_TRUE(f->WriteAt(b, 480).has_value());  // spans units 0 and 1
  Bytes got(1024);
  ASSERT_EQ(f->ReadAt(got, 0).value_or(0), 1024u);
  Bytes want = a;
  std::fill(want.begin() + 480, want.begin() + 580, 0xbb);
  EXPECT_EQ(got, want);
  EXPECT_EQ(f->Size().value_or(0), 1024);
}

TEST_F(EncFileTest, TruncateRoundsUpToUnit) {
  struct Case {
    int kind;
    std::int64_t size;
    std::int64_t want;
  };
  // 5000 rounds to 2 * 4096 = 8192 or to 10 * 512 = 5120. Exact multiples, zero included, must not
  // gain a unit.
  for (const Case& c :
       std::vector<Case>{{1, 5000, 8192}, {2, 5000, 5120}, {1, 8192, 8192}, {6, 0, 0}}) {
    SCOPED_TRACE(c.kind);
    // Kind and size in the name give each case its own, initially empty file.
    auto f = OpenFile("t" + std::to_string(c.kind) + "-" + std::to_string(c.size), c.kind);
    ASSERT_TRUE(f->Truncate(c.size).has_value());
    EXPECT_EQ(f->Size().value_or(-1), c.want);
  }
}

TEST_F(EncFileTest, KindChangesCiphertext) {
  // Key, plaintext and unit number are the same in both files, so only the kind can make the
  // ciphertext differ.
  Bytes page(4096, 0x11);
  auto main = OpenFile("main", 1);
  auto temp = OpenFile("temp", 4);
  ASSERT_TRUE(main->WriteAt(page, 0).has_value());
  ASSERT_TRUE(temp->WriteAt(page, 0).has_value());
  ASSERT_TRUE(main->Close().has_value());
  ASSERT_TRUE(temp->Close().has_value());
  EXPECT_NE(ReadAll(dir_.Join("main")), ReadAll(dir_.Join("temp")));
}

// Bytes of a unit cut short on disk cannot be decrypted and are not handed out.
TEST_F(EncFileTest, TornTailUnitReadsAsMissing) {
  auto f = OpenFile("db", 1);
  Bytes page(4096, 0x42);
  ASSERT_TRUE(f->WriteAt(page, 0).has_value());
  ASSERT_TRUE(f->WriteAt(page, 4096).has_value());
  // Cuts the file from outside EncFile, whose own Truncate would round up. One whole unit and 100
  // bytes of the next remain.
  ASSERT_EQ(::truncate(dir_.Join("db").c_str(), 4096 + 100), 0);
  Bytes got(8192);
  EXPECT_EQ(f->ReadAt(got, 0).value_or(0), 4096u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 4096), page);
}

TEST_F(EncFileTest, DeleteOnClose) {
  std::string path = dir_.Join("gone");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Built directly because OpenFile never asks for deletion on close.
  EncFile f(*cipher_, fd, 4, path, true);
  ASSERT_TRUE(f.Close().has_value());
  EXPECT_FALSE(std::filesystem::exists(path));
  // A repeated Close() succeeds although descriptor and file are gone.
  EXPECT_TRUE(f.Close().has_value());
}

}  // namespace
}  // namespace kv::sqlitecrypto::internal
