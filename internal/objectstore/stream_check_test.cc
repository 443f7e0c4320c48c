#include "internal/objectstore/stream_check.h"

#include <gtest/gtest.h>
#include <xxhash.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/crc32c.h"
#include "internal/base/crypto.h"
#include "internal/base/native_file.h"
#include "internal/objectstore/errors.h"
#include "internal/objectstore/testing_helpers.h"

namespace kv::objectstore {
namespace {

using kv::testing::TempDir;
using testing::CompressibleContent;
using testing::RandomContent;

constexpr std::size_t kPiece = StreamCheckState::kPieceSize;

class StreamCheckTest : public ::testing::Test {
 protected:
  StreamCheckTest() { store_ = Store{dir_.path(), Bytes(32, 0x42)}; }

  // Publishes `content` under its keyed ID (or `id`) and returns the file's path
  // and the header the store wrote.
  std::pair<std::string, Header> Publish(const Bytes& content,
                                         std::optional<ObjectID> id = std::nullopt) {
    auto enc = store_.EncodeWithID(content, id ? *id : store_.ID(content));
    EXPECT_TRUE(enc.has_value());
    EXPECT_TRUE(store_.PublishEncoded(enc->bytes, enc->header).has_value());
    return {store_.PathOf(enc->header.ID), enc->header};
  }

  // What the whole-file check says of the file at `path`.
  Result<Header> CheckWhole(const std::string& path, bool verify) {
    CheckBuffers buffers;
    KV_ASSIGN_OR_RETURN(std::size_t length, ReadFileInto(path, buffers.file));
    return store_.CheckInPlace(buffers, length, verify);
  }

  static void Write(const std::string& path, ByteView data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
  }

  TempDir dir_;
  Store store_;
  StreamCheckState state_;
  Bytes content_;
};

// Every object the store writes passes, with the header it was written with, both
// with and without the keyed check, whatever its size against the pieces.
TEST_F(StreamCheckTest, ObjectsTheStoreWritesPass) {
  const std::size_t block = std::size_t{4} << 20;
  const std::vector<std::pair<std::string, Bytes>> contents = {
      {"empty", {}},
      {"one byte", Bytes{7}},
      {"32 bytes, stored as is", CompressibleContent(32, 1)},
      {"compressible, one piece", CompressibleContent(5000, 2)},
      {"random, a piece less the header", RandomContent(kPiece - kHeaderSize, 3)},
      {"random, one byte more", RandomContent(kPiece - kHeaderSize + 1, 4)},
      {"random block", RandomContent(block, 5)},
      {"compressible block", CompressibleContent(block, 6)},
      {"half random, half text",
       [&] {
         Bytes b = RandomContent(block / 2, 7);
         Bytes t = CompressibleContent(block / 2, 8);
         b.insert(b.end(), t.begin(), t.end());
         return b;
       }()},
  };
  for (const auto& [name, content] : contents) {
    SCOPED_TRACE(name);
    const auto [path, header] = Publish(content);
    for (bool verify : {false, true}) {
      auto h = StreamCheckFile(store_, path, state_, content_, verify);
      ASSERT_TRUE(h.has_value());
      EXPECT_EQ(*h, header);
      if (h->Compression == kCompressionZstd) {
        EXPECT_TRUE(std::equal(content.begin(), content.end(), content_.begin()));
      }
    }
  }
}

// Decoding into the caller's memory: a compressed object needs room for its whole
// content (with less, the check is left to the whole file), an object stored as
// is needs none; the memory is never grown.
TEST_F(StreamCheckTest, ContentIntoCallerMemory) {
  const Bytes packed = CompressibleContent(300000, 9), raw = RandomContent(300000, 10);
  const auto [packed_path, packed_header] = Publish(packed);
  const auto [raw_path, raw_header] = Publish(raw);
  ASSERT_EQ(packed_header.Compression, kCompressionZstd);
  ASSERT_EQ(raw_header.Compression, kCompressionNone);
  Bytes room(packed.size() + 10, 0);
  auto h = StreamCheckFile(store_, packed_path, state_, std::span(room).first(packed.size()),
                           /*verify=*/true);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(*h, packed_header);
  EXPECT_TRUE(std::equal(packed.begin(), packed.end(), room.begin()));
  EXPECT_FALSE(StreamCheckFile(store_, packed_path, state_,
                               std::span(room).first(packed.size() - 1), /*verify=*/false));
  auto r = StreamCheckFile(store_, raw_path, state_, std::span<std::uint8_t>(), /*verify=*/true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, raw_header);
}

// Whatever is wrong with a file, the one-pass check gives no header and leaves the
// verdict to the whole-file check, which fails; the state serves the next object.
TEST_F(StreamCheckTest, DamagedFilesAreLeftToTheWholeFileCheck) {
  const Bytes text = CompressibleContent(3 * kPiece, 9);
  const Bytes random = RandomContent(2 * kPiece, 10);
  const auto [text_path, text_header] = Publish(text);
  const auto [random_path, random_header] = Publish(random);
  const Bytes text_file = ReadWholeFile(text_path).value();
  const Bytes random_file = ReadWholeFile(random_path).value();

  struct Case {
    std::string name;
    const Bytes* original;
    std::function<void(Bytes&)> damage;
  };
  auto flip = [](std::size_t at) { return [at](Bytes& b) { b[at] ^= 0x01; }; };
  const std::vector<Case> cases = {
      {"magic", &text_file, flip(1)},
      {"nonce", &text_file, flip(8)},
      {"sealed header", &text_file, flip(20)},
      {"sealed frame, first piece", &text_file, flip(200)},
      {"sealed frame, last byte", &text_file, flip(text_file.size() - 17)},
      {"tag", &text_file, flip(text_file.size() - 1)},
      {"random payload, second piece", &random_file, flip(kPiece + 500)},
      {"cut in the payload", &text_file, [](Bytes& b) { b.resize(b.size() / 2); }},
      {"cut by one byte", &random_file, [](Bytes& b) { b.pop_back(); }},
      {"one byte more", &random_file, [](Bytes& b) { b.push_back(0); }},
      {"only the prefix and tag", &random_file, [](Bytes& b) { b.resize(32); }},
      {"empty", &random_file, [](Bytes& b) { b.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& path = c.original == &text_file ? text_path : random_path;
    Bytes damaged = *c.original;
    c.damage(damaged);
    Write(path, damaged);
    EXPECT_FALSE(StreamCheckFile(store_, path, state_, content_, true).has_value());
    EXPECT_FALSE(CheckWhole(path, true).has_value());
    Write(path, *c.original);
  }
  EXPECT_FALSE(StreamCheckFile(store_, dir_.path() + "/missing.obj", state_, content_, true));
  // The state is good for the next objects after every failure.
  EXPECT_EQ(StreamCheckFile(store_, text_path, state_, content_, true), text_header);
  EXPECT_EQ(StreamCheckFile(store_, random_path, state_, content_, true), random_header);
}

// Content that does not hash to its recorded ID passes only without the keyed check.
TEST_F(StreamCheckTest, ForgedIDFailsOnlyTheKeyedCheck) {
  ObjectID forged{};
  forged[0] = 5;
  for (const Bytes& content : {CompressibleContent(300000, 11), RandomContent(300000, 12)}) {
    const auto [path, header] = Publish(content, forged);
    EXPECT_EQ(StreamCheckFile(store_, path, state_, content_, false), header);
    EXPECT_FALSE(StreamCheckFile(store_, path, state_, content_, true).has_value());
    std::filesystem::remove(path);
  }
}

// A valid object that the store does not write (a payload of two frames, content
// larger than a block) is left to the whole-file check, which accepts it: the
// one-pass check never decides against an object.
TEST_F(StreamCheckTest, UnusualValidObjectIsLeftToTheWholeFileCheck) {
  const Bytes a = CompressibleContent(200000, 13);
  const Bytes b = CompressibleContent(100000, 14);
  Bytes content = a;
  content.insert(content.end(), b.begin(), b.end());
  Bytes payload;
  for (const Bytes* part : {&a, &b}) {
    Bytes frame(ZSTD_compressBound(part->size()));
    frame.resize(ZSTD_compress(frame.data(), frame.size(), part->data(), part->size(), 3));
    payload.insert(payload.end(), frame.begin(), frame.end());
  }
  Header h;
  h.Compression = kCompressionZstd;
  h.LogicalSize = content.size();
  h.StoredSize = payload.size();
  h.ID = store_.ID(content);
  h.XXHash = XXH64(content.data(), content.size(), 0);
  h.PayloadCRC = Crc32c(payload);
  Bytes plain = MarshalBinary(h).value();
  plain.insert(plain.end(), payload.begin(), payload.end());
  const Bytes nonce(kGcmNonceSize, 3);
  Bytes file = {'K', 'V', 'E', '2'};
  file.insert(file.end(), nonce.begin(), nonce.end());
  const Bytes sealed = AesGcmSeal(store_.Key, nonce, plain, {}).value();
  file.insert(file.end(), sealed.begin(), sealed.end());
  const std::string path = store_.PathOf(h.ID);
  ASSERT_TRUE(MakeDirs(ParentDir(path), 0700).has_value());
  Write(path, file);

  EXPECT_FALSE(StreamCheckFile(store_, path, state_, content_, true).has_value());
  auto whole = CheckWhole(path, true);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(whole->ID, h.ID);

  // So is an object larger than a block, which the one-pass check does not decode.
  const auto [big_path, big_header] = Publish(CompressibleContent((std::size_t{4} << 20) + 1, 15));
  EXPECT_FALSE(StreamCheckFile(store_, big_path, state_, content_, true).has_value());
  EXPECT_LE(content_.size(), std::size_t{4} << 20);
  EXPECT_EQ(CheckWhole(big_path, true).value(), big_header);
}

}  // namespace
}  // namespace kv::objectstore
