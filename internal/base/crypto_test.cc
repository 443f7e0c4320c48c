/*
 * Checks SHA-256, HMAC, HKDF, AES-256-GCM and constant-time comparison, mostly against published
 * vectors, and checks the streaming forms against the same results as the one-shot calls. Tests
 * with many cases loop over them and name the current one with SCOPED_TRACE, so a failure tells
 * which case broke. The GCM tests seal first and then open what they sealed, unchanged or with an
 * input altered.
 */
#include "internal/base/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "internal/base/encoding.h"

namespace kv {
namespace {

// Uses EXPECT because a gtest ASSERT can return only from a void function. Bad digits therefore
// record a failure and yield empty bytes, and the calling test runs on.
Bytes Hex(std::string_view hex) {
  auto b = HexDecode(hex);
  EXPECT_TRUE(b) << hex;
  return b ? *b : Bytes{};
}

// Both ends are included, so Range(1, 32) gives a 32-byte key and Range(100, 111) a 12-byte nonce.
// The counter is an int because a byte counter would wrap after 255 and loop forever for
// Range(0xb0, 0xff).
Bytes Range(int from, int to) {
  Bytes b;
  for (int i = from; i <= to; ++i) b.push_back(static_cast<std::uint8_t>(i));
  return b;
}

TEST(CryptoTest, Sha256) {
  EXPECT_EQ(HexEncode(Sha256({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexEncode(Sha256(AsBytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// RFC 4231, test cases 1 to 7.
TEST(CryptoTest, HmacSha256Rfc4231) {
  const std::string large_key_data =
      "This is a test using a larger than block-size key and a larger than block-size data. "
      "The key needs to be hashed before being used by the HMAC algorithm.";
  struct Case {
    std::string name;
    Bytes key;
    Bytes data;
    std::string mac;  // a prefix for the truncated case
  };
  const std::vector<Case> cases = {
      {"1", Bytes(20, 0x0b), ToBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", ToBytes("Jefe"), ToBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", Range(1, 25), Bytes(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5 (truncated to 128 bits)", Bytes(20, 0x0c), ToBytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {"6", Bytes(131, 0xaa), ToBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", Bytes(131, 0xaa), ToBytes(large_key_data),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("test case " + c.name);
    // The MAC is cut to the length of the expected text: 32 hex digits for case 5, all 64 for the
    // others.
    EXPECT_EQ(HexEncode(HmacSha256(c.key, c.data)).substr(0, c.mac.size()), c.mac);
    HmacSha256Builder builder(c.key);
    ByteView data(c.data);
    // Feeds the message as two uneven pieces around an empty one, which must not alter the MAC.
    // The 8 bytes of "Hi There" split into 2 and 6.
    builder.Add(data.first(data.size() / 3)).Add(ByteView{}).Add(data.subspan(data.size() / 3));
    EXPECT_EQ(HexEncode(builder.Finish()).substr(0, c.mac.size()), c.mac);
    // Started again, after a finished message or in the middle of one, the
    // builder MACs the next message under the same key.
    builder.Restart().Add(data);
    EXPECT_EQ(HexEncode(builder.Finish()).substr(0, c.mac.size()), c.mac);
    builder.Add(AsBytes("dropped")).Restart().Add(data);
    EXPECT_EQ(HexEncode(builder.Finish()).substr(0, c.mac.size()), c.mac);
  }
  EXPECT_EQ(HmacSha256({}, {}), HmacSha256(Bytes(64, 0), {}));  // an empty key is a zero block
}

// RFC 5869, test cases 1 to 3.
TEST(CryptoTest, HkdfSha256Rfc5869) {
  struct Case {
    std::string name;
    Bytes ikm;
    Bytes salt;
    Bytes info;
    std::size_t length;
    std::string okm;
  };
  const std::vector<Case> cases = {
      {"1", Bytes(22, 0x0b), Range(0x00, 0x0c), Range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"2", Range(0x00, 0x4f), Range(0x60, 0xaf), Range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "90e"
       "09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"3 (no salt, no info)",
       Bytes(22, 0x0b),
       {},
       {},
       42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("test case " + c.name);
    auto okm = HkdfSha256(c.ikm, c.salt, c.info, c.length);
    ASSERT_TRUE(okm) << okm.error().message();
    EXPECT_EQ(HexEncode(okm->view()), c.okm);
  }
  // Empty input keying material is allowed: PRK = HMAC(zeros, ""), OKM = T(1).
  auto empty_ikm = HkdfSha256({}, {}, {}, 32);
  ASSERT_TRUE(empty_ikm) << empty_ikm.error().message();
  // A missing salt counts as 32 zero bytes, the hash length. T(1) is the HMAC of the empty info
  // followed by the block number 0x01, and 32 bytes take exactly that one block.
  const Digest32 prk = HmacSha256(Bytes(32, 0), {});
  EXPECT_EQ(HexEncode(empty_ikm->view()), HexEncode(HmacSha256(prk, Bytes{0x01})));
  // The block number is a single byte, so the output ends at 255 blocks of 32 bytes, or 8160; one
  // byte more must be refused.
  auto too_long = HkdfSha256(Bytes(32, 1), {}, {}, 255 * 32 + 1);
  EXPECT_FALSE(too_long);
}

TEST(CryptoTest, AesGcmKnownVectors) {
  // McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13, 14 and 16.
  const Bytes zero_key(32, 0);
  const Bytes zero_nonce(12, 0);
  // With no plaintext the output is the 16-byte tag alone.
  auto empty = AesGcmSeal(zero_key, zero_nonce, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(HexEncode(*empty), "530f8afbc74536b9a963b4f1c4cb738b");
  auto block = AesGcmSeal(zero_key, zero_nonce, Bytes(16, 0), {});
  ASSERT_TRUE(block);
  EXPECT_EQ(HexEncode(*block), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  const Bytes key = Hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = Hex("cafebabefacedbaddecaf888");
  // These 60 bytes end in a partial block of 12, and sealing adds just the tag, so the result has
  // 60 + 16 = 76 bytes. The additional data enters the tag but not the output.
  const Bytes plain =
      Hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
          "49a6b525b16aedf5aa0de657ba637b39");
  const Bytes aad = Hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto sealed = AesGcmSeal(key, nonce, plain, aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(
      HexEncode(*sealed),
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1"
      "056828838c5f61e6393ba7a0abcc9f662"
      "76fc6ece0f4e1768cddf8853bb2d551b");
  auto opened = AesGcmOpen(key, nonce, *sealed, aad);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
}

TEST(CryptoTest, AesGcmDetectsTampering) {
  const Bytes key = Range(1, 32);
  const Bytes nonce = Range(100, 111);
  const Bytes plain = ToBytes("バックアップの鍵");
  const Bytes aad = ToBytes("KVO1");
  auto sealed = AesGcmSeal(key, nonce, plain, aad);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), plain.size() + kGcmTagSize);
  // Shows that the untouched input opens, so the failures below come from what each case changes.
  ASSERT_EQ(*AesGcmOpen(key, nonce, *sealed, aad), plain);

  struct Case {
    std::string name;
    Bytes key;
    Bytes nonce;
    Bytes sealed;
    Bytes aad;
  };
  std::vector<Case> cases;
  // First and last byte of the ciphertext, then of the tag. The text is 24 bytes in UTF-8, so
  // these are 0, 23, 24 and 39.
  for (std::size_t i : {std::size_t{0}, plain.size() - 1, plain.size(), sealed->size() - 1}) {
    Bytes flipped = *sealed;
    flipped[i] ^= 0x01;
    cases.push_back({"flipped byte " + std::to_string(i), key, nonce, flipped, aad});
  }
  Bytes other_key = key;
  other_key[31] ^= 0x80;
  Bytes other_nonce = nonce;
  other_nonce[0] ^= 0x01;
  cases.push_back({"other key", other_key, nonce, *sealed, aad});
  cases.push_back({"other nonce", key, other_nonce, *sealed, aad});
  cases.push_back({"other additional data", key, nonce, *sealed, ToBytes("KVO2")});
  cases.push_back({"no additional data", key, nonce, *sealed, {}});
  // 39 bytes are left, still more than a tag. The two cases after this one are shorter than the
  // 16-byte tag and must fail with the same error rather than one about length.
  cases.push_back({"cut short", key, nonce, Bytes(sealed->begin(), sealed->end() - 1), aad});
  cases.push_back({"shorter than a tag", key, nonce, Bytes(15, 0), aad});
  cases.push_back({"empty", key, nonce, {}, aad});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AesGcmOpen(c.key, c.nonce, c.sealed, c.aad);
    ASSERT_FALSE(r);
    // Kind and text are the same for every case, so a caller cannot tell from the error which
    // input was wrong.
    EXPECT_TRUE(Is(r.error(), ErrAuthentication));
    EXPECT_EQ(r.error().message(), "cipher: message authentication failed");
  }

  // Wrong lengths are reported apart from failed authentication. Sixteen bytes would be a valid
  // AES-128 key, but 32 are required here.
  auto bad_key = AesGcmSeal(Bytes(16, 0), nonce, plain, aad);
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().message(), "aes-gcm: key must be 32 bytes");
  auto bad_nonce = AesGcmOpen(key, Bytes(16, 0), *sealed, aad);
  ASSERT_FALSE(bad_nonce);
  EXPECT_EQ(bad_nonce.error().message(), "aes-gcm: nonce must be 12 bytes");
}

// Opening in pieces of any length gives what the one-shot opening gives, and one
// opener serves message after message, also after a failed one.
TEST(CryptoTest, AesGcmOpenerInPieces) {
  const Bytes key = Range(1, 32);
  const Bytes nonce = Range(100, 111);
  Bytes plain(100000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const Bytes sealed = AesGcmSeal(key, nonce, plain, {}).value();
  const ByteView tag = ByteView(sealed).last(kGcmTagSize);

  // One opener serves the whole test, so state left from an earlier message would show up as a
  // failure in a later one.
  AesGcmOpener opener;
  // 1 and 15 are under the 16-byte cipher block, 96 is six whole blocks, and 65537 ends off a
  // block boundary and leaves a second piece of 34463 bytes.
  for (std::size_t piece : {std::size_t{1}, std::size_t{15}, std::size_t{96}, std::size_t{4096},
                            std::size_t{65537}, plain.size()}) {
    SCOPED_TRACE(piece);
    // Update decrypts in place, so each round starts from a fresh copy of the ciphertext without
    // its tag.
    Bytes work(sealed.begin(), sealed.end() - kGcmTagSize);
    ASSERT_TRUE(opener.Start(key, nonce));
    for (std::size_t at = 0; at < work.size(); at += piece) {
      const std::size_t n = std::min(piece, work.size() - at);
      ASSERT_TRUE(opener.Update(std::span(work.data() + at, n)));
    }
    EXPECT_TRUE(opener.Finish(tag));
    EXPECT_EQ(work, plain);

    // A flipped byte fails at the end; the next message opens again.
    Bytes bad(sealed.begin(), sealed.end() - kGcmTagSize);
    bad[piece % bad.size()] ^= 0x01;
    ASSERT_TRUE(opener.Start(key, nonce));
    // Update reports no error for altered bytes; the tag check in Finish does. Decrypted bytes
    // therefore count for nothing until Finish succeeds.
    ASSERT_TRUE(opener.Update(bad));
    auto r = opener.Finish(tag);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrAuthentication));
  }
  // Another key and nonce, then the first key again: each message opens under
  // its own key and nonce, whatever the opener held before.
  const Bytes key2 = Range(51, 82);
  const Bytes nonce2 = Range(200, 211);
  // Each round ends with a Start under the other nonce. These pairs thus make the opener change
  // the key alone (round 1), start again with the same key and nonce (rounds 2 and 4) and change
  // both at once (round 3), each time after a failed Finish.
  for (const auto& [k, n] : {std::pair{key2, nonce}, std::pair{key2, nonce2},
                             std::pair{key, nonce2}, std::pair{key, nonce}}) {
    const Bytes other = AesGcmSeal(k, n, plain, {}).value();
    Bytes work(other.begin(), other.end() - kGcmTagSize);
    ASSERT_TRUE(opener.Start(k, n));
    ASSERT_TRUE(opener.Update(work));
    EXPECT_TRUE(opener.Finish(ByteView(other).last(kGcmTagSize)));
    EXPECT_EQ(work, plain);
    // The same bytes under the other nonce do not open.
    Bytes again(other.begin(), other.end() - kGcmTagSize);
    ASSERT_TRUE(opener.Start(k, n == nonce ? nonce2 : nonce));
    ASSERT_TRUE(opener.Update(again));
    EXPECT_FALSE(opener.Finish(ByteView(other).last(kGcmTagSize)));
  }
  ASSERT_TRUE(opener.Start(key, nonce));
  EXPECT_FALSE(opener.Finish(tag.first(8)));
  EXPECT_EQ(opener.Start(Bytes(16, 0), nonce).error().message(), "aes-gcm: key must be 32 bytes");
}

TEST(CryptoTest, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abc")));
  // The unequal pairs differ in the last byte, and then in length, where the shorter is a prefix
  // of the longer.
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("abd")));
  EXPECT_FALSE(ConstantTimeEqual(AsBytes("abc"), AsBytes("ab")));
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

}  // namespace
}  // namespace kv
