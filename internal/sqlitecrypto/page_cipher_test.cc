/*
 * Checks key derivation and in-place page encryption: which metadata key lengths are accepted, one
 * known answer, the effect of key and unit number, and use of one cipher from several threads. The
 * known-answer test pins exact bytes, while the tweak and thread tests compare ciphertexts made
 * within the same run. Keys come from a single start byte, so a failing case can be reproduced.
 */
#include "internal/sqlitecrypto/page_cipher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace kv::sqlitecrypto {
namespace {

// Consecutive byte values, wrapping past 255. Key(1) is 1, 2, ... 32 and so differs from Key(0) in
// every position.
Bytes Key(std::uint8_t start) {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(start + i);
  return key;
}

TEST(PageCipherTest, KeyLengthErrors) {
  struct Case {
    std::size_t size;
    bool ok;
  };
  // 64 is refused although an XTS key has that length: the argument is the metadata key, from
  // which those 64 bytes are derived.
  for (const Case& c :
       std::vector<Case>{{0, false}, {16, false}, {31, false}, {32, true}, {64, false}}) {
    SCOPED_TRACE(c.size);
    auto cipher = NewPageCipher(Bytes(c.size, 7));
    ASSERT_EQ(cipher.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(cipher.error(), ErrMetadataKeySize));
      EXPECT_EQ(cipher.error().message(), "sqlitecrypto: metadata key must be 32 bytes");
    }
  }
}

// The derived XTS key and one unit's ciphertext, computed independently of this
// code; a change here makes every existing catalog unreadable.
TEST(PageCipherTest, GoldenUnit) {
  auto xts = HkdfSha256(Key(0), {}, AsBytes(kPageKeyLabel), 64);
  ASSERT_TRUE(xts.has_value());
  EXPECT_EQ(HexEncode(xts->view()),
            "3ceb09aeb2217e6fabed07f6cf14c395df93fadd68e065e8e460d8f99d3f20bc"
            "b73e837418a6781b52df10bc4786c160c304cb5f949d224b86a16d477352da14");

  auto cipher = NewPageCipher(Key(0));
  ASSERT_TRUE(cipher.has_value()) << cipher.error().message();
  Bytes unit(512);
  // The pattern repeats after 251 bytes, which shares no factor with the 16-byte AES block, so the
  // 32 blocks of the unit all differ.
  for (std::size_t i = 0; i < unit.size(); ++i) unit[i] = static_cast<std::uint8_t>(i % 251);
  const Bytes plain = unit;
  // The same number as XtsSector(2, 5): kind 2 in the top byte, index 5 below it.
  ASSERT_TRUE((*cipher)->Encrypt((std::uint64_t{2} << 56) | 5, unit).has_value());
  EXPECT_EQ(HexEncode(ByteView(unit).first(32)),
            "9a121d86c2b76599e44fd174c4c247385eee4b159b83ea39d4e76e1df5f527f9");
  ASSERT_TRUE((*cipher)->Decrypt((std::uint64_t{2} << 56) | 5, unit).has_value());
  EXPECT_EQ(unit, plain);
}

TEST(PageCipherTest, TweakAndKeyChangeCiphertext) {
  auto a = NewPageCipher(Key(0));
  auto b = NewPageCipher(Key(1));
  ASSERT_TRUE(a && b);
  Bytes p(4096, 0x5a);
  Bytes c1 = p, c2 = p, c3 = p;
  ASSERT_TRUE((*a)->Encrypt(1, c1).has_value());
  ASSERT_TRUE((*a)->Encrypt(2, c2).has_value());
  ASSERT_TRUE((*b)->Encrypt(1, c3).has_value());
  EXPECT_NE(c1, p);
  EXPECT_NE(c1, c2);
  EXPECT_NE(c1, c3);
}

// One cipher serves every file of a catalog; threads use it at the same time.
TEST(PageCipherTest, SharedAcrossThreads) {
  auto cipher = NewPageCipher(Key(3));
  ASSERT_TRUE(cipher.has_value());
  const PageCipher& c = **cipher;
  std::vector<Bytes> want(16, Bytes(4096));
  // The expected units are computed before any thread starts and are only read afterwards, so they
  // need no lock.
  for (std::size_t u = 0; u < want.size(); ++u) {
    std::fill(want[u].begin(), want[u].end(), static_cast<std::uint8_t>(u));
    ASSERT_TRUE(c.Encrypt(u, want[u]).has_value());
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        for (std::size_t u = 0; u < want.size(); ++u) {
          Bytes unit(4096, static_cast<std::uint8_t>(u));
          // Decrypt on the next line works on the ciphertext this call leaves in `unit`.
          if (!c.Encrypt(u, unit) || unit != want[u]) ++failures;
          if (!c.Decrypt(u, unit) || unit != Bytes(4096, static_cast<std::uint8_t>(u))) ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace kv::sqlitecrypto
