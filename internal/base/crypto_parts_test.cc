#include <gtest/gtest.h>

#include "internal/base/crypto.h"

namespace kv {
namespace {

// Sealing in parts, and in place, gives exactly the one-shot seal.
TEST(AesGcmSealPartsTest, EqualsOneShotSeal) {
  const Bytes key(32, 9), nonce(12, 3);
  Bytes plain(1000);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes want = AesGcmSeal(key, nonce, plain, {}).value();

  for (std::size_t cut : {0u, 1u, 96u, 999u, 1000u}) {
    SCOPED_TRACE(cut);
    const ByteView parts[] = {ByteView(plain).first(cut), ByteView(plain).subspan(cut)};
    Bytes out(plain.size() + kGcmTagSize);
    ASSERT_TRUE(AesGcmSealPartsTo(key, nonce, parts, {}, out).has_value());
    EXPECT_EQ(out, want);
  }
  // The second part already sits where its ciphertext goes.
  Bytes buf(plain.size() + kGcmTagSize);
  std::copy(plain.begin() + 96, plain.end(), buf.begin() + 96);
  const ByteView parts[] = {ByteView(plain).first(96),
                            ByteView(buf).subspan(96, plain.size() - 96)};
  ASSERT_TRUE(AesGcmSealPartsTo(key, nonce, parts, {}, buf).has_value());
  EXPECT_EQ(buf, want);
  EXPECT_EQ(AesGcmOpen(key, nonce, buf, {}).value(), plain);
}

}  // namespace
}  // namespace kv
