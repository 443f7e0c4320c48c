/*
 * Pins the sealed format byte for byte and the error that each kind of bad input gives. Tests that
 * need repeatable bytes pass a FixedRandom as nonce source, while the freshness test relies on the
 * default source. Sealed data is then opened again through openMetadata or, from a temporary file,
 * through readMetadata. Error cases compare message texts, so rewording a sentinel breaks them.
 */
#include "internal/repository/sealed_metadata.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/encoding.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/repository/manifest.h"

namespace kv::repository {
namespace {

// A 32-byte key that counts up from `start`: Key() is 00 to 1f and Key(1) is 01 to 20, so the two
// differ in every byte.
Bytes Key(std::uint8_t start = 0) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(start + i);
  return key;
}

// A failing random source.
struct BrokenRandom : RandomSource {
  // Leaves the buffer untouched and fails; SealFailures expects this very message back from
  // sealMetadata.
  Result<> Fill(std::span<std::uint8_t>) override { return Error("no entropy"); }
};

// The exact text EncodeManifest has to produce, down to indentation and final newline, because the
// golden ciphertext below was made from these 131 bytes.
const char kSmallManifest[] =
    "{\n  \"generation_id\": \"g\",\n  \"machine_id\": \"m\",\n"
    "  \"created_at\": \"2024-01-02T03:04:05Z\",\n  \"backup_kind\": \"base\",\n"
    "  \"warnings\": []\n}\n";

TEST(SealedMetadataTest, GoldenSealOfAManifest) {
  Manifest m;
  m.GenerationID = "g";
  m.MachineID = "m";
  // 1704164645 is 2024-01-02T03:04:05Z, the created_at of kSmallManifest.
  m.CreatedAt = Time::FromUnix(1704164645);
  m.BackupKind = "base";
  const std::string plain = EncodeManifest(m);
  // Compared before sealing, so that a change in the manifest encoding shows up as readable text
  // and not as a ciphertext mismatch.
  ASSERT_EQ(plain, kSmallManifest);

  FixedRandom nonce(0);  // 00 01 02 ... 0b
  auto sealed = sealMetadata(Key(), AsBytes(plain), nonce);
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  // The hex starts with 4b564d32, the magic, then the nonce 00 to 0b; ciphertext and tag follow.
  // In all 131 + 32 = 163 bytes.
  EXPECT_EQ(HexEncode(*sealed),
            "4b564d32000102030405060708090a0b3c08f63be782a775e833f6ffd8861632"
            "eab2a50ed059385e146dc5a53f0461d16979c099f0a876ba4e845d80aaab2218"
            "ce7b03ff3fb7d7bf5bc84b6d3ad9d5ccc20cf44efee1174c2c66fe5edcb53edc"
            "02bafc38544f5948dddffcad1b9bccfd94933088c063f23abc7e5fc12d570d75"
            "9a4740dc82b74bf3239824efb8c63553b12f0a17bf3f6b7c00c1b195f443eb47"
            "aaa1da");
  EXPECT_EQ(sealed->size(), plain.size() + kSealedMetadataOverhead);

  auto opened = openMetadata(Key(), *sealed);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(AsString(*opened), plain);
}

TEST(SealedMetadataTest, EveryNonceIsFresh) {
  // Key and plaintext are the same in both calls, so only the nonce can make the results differ.
  // GCM loses its protection when a nonce repeats under one key.
  auto a = sealMetadata(Key(), AsBytes("same"));
  auto b = sealMetadata(Key(), AsBytes("same"));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(AsString(*openMetadata(Key(), *a)), "same");
  EXPECT_EQ(AsString(*openMetadata(Key(), *b)), "same");
}

TEST(SealedMetadataTest, SealFailures) {
  FixedRandom random;
  // One byte short of a valid key; the size check fails before a nonce is drawn.
  auto short_key = sealMetadata(Bytes(31), AsBytes("x"), random);
  ASSERT_FALSE(short_key.has_value());
  EXPECT_EQ(short_key.error().message(), "machine metadata key must be 32 bytes");
  EXPECT_TRUE(Is(short_key.error(), ErrMetadataKeySize));

  BrokenRandom broken;
  auto no_nonce = sealMetadata(Key(), AsBytes("x"), broken);
  ASSERT_FALSE(no_nonce.has_value());
  EXPECT_EQ(no_nonce.error().message(), "no entropy");
}

TEST(SealedMetadataTest, OpenChecksInOrder) {
  FixedRandom random;
  const Bytes good = *sealMetadata(Key(), AsBytes("payload"), random);
  Bytes altered = good;
  // The tag comes last, so this flips one bit of the tag and leaves the ciphertext as it was.
  altered.back() ^= 1;
  Bytes magic_only = {'K', 'V', 'M', '2'};
  // One byte below kSealedMetadataOverhead, with magic and nonce intact, so that only the length
  // check can reject it.
  Bytes thirty_one(good.begin(), good.begin() + 31);
  const Bytes empty_seal = *sealMetadata(Key(), ByteView(), random);
  ASSERT_EQ(empty_seal.size(), 32u);

  struct Case {
    std::string name;
    Bytes key;
    Bytes data;
    std::string want;  // empty: opens
  };
  // Some rows break two rules at once to show which check wins: an empty key with the data "x"
  // reports the locked backup, and a 16-byte key with "nope" reports the format, not the key size.
  const std::vector<Case> cases = {
      {"empty key before anything", Bytes(), Bytes{'x'},
       "暗号化されたバックアップです。バックアップパスワードで解錠してください"},
      {"shorter than the magic", Key(), Bytes{'K', 'V', 'M'},
       "unencrypted metadata format is not supported"},
      {"plain JSON", Key(), Bytes{'{', '}', '\n', ' '},
       "unencrypted metadata format is not supported"},
      {"older magic", Key(), Bytes{'K', 'V', 'M', '1', 0, 0},
       "unencrypted metadata format is not supported"},
      {"magic checked before the key size", Bytes(16), Bytes{'n', 'o', 'p', 'e'},
       "unencrypted metadata format is not supported"},
      {"key of 16 bytes", Bytes(16), good, "machine metadata key must be 32 bytes"},
      {"magic only", Key(), magic_only, "invalid encrypted metadata"},
      {"31 bytes", Key(), thirty_one, "invalid encrypted metadata"},
      {"another machine's key", Key(1), good, "metadata authentication failed"},
      {"altered tag", Key(), altered, "metadata authentication failed"},
      {"32 bytes: empty plaintext", Key(), empty_seal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = openMetadata(c.key, c.data);
    // The one row that opens holds the seal of an empty plaintext, hence the check for an empty
    // result.
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(SealedMetadataTest, ReadMetadataReturnsReadFailuresUnchanged) {
  kv::testing::TempDir dir;
  auto missing = readMetadata(dir.path() + "/manifest.json", Key());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));

  FixedRandom random;
  const Bytes sealed = *sealMetadata(Key(), AsBytes("hello"), random);
  // The stream is a temporary and closes at the end of this statement, so the bytes are on file
  // before readMetadata opens it. Binary mode keeps them from being translated.
  std::ofstream(dir.path() + "/manifest.json", std::ios::binary)
      .write(reinterpret_cast<const char*>(sealed.data()), sealed.size());
  auto opened = readMetadata(dir.path() + "/manifest.json", Key());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(AsString(*opened), "hello");
}

}  // namespace
}  // namespace kv::repository
