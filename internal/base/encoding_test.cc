/*
 * Checks the encoders and decoders in three ways: published vectors in both directions, round
 * trips over growing input, and malformed text that must be refused with an exact message. The
 * vectors are stored with padding, and Unpadded derives the unpadded forms from them.
 */
#include "internal/base/encoding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// RFC 4648, section 10.
struct Vector {
  std::string plain;
  std::string base16;
  std::string base64;
  std::string base32;
};
// Lengths 0 to 6 reach every way a last group can fall short: 1 or 2 bytes of 3 in Base64, 1 to 4
// of 5 in Base32.
const std::vector<Vector> kRfc4648 = {
    {"", "", "", ""},
    {"f", "66", "Zg==", "MY======"},
    {"fo", "666f", "Zm8=", "MZXQ===="},
    {"foo", "666f6f", "Zm9v", "MZXW6==="},
    {"foob", "666f6f62", "Zm9vYg==", "MZXW6YQ="},
    {"fooba", "666f6f6261", "Zm9vYmE=", "MZXW6YTB"},
    {"foobar", "666f6f626172", "Zm9vYmFy", "MZXW6YTBOI======"},
};

// Cutting all trailing "=" is exact, as neither alphabet contains that character.
std::string Unpadded(std::string s) {
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

TEST(EncodingTest, Rfc4648Vectors) {
  for (const auto& v : kRfc4648) {
    SCOPED_TRACE("plain \"" + v.plain + "\"");
    const ByteView plain = AsBytes(v.plain);
    EXPECT_EQ(HexEncode(plain), v.base16);
    EXPECT_EQ(Base64Encode(plain), v.base64);
    EXPECT_EQ(Base64EncodeRaw(plain), Unpadded(v.base64));
    EXPECT_EQ(Base32Encode(plain), v.base32);
    EXPECT_EQ(Base32Encode(plain, false), Unpadded(v.base32));

    auto hex = HexDecode(v.base16);
    ASSERT_TRUE(hex);
    EXPECT_EQ(Str(*hex), v.plain);
    std::string upper = v.base16;
    // toupper is undefined for most negative values, hence the step through unsigned char.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(HexDecode(upper));
    EXPECT_EQ(Str(*HexDecode(upper)), v.plain);

    auto b64 = Base64Decode(v.base64);
    ASSERT_TRUE(b64) << b64.error().message();
    EXPECT_EQ(Str(*b64), v.plain);
    auto b64raw = Base64DecodeRaw(Unpadded(v.base64));
    ASSERT_TRUE(b64raw) << b64raw.error().message();
    EXPECT_EQ(Str(*b64raw), v.plain);

    auto b32 = Base32Decode(v.base32);
    ASSERT_TRUE(b32) << b32.error().message();
    EXPECT_EQ(Str(*b32), v.plain);
    auto b32raw = Base32Decode(Unpadded(v.base32), false);
    ASSERT_TRUE(b32raw) << b32raw.error().message();
    EXPECT_EQ(Str(*b32raw), v.plain);
  }
}

// The data grows by one byte at the end of each pass, so the passes see lengths 0 to 69 and the
// first one round-trips empty input.
TEST(EncodingTest, RoundTripsOfEveryLength) {
  Bytes data;
  for (int n = 0; n < 70; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(*HexDecode(HexEncode(data)), data);
    EXPECT_EQ(*Base64Decode(Base64Encode(data)), data);
    EXPECT_EQ(*Base64DecodeRaw(Base64EncodeRaw(data)), data);
    EXPECT_EQ(*Base32Decode(Base32Encode(data)), data);
    EXPECT_EQ(*Base32Decode(Base32Encode(data, false), false), data);
    // Cut to one byte: n = 2 gives 274 - 256 = 18.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 200));
  }
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  // The last six bytes, 0xfa to 0xff, bring out both "+" and "/", the characters in which this
  // alphabet differs from the URL one.
  EXPECT_EQ(Base64Encode(ByteView(all).subspan(250)), "+vv8/f7/");
}

TEST(EncodingTest, MalformedInputIsRefused) {
  struct Case {
    std::string name;
    // Filled while the table is built, so all decoding is done before the loop starts.
    Result<Bytes> got;
    std::string error;
  };
  // The messages show which check refuses the text. "MZXW6Y==" has the right two pads for a tail
  // of 6, so it fails on the impossible tail length instead; "MZXW6YQ=========" has 9 pads where a
  // tail of 7 wants 1.
  const std::vector<Case> cases = {
      {"hex odd length", HexDecode("abc"), "invalid hex: odd length"},
      {"hex bad digit", HexDecode("0g"), "invalid hex: bad digit"},
      {"base64 missing padding", Base64Decode("Zg"), "illegal base64 data: bad length"},
      {"base64 padding in raw", Base64DecodeRaw("Zg=="), "illegal base64 data: bad character"},
      {"base64 bad length raw", Base64DecodeRaw("Zm9vY"), "illegal base64 data: bad length"},
      {"base64 too much padding", Base64Decode("Zm9v===="), "illegal base64 data: bad character"},
      {"base64 padding inside", Base64Decode("Zg==Zm8="), "illegal base64 data: bad character"},
      {"base64 URL alphabet", Base64Decode("-_8="), "illegal base64 data: bad character"},
      {"base64 non-zero trailing bits", Base64Decode("Zh=="),
       "illegal base64 data: non-canonical padding bits"},
      {"base32 lower case", Base32Decode("my======"), "illegal base32 data: bad character"},
      {"base32 missing padding", Base32Decode("MY"), "illegal base32 data: bad length"},
      {"base32 padding when raw", Base32Decode("MY======", false),
       "illegal base32 data: bad character"},
      {"base32 impossible length", Base32Decode("MZX", false), "illegal base32 data: bad length"},
      {"base32 short padding", Base32Decode("MZXW6Y=="), "illegal base32 data: bad length"},
      {"base32 padding only", Base32Decode("========"), "illegal base32 data: bad padding"},
      {"base32 extra padding block", Base32Decode("MZXW6YTB========"),
       "illegal base32 data: bad padding"},
      {"base32 too much padding", Base32Decode("MZXW6YQ========="),
       "illegal base32 data: bad padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ASSERT, since error() may be asked of a failed result only; an accepted text ends the test
    // here.
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kv
