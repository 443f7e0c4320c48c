/*
 * Pins the byte layout of plain objects and checks that encoding and decoding agree. Two golden
 * byte arrays fix a header and a whole raw object, so a layout change made alike in writer and
 * parser still fails. The failure table damages a copy of a good object, recomputes the header CRC
 * where the damage has to get past that check, and compares the message of the first check that
 * trips. The other tests cover the cap on decompressed output, empty content, the 32-byte saving
 * rule and round trips of 4 MiB blocks.
 */
#include "internal/objectstore/codec.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstring>
#include <functional>

#include "internal/base/crc32c.h"
#include "internal/base/encoding.h"
#include "internal/objectstore/errors.h"
#include "internal/objectstore/header.h"
#include "internal/objectstore/testing_helpers.h"

namespace kv::objectstore {
namespace {

using testing::CompressibleContent;
using testing::RandomContent;

// Computed independently of this code (Python: struct, a bitwise CRC-32C).
const Bytes kGoldenHeader = {
    0x4b, 0x56, 0x4f, 0x31, 0x01, 0x00, 0x60, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x07, 0x06, 0x05,
    0x04, 0x03, 0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13, 0x12, 0x11, 0x00, 0x01, 0x02, 0x03,
    0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13,
    0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b, 0x1c, 0x1d, 0x1e, 0x1f, 0x28, 0x27, 0x26, 0x25,
    0x24, 0x23, 0x22, 0x21, 0x34, 0x33, 0x32, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2b, 0x0a, 0x8f, 0x29,
};

// "hello, kelvora" under the ID f0d3f7d3...; the payload is raw (too short to save
// 32 bytes). XXH64 and CRC-32C computed independently.
const char kGoldenContent[] = "hello, kelvora";
// The same 32 bytes stand at offset 28 of kGoldenPlain, so a new ID here also means new bytes
// there and a new header CRC at offset 92.
const char kGoldenIDHex[] = "f0d3f7d3a1165690583f62599b47ea440ff5e8fa3e4fae0da444d6ac7ee68c2a";
// Both size fields, at offsets 12 and 20, hold 0x0e = 14, the length of the raw payload that
// starts at offset 96.
const Bytes kGoldenPlain = {
    0x4b, 0x56, 0x4f, 0x31, 0x01, 0x00, 0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x0e, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0xd3, 0xf7, 0xd3,
    0xa1, 0x16, 0x56, 0x90, 0x58, 0x3f, 0x62, 0x59, 0x9b, 0x47, 0xea, 0x44, 0x0f, 0xf5, 0xe8, 0xfa,
    0x3e, 0x4f, 0xae, 0x0d, 0xa4, 0x44, 0xd6, 0xac, 0x7e, 0xe6, 0x8c, 0x2a, 0x38, 0xc1, 0x3e, 0xe4,
    0x0b, 0x0c, 0xe5, 0xc8, 0x38, 0x4d, 0xbb, 0x23, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4b, 0xb0, 0x5e, 0xda,
    0x68, 0x65, 0x6c, 0x6c, 0x6f, 0x2c, 0x20, 0x6b, 0x65, 0x6c, 0x76, 0x6f, 0x72, 0x61,
};

// The decoded text is used unchecked and 32 bytes are copied from it, so `hex` must be 64 valid
// hex digits.
ObjectID IDFromHex(const char* hex) {
  ObjectID id;
  Bytes b = *HexDecode(hex);
  std::memcpy(id.data(), b.data(), id.size());
  return id;
}

// Neighbouring bytes within each wide field differ, so a wrong offset or byte order shows up in
// the golden comparison: LogicalSize must appear as 08 07 06 05 04 03 02 01 from offset 12.
Header SampleHeader() {
  Header h;
  h.Compression = 1;
  h.LogicalSize = 0x0102030405060708;
  h.StoredSize = 0x1112131415161718;
  for (int i = 0; i < 32; ++i) h.ID[i] = static_cast<std::uint8_t>(i);
  h.XXHash = 0x2122232425262728;
  h.PayloadCRC = 0x31323334;
  return h;
}

// Rewrites the header CRC of a plain object after a test changed its header.
void FixHeaderCRC(Bytes& b) { PutLE32(b.data() + 92, Crc32c(ByteView(b.data(), 92))); }

TEST(HeaderTest, GoldenBytesAndRoundTrip) {
  Header h = SampleHeader();
  h.HeaderCRC = 0xdeadbeef;  // ignored when writing
  auto bytes = MarshalBinary(h);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(*bytes, kGoldenHeader);
  auto parsed = ParseHeader(kGoldenHeader);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  // The last four golden bytes, 2b 0a 8f 29, read as little-endian. Header's equality includes
  // HeaderCRC, so the expected record needs the parsed value in place of 0xdeadbeef.
  h.HeaderCRC = 0x298f0a2b;
  EXPECT_EQ(*parsed, h);
}

TEST(HeaderTest, MarshalRefusesUnknownCompression) {
  Header h = SampleHeader();
  // 2 is the first value above kCompressionZstd.
  h.Compression = 2;
  auto bytes = MarshalBinary(h);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().message(), "unsupported compression");
}

TEST(CodecTest, GoldenPlainObject) {
  ObjectID id = IDFromHex(kGoldenIDHex);
  auto enc = EncodeWithID(AsBytes(kGoldenContent), id);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->bytes, kGoldenPlain);
  EXPECT_EQ(enc->header.Compression, 0);
  // EncodeWithID must return the CRC it wrote into the bytes; otherwise the comparison with the
  // decoded header below would fail too.
  EXPECT_EQ(enc->header.HeaderCRC, GetLE32(kGoldenPlain.data() + 92));
  auto dec = Decode(kGoldenPlain);
  ASSERT_TRUE(dec.has_value()) << dec.error().message();
  EXPECT_EQ(AsString(dec->content), kGoldenContent);
  EXPECT_EQ(dec->header, enc->header);
}

// Every way a plain object can be wrong, in the order the checks run.
TEST(CodecTest, DecodeFailures) {
  // A compressed object to damage: one frame of a compressible text.
  Bytes text = CompressibleContent(10000, 1);
  Bytes compressed = EncodeWithID(text, ObjectID{}).value().bytes;
  // Byte 8 is the Compression field. Were the text stored raw, the frame cases below would no
  // longer exercise the decompressor.
  ASSERT_EQ(compressed[8], 1);

  struct Case {
    const char* name;
    Bytes base;
    std::function<void(Bytes&)> damage;
    const char* want;
  };
  // Pairs of cases with the header CRC left wrong or made right pin the order of the checks: a
  // reserved byte is reported even under a wrong CRC, while compression 2 is reported only once
  // the CRC matches.
  const std::vector<Case> cases = {
      {"95 bytes", kGoldenPlain, [](Bytes& b) { b.resize(95); }, "unexpected EOF"},
      {"empty", kGoldenPlain, [](Bytes& b) { b.clear(); }, "unexpected EOF"},
      {"magic", kGoldenPlain, [](Bytes& b) { b[3] = '2'; }, "invalid object header"},
      {"version 2", kGoldenPlain, [](Bytes& b) { b[4] = 2; }, "invalid object header"},
      {"header length 95", kGoldenPlain, [](Bytes& b) { b[6] = 95; }, "invalid object header"},
      {"reserved byte 10, CRC right", kGoldenPlain,
       [](Bytes& b) {
         b[10] = 1;
         FixHeaderCRC(b);
       },
       "nonzero reserved header field"},
      {"reserved byte 91, CRC wrong", kGoldenPlain, [](Bytes& b) { b[91] = 1; },
       "nonzero reserved header field"},
      {"header CRC", kGoldenPlain, [](Bytes& b) { b[92] ^= 1; }, "header CRC32C mismatch"},
      {"compression 2, CRC wrong", kGoldenPlain, [](Bytes& b) { b[8] = 2; },
       "header CRC32C mismatch"},
      {"compression 2, CRC right", kGoldenPlain,
       [](Bytes& b) {
         b[8] = 2;
         FixHeaderCRC(b);
       },
       "unsupported compression"},
      {"trailing byte", kGoldenPlain, [](Bytes& b) { b.push_back(0); }, "stored size mismatch"},
      {"payload cut", kGoldenPlain, [](Bytes& b) { b.pop_back(); }, "stored size mismatch"},
      {"payload byte", kGoldenPlain, [](Bytes& b) { b[100] ^= 1; }, "payload CRC32C mismatch"},
      {"logical size", kGoldenPlain,
       [](Bytes& b) {
         // Claims 15 bytes where the raw payload has 14. StoredSize still matches, so the stored
         // size and payload CRC checks pass first.
         b[12] = 15;
         FixHeaderCRC(b);
       },
       "logical size mismatch"},
      {"xxhash", kGoldenPlain,
       [](Bytes& b) {
         // Offset 60 is the lowest byte of XXHash. The payload and both sizes stay right, which
         // leaves the hash comparison as the one check that can fail.
         b[60] ^= 1;
         FixHeaderCRC(b);
       },
       "logical xxHash64 mismatch"},
      {"raw payload marked compressed", kGoldenPlain,
       [](Bytes& b) {
         // The payload CRC covers the bytes as stored, so it still matches and the text reaches
         // the Zstandard decoder, whose own message comes back unchanged.
         b[8] = 1;
         FixHeaderCRC(b);
       },
       "zstd: Unknown frame descriptor"},
      {"frame longer than the logical size", compressed,
       [](Bytes& b) {
         // One byte less than the 10000 that the frame expands to, so the output limit is hit just
         // before the end.
         PutLE64(b.data() + 12, 9999);
         FixHeaderCRC(b);
       },
       "logical size mismatch"},
      {"frame shorter than the logical size", compressed,
       [](Bytes& b) {
         // Here the frame decodes in full, but yields 10000 bytes instead of 10001.
         PutLE64(b.data() + 12, 10001);
         FixHeaderCRC(b);
       },
       "logical size mismatch"},
      {"huge logical size", compressed,
       [](Bytes& b) {
         // The largest 64-bit value: the decoder has to report a mismatch and not fail by trying
         // to reserve that much memory.
         PutLE64(b.data() + 12, ~0ULL);
         FixHeaderCRC(b);
       },
       "logical size mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy, so the shared base objects stay intact for the cases after
    // it.
    Bytes b = c.base;
    c.damage(b);
    auto dec = Decode(b);
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().message(), c.want);
  }
}

// A frame that expands far beyond what the header promises is not decoded past it.
TEST(CodecTest, HostileFrameIsCappedAtLogicalSize) {
  // 64 MiB of zeros shrink to a small frame, while the header below admits to only 4096 bytes of
  // content.
  Bytes zeros(64 << 20);
  Bytes frame(ZSTD_compressBound(zeros.size()));
  frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 3));
  Header h;
  h.Compression = 1;
  h.LogicalSize = 4096;
  // StoredSize and PayloadCRC describe the frame truthfully so that Decode gets as far as
  // decompressing it. XXHash stays 0, since the size error must come before the hash is compared.
  h.StoredSize = frame.size();
  h.PayloadCRC = Crc32c(frame);
  Bytes plain = *MarshalBinary(h);
  plain.insert(plain.end(), frame.begin(), frame.end());
  auto dec = Decode(plain);
  ASSERT_FALSE(dec.has_value());
  EXPECT_EQ(dec.error().message(), "logical size mismatch");
}

TEST(CodecTest, EmptyContent) {
  auto enc = EncodeWithID({}, ObjectID{});
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->bytes.size(), kHeaderSize);
  EXPECT_EQ(enc->header.Compression, 0);
  EXPECT_EQ(enc->header.StoredSize, 0u);
  // With no payload the CRC-32C is 0, and the value below is XXH64 of empty input with seed 0.
  EXPECT_EQ(enc->header.PayloadCRC, 0u);
  EXPECT_EQ(enc->header.XXHash, 0xEF46DB3751D8E999u);
  auto dec = Decode(enc->bytes);
  ASSERT_TRUE(dec.has_value());
  EXPECT_TRUE(dec->content.empty());
}

// The frame is kept only when it saves more than 32 bytes.
TEST(CodecTest, CompressionThresholdAtExactly32Bytes) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  auto frame_size = [&](const Bytes& b) {
    Bytes out(ZSTD_compressBound(b.size()));
    // Level 3 and no checksum, as in the encoder, so the size measured here predicts the encoder's
    // own frame size.
    return ZSTD_compressCCtx(cctx, out.data(), out.size(), b.data(), b.size(), 3);
  };
  // Random bytes then a run of zeros: each extra zero adds a byte of content and
  // (almost always) nothing to the frame, so the saving climbs one by one.
  std::map<std::size_t, Bytes> by_saving;
  Bytes head = RandomContent(300, 7);
  for (std::size_t zeros = 0; zeros < 400 && by_saving.size() < 64; ++zeros) {
    Bytes b = head;
    b.resize(head.size() + zeros);
    std::size_t f = frame_size(b);
    // Random bytes alone do not shrink, so the first frames are larger than their content; without
    // this guard the unsigned subtraction would wrap to a huge saving. For a repeated saving,
    // emplace keeps the first content found.
    if (b.size() > f) by_saving.emplace(b.size() - f, b);
  }
  ZSTD_freeCCtx(cctx);
  // Checked after the context is freed because a failed ASSERT returns from the test at once. Only
  // 32 and 33, the two sides of the limit, must exist; 31 and 40 are skipped below when absent.
  ASSERT_TRUE(by_saving.count(32) && by_saving.count(33)) << "no content with savings 32 and 33";
  struct Case {
    std::size_t saving;
    std::uint8_t compression;
  };
  for (Case c : {Case{31, 0}, Case{32, 0}, Case{33, 1}, Case{40, 1}}) {
    SCOPED_TRACE(c.saving);
    if (!by_saving.count(c.saving)) continue;
    const Bytes& content = by_saving[c.saving];
    auto enc = EncodeWithID(content, ObjectID{});
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(enc->header.Compression, c.compression);
    // A saving of 33 stores content.size() - 33 bytes, whereas a saving of 32 is not enough and
    // stores the content whole.
    EXPECT_EQ(enc->header.StoredSize, c.compression ? content.size() - c.saving : content.size());
    EXPECT_EQ(Decode(enc->bytes).value().content, content);
  }
}

TEST(CodecTest, RoundTripOfFullBlocks) {
  struct Case {
    const char* name;
    Bytes content;
    std::uint8_t compression;
  };
  const std::vector<Case> cases = {
      {"compressible", CompressibleContent(4 << 20, 3), 1},
      {"random", RandomContent(4 << 20, 4), 0},
      {"one byte", Bytes{7}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enc = EncodeWithID(c.content, ObjectID{});
    ASSERT_TRUE(enc.has_value());
    EXPECT_EQ(enc->header.Compression, c.compression);
    // The object is the header and payload with nothing between or after: 4 MiB of random content
    // gives 96 + 4194304 = 4194400 bytes.
    EXPECT_EQ(enc->bytes.size(), kHeaderSize + enc->header.StoredSize);
    auto dec = Decode(enc->bytes);
    ASSERT_TRUE(dec.has_value()) << dec.error().message();
    EXPECT_EQ(dec->content, c.content);
  }
}

}  // namespace
}  // namespace kv::objectstore
