/*
 * Exercises the store against real files in a temporary folder, with a controllable clock and
 * predictable nonces, so that five-second waits and exact ciphertext can be checked. Fixed golden
 * bytes pin the format first; later tests publish, read back and reuse objects, or plant damaged
 * files directly and look at the error text. The last group drives ReuseExistingForWrite, using
 * the clock's hook to change a file between two looks as another writer would. Results are often
 * compared by full message, so rewording an error breaks tests here.
 */
#include "internal/objectstore/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/eof.h"
#include "internal/base/native_file.h"
#include "internal/objectstore/errors.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/stream_check.h"
#include "internal/objectstore/store_internal.h"
#include "internal/objectstore/testing_helpers.h"
#include "internal/platform/fs/file_lock.h"

namespace kv::objectstore {
namespace {

using kv::testing::TempDir;
using testing::CompressibleContent;
using testing::HookClock;
using testing::RandomContent;

const Bytes kKey(32, 0x42);
// 14 bytes, short enough to be stored raw: the golden object below is 128 bytes of overhead plus
// these 14, 142 in all.
const char kGoldenContent[] = "hello, kelvora";
// The keyed ID of kGoldenContent under kKey, 64 hex digits. IDTest reuses it as a well-formed ID,
// whose first two digits name the folder.
const char kGoldenIDHex[] = "f0d3f7d3a1165690583f62599b47ea440ff5e8fa3e4fae0da444d6ac7ee68c2a";
// "KVE2", the nonce 00..0b, then AES-256-GCM under kKey of the plain object of
// kGoldenContent (see codec_test.cc); computed independently with Python's
// cryptography package.
const Bytes kGoldenEncrypted = {
    0x4b, 0x56, 0x45, 0x32, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
    0x4e, 0x88, 0xde, 0xec, 0xb0, 0x2c, 0x92, 0x0b, 0x9d, 0x06, 0x44, 0x13, 0xdf, 0xdd, 0x5b, 0x3b,
    0x32, 0x9d, 0xce, 0x6a, 0xae, 0x49, 0xe2, 0xe9, 0x13, 0x99, 0x20, 0x27, 0x6a, 0xc7, 0x4a, 0x2c,
    0xf5, 0xad, 0xdf, 0x32, 0x29, 0x0f, 0x40, 0xa0, 0x71, 0x32, 0xec, 0x57, 0x00, 0x74, 0x3d, 0x96,
    0x57, 0xa1, 0xba, 0x07, 0x1e, 0x8d, 0xe2, 0xe3, 0x15, 0x22, 0x37, 0xeb, 0xa8, 0x98, 0x97, 0x64,
    0xde, 0x67, 0x43, 0xcb, 0x66, 0xd7, 0xec, 0x76, 0x5a, 0x23, 0xa1, 0xd7, 0x99, 0xb6, 0x91, 0x93,
    0x98, 0xf5, 0x27, 0xac, 0x46, 0x0e, 0xf0, 0x25, 0x41, 0xe0, 0x43, 0x3e, 0xc0, 0x56, 0x68, 0xb7,
    0x17, 0xb5, 0x42, 0xc2, 0x22, 0x0b, 0x67, 0xdc, 0xbe, 0x01, 0x79, 0xc9, 0x0e, 0xc8, 0x07, 0xc4,
    0xc9, 0x51, 0x12, 0x78, 0x35, 0x27, 0xd3, 0xcd, 0xb4, 0x2e, 0xbc, 0xf7, 0x87, 0x35,
};

// Puts bytes straight at a path, with no lock, no exclusive creation and no check, which is how
// tests plant partial or foreign files. An existing file is truncated. The stream is a temporary,
// so it is closed before the function returns and the next read sees all the bytes. A failed
// ASSERT leaves this helper only, not the calling test.
void WriteFile(const std::string& path, ByteView data) {
  ASSERT_TRUE(MakeDirs(ParentDir(path), 0700).has_value());
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// Gives each test its own folder, clock and nonce sequence. The store holds plain pointers to the
// clock and the nonce source, so a copy of store_ shares both with the original, and a test that
// swaps one in must keep it alive while the store uses it.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() {
    store_.Root = dir_.path();
    store_.Key = kKey;
    store_.clock = &clock_;
    store_.random = &nonces_;
  }

  // Encodes and publishes `content`; returns its ID.
  ObjectID Put(ByteView content) {
    ObjectID id = store_.ID(content);
    auto enc = store_.EncodeWithID(content, id);
    EXPECT_TRUE(enc.has_value());
    auto published = store_.PublishEncoded(enc->bytes, enc->header);
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a successful result.
    EXPECT_TRUE(published.has_value()) << published.error().message();
    return id;
  }

  // Declared ahead of store_, so that the clock and nonce source it points to are destroyed after
  // it.
  TempDir dir_;
  HookClock clock_;
  FixedRandom nonces_{0};
  Store store_;
};

TEST_F(StoreTest, GoldenIDAndEncryptedObject) {
  ObjectID id = store_.ID(AsBytes(kGoldenContent));
  EXPECT_EQ(IDString(id), kGoldenIDHex);
  // The domain label is part of the format: any change breaks deduplication.
  EXPECT_EQ(AsString(AsBytes(kObjectIDDomain)), std::string("kelvora-object-id-v1.0", 22) + '\0');
  // This must be the fixture's first encoding: the golden bytes hold the nonce 00..0b, and a later
  // encoding would draw another. Computing the ID above takes no nonce.
  auto enc = store_.EncodeWithID(AsBytes(kGoldenContent), id);
  ASSERT_TRUE(enc.has_value());
  EXPECT_EQ(enc->bytes, kGoldenEncrypted);
  // Magic, nonce, header, payload and tag: 4 + 12 + 96 + 14 + 16 = 142.
  EXPECT_EQ(enc->bytes.size(), 4 + 12 + 96 + enc->header.StoredSize + 16);
  // Opens the independently computed bytes rather than the ones just made, so an error shared by
  // sealing and opening cannot cancel itself out.
  auto dec = store_.Decode(kGoldenEncrypted, /*verify=*/true);
  ASSERT_TRUE(dec.has_value()) << dec.error().message();
  EXPECT_EQ(AsString(dec->content), kGoldenContent);
  EXPECT_EQ(dec->header, enc->header);
}

TEST_F(StoreTest, DecodeFailures) {
  // The unqualified call is the package-level encoder, which gives the plain object without
  // encryption; the store must refuse it by its magic.
  Bytes plain = EncodeWithID(AsBytes(kGoldenContent), store_.ID(AsBytes(kGoldenContent)))->bytes;
  // A copy that differs in its key alone, so what it seals is well formed but cannot be
  // authenticated by store_.
  Store other = store_;
  other.Key = Bytes(32, 0x43);
  Bytes foreign =
      other.EncodeWithID(AsBytes(kGoldenContent), other.ID(AsBytes(kGoldenContent)))->bytes;
  // A valid object whose header names an ID that is not its content's.
  Bytes misnamed = store_.EncodeWithID(AsBytes(kGoldenContent), ObjectID{})->bytes;
  // The last byte belongs to the 16-byte tag, so the ciphertext itself stays intact and the tag
  // comparison alone must fail.
  Bytes tampered = kGoldenEncrypted;
  tampered.back() ^= 1;
  // One byte short of the smallest possible size, 16 of prefix plus 16 of tag. The magic is
  // intact, so the length test has to answer.
  Bytes kve2_31(kGoldenEncrypted.begin(), kGoldenEncrypted.begin() + 31);

  struct Case {
    const char* name;
    Bytes object;
    bool verify;
    const char* want;  // null: decodes
  };
  // The cases follow the order of Decode's checks: magic, length, authentication, then the keyed
  // ID. The misnamed object appears twice to show that `verify` alone decides whether it passes.
  const std::vector<Case> cases = {
      {"3 bytes", ToBytes("KVE"), false, "unencrypted object format is not supported"},
      {"plain KVO1", plain, false, "unencrypted object format is not supported"},
      {"31-byte KVE2", kve2_31, false, "invalid encrypted object"},
      {"another key", foreign, false, "encrypted object authentication failed"},
      {"tampered tag", tampered, false, "encrypted object authentication failed"},
      {"misnamed, no verify", misnamed, false, nullptr},
      {"misnamed, verify", misnamed, true, "keyed object ID mismatch"},
  };
  // Kept across the cases, so content left by one check must not affect the next.
  CheckBuffers buffers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dec = store_.Decode(c.object, c.verify);
    // The in-place check gives the same answer.
    buffers.file.assign(c.object.begin(), c.object.end());
    // Opening in place overwrites buffers.file, which is why it is filled anew for each case,
    // after Decode has read the untouched object.
    auto checked = store_.CheckInPlace(buffers, c.object.size(), c.verify);
    if (!c.want) {
      EXPECT_TRUE(dec.has_value());
      ASSERT_TRUE(checked.has_value()) << checked.error().message();
      EXPECT_EQ(checked->ID, dec->header.ID);
      continue;
    }
    ASSERT_FALSE(dec.has_value());
    EXPECT_EQ(dec.error().message(), c.want);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), c.want);
    // For a writer each of these means a corrupt file, not an I/O failure.
    EXPECT_TRUE(internal::corruptObjectError(&dec.error()));
  }
}

TEST_F(StoreTest, KeyRequiredByEveryOperationButID) {
  Store s = store_;
  // One byte short of the required 32, so a test for a merely non-empty key would not be enough.
  s.Key = Bytes(31, 1);
  const ObjectID id{};
  // The operations return different result types. Each lambda drops the value and passes on the
  // error through KV_TRY, so that one loop can check them all.
  std::vector<std::pair<const char*, std::function<Result<>()>>> ops = {
      {"EncodeWithID",
       [&]() -> Result<> {
         KV_TRY(s.EncodeWithID(Bytes{1}, id));
         return {};
       }},
      {"Decode",
       [&]() -> Result<> {
         KV_TRY(s.Decode(kGoldenEncrypted, false));
         return {};
       }},
      {"ReuseExisting",
       [&]() -> Result<> {
         KV_TRY(s.ReuseExisting(id, 1));
         return {};
       }},
      {"ReuseExistingForWrite",
       [&]() -> Result<> {
         KV_TRY(s.ReuseExistingForWrite(id, 1));
         return {};
       }},
      {"PublishEncoded",
       [&]() -> Result<> {
         // The bytes carry a valid "KVE2" magic, so the failure must come from the key check and
         // not from the refusal of unencrypted bytes.
         KV_TRY(s.PublishEncoded(kGoldenEncrypted, Header{}));
         return {};
       }},
      {"Get",
       [&]() -> Result<> {
         KV_TRY(s.Get(id, true));
         return {};
       }},
  };
  for (auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    auto r = op();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "repository object key is required");
  }
  // objectAEAD tests the length on its own and has its own message, which requireKey normally
  // hides because it runs first.
  EXPECT_EQ(internal::objectAEAD(Bytes(31, 1)).error().message(),
            "repository object key must be 32 bytes");
  // PublishEncoded must test the key before it creates the object's folder; the other order would
  // leave an empty tree behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/objects"));
}

TEST(IDTest, ParseID) {
  const std::string lower(kGoldenIDHex);
  std::string upper = lower;
  // toupper is undefined for negative values other than EOF, hence the detour through unsigned
  // char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string text;
    bool ok;
  };
  // Either letter case is accepted, but the text must be exactly 64 hex digits: 63, 66, a "g" in
  // the last place and the empty text all fail.
  const std::vector<Case> cases = {
      {lower, true},
      {upper, true},
      {lower.substr(0, 63), false},
      {lower + "ab", false},
      {lower.substr(0, 63) + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto id = ParseID(c.text);
    ASSERT_EQ(id.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(IDString(*id), lower);
    } else {
      EXPECT_EQ(id.error().message(), "invalid object id");
    }
  }
  // The path is built from the parsed bytes, so upper-case input still leads to the lower-case
  // file name and one object cannot get two paths.
  EXPECT_EQ(RelPath(*ParseID(upper)), "objects/f0/" + lower + ".obj");
}

TEST_F(StoreTest, PublishAndGet) {
  Bytes content = CompressibleContent(100000, 9);
  ObjectID id = Put(content);
  const std::string path = store_.PathOf(id);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may read and write,
  // and nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(ParentDir(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (bool verify : {false, true}) {
    auto got = store_.Get(id, verify);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, content);
  }
  EXPECT_TRUE(store_.ReuseExisting(id, content.size()).value());

  // The ID of content that was not published, so the first Get finds no file and the planted copy
  // below creates one.
  ObjectID missing = store_.ID(Bytes{1, 2, 3});
  auto none = store_.Get(missing, true);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(IsNotFound(none.error()));

  // A valid object under another ID's name.
  WriteFile(store_.PathOf(missing), ReadWholeFile(path).value());
  // With verify off the keyed comparison is skipped, so the error must come from comparing the
  // header's ID with the requested one.
  auto moved = store_.Get(missing, false);
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), "object path/id mismatch");
}

TEST_F(StoreTest, PublishOfAnExistingIdenticalObjectWritesNothing) {
  Bytes content = RandomContent(5000, 1);
  ObjectID id = Put(content);
  struct stat before, after;
  ASSERT_EQ(stat(store_.PathOf(id).c_str(), &before), 0);
  // A second encoding has another nonce, so different bytes for the same object.
  auto enc = store_.EncodeWithID(content, id);
  // The exclusive create fails because the file exists, and the existing object is then decoded
  // and accepted in place of the new bytes.
  auto again = store_.PublishEncoded(enc->bytes, enc->header);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, id);
  ASSERT_EQ(stat(store_.PathOf(id).c_str(), &after), 0);
  // The same inode shows that the file was not replaced, and the next check that its bytes are
  // still those of the first encoding.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_NE(ReadWholeFile(store_.PathOf(id)).value(), enc->bytes);
  // An identical object settles the first round, so there is nothing to wait for.
  EXPECT_EQ(clock_.sleeps, 0);
}

TEST_F(StoreTest, PublishOverAnotherValidObjectGivesUpAfterFiveSeconds) {
  Bytes a = RandomContent(1000, 1), b = RandomContent(1000, 2);
  ObjectID id_b = store_.ID(b);
  auto enc_a = store_.EncodeWithID(a, store_.ID(a));
  // The planted file authenticates and decodes, but its header names the other content. The
  // publisher can neither accept nor overwrite it, so it looks again until the time is up.
  WriteFile(store_.PathOf(id_b), enc_a->bytes);
  auto enc_b = store_.EncodeWithID(b, id_b);
  const Time start = clock_.Now();
  auto r = store_.PublishEncoded(enc_b->bytes, enc_b->header);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "concurrent object publication did not complete: existing object ID mismatch");
  EXPECT_TRUE(r.error().Is(ErrExistingIDMismatch));
  // The loop gives up at the first look past the deadline. If only the waits pass time, 250 steps
  // of 20 ms reach exactly 5 s, which is not yet past it, and one more ends the wait at 5.02 s.
  // The upper bound leaves room for that last step.
  EXPECT_GE(clock_.Now() - start, std::chrono::seconds(5));
  EXPECT_LT(clock_.Now() - start, std::chrono::milliseconds(5100));
}

// The caller may reuse the bytes from the `written` call on, while the flush
// still runs: the file keeps what was written. A publication that finds the
// object already there never writes the bytes and never calls it.
TEST_F(StoreTest, PublishLetsTheBytesGoOnceTheyAreWritten) {
  Bytes content = CompressibleContent(300000, 4);
  ObjectID id = store_.ID(content);
  auto enc = store_.EncodeWithID(content, id);
  ASSERT_TRUE(enc.has_value());
  // Taken before publication, because the callback destroys the contents of enc->bytes.
  const Bytes sealed = enc->bytes;
  int calls = 0;
  auto published = store_.PublishEncoded(enc->bytes, enc->header, [&] {
    ++calls;
    // If the store read the bytes again after this call, 0xEE would turn up in the file and the
    // comparison with `sealed` would fail.
    std::fill(enc->bytes.begin(), enc->bytes.end(), 0xEE);
  });
  ASSERT_TRUE(published.has_value()) << published.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ReadWholeFile(store_.PathOf(id)).value(), sealed);
  auto got = store_.Get(id, /*verify=*/true);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, content);

  auto again = store_.EncodeWithID(content, id);
  // The object exists by now, so this goes through the check of the existing file and the count
  // stays at 1.
  auto second = store_.PublishEncoded(again->bytes, again->header, [&] { ++calls; });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(calls, 1);
}

// The file of an object stored raw is its content plus kEncryptedOverhead; a
// compressed one is shorter than its content plus that.
TEST_F(StoreTest, EncryptedOverheadTellsRawObjectsBySize) {
  Bytes raw = RandomContent(70000, 3), packed = CompressibleContent(70000, 3);
  const ObjectID raw_id = Put(raw), packed_id = Put(packed);
  // Random bytes do not compress, so the 70000 are stored raw and the file has 70000 + 128 = 70128
  // bytes.
  EXPECT_EQ(FileSize(store_.PathOf(raw_id)).value(), raw.size() + kEncryptedOverhead);
  EXPECT_LT(FileSize(store_.PathOf(packed_id)).value(), packed.size() + kEncryptedOverhead);
}

// Encoding into the caller's memory makes the bytes that EncodeWithID makes; memory
// shorter than EncodedRoom is refused and left as it was.
TEST_F(StoreTest, EncodeIntoCallerMemoryMakesTheSameObject) {
  // Hands out one fixed nonce, so that two encodings of the same content are equal byte for byte;
  // with the fixture's source they would differ.
  FixedRandom same_nonce(Bytes(kGcmNonceSize, 0x42));
  store_.random = &same_nonce;
  const struct {
    const char* name;
    Bytes content;
  } cases[] = {
      {"tiny", ToBytes("hello")},
      {"compressible block", CompressibleContent(4 << 20, 2)},
      {"random block", RandomContent(4 << 20, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ObjectID id = store_.ID(c.content);
    auto want = store_.EncodeWithID(c.content, id);
    ASSERT_TRUE(want.has_value());
    // The room is an upper bound and may exceed the object. The fill pattern makes writes visible
    // in the refusal check below.
    Bytes out(EncodedRoom(c.content.size()), 0xa5);
    std::size_t length = 0;
    auto header = store_.EncodeInto(c.content, id, std::span<std::uint8_t>(out), length);
    ASSERT_TRUE(header.has_value()) << header.error().message();
    EXPECT_EQ(*header, want->header);
    ASSERT_EQ(length, want->bytes.size());
    // Compares the object's own bytes and ignores whatever lies behind them in the larger room.
    EXPECT_TRUE(std::equal(want->bytes.begin(), want->bytes.end(), out.begin()));
    std::fill(out.begin(), out.end(), 0xa5);
    // One byte less than the required room must be refused, even where the finished object would
    // have fitted.
    EXPECT_FALSE(store_.EncodeInto(c.content, id, std::span(out).first(out.size() - 1), length));
    // The size test has to come before the payload is built, since a frame is written directly
    // into `out`.
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0xa5; }));
  }
}

TEST_F(StoreTest, PublishRefusesPlainBytes) {
  // One input is too short to hold the magic, the other begins with the plain format's. Both are
  // refused before the header is used, so an empty one will do.
  for (const Bytes& bytes : {ToBytes("KVE"), ToBytes("KVO1xxxx")}) {
    auto r = store_.PublishEncoded(bytes, Header{});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unencrypted object publication is not supported");
  }
}

TEST_F(StoreTest, ReuseExistingCases) {
  Bytes content = CompressibleContent(20000, 5);
  ObjectID id = store_.ID(content);
  Bytes valid = store_.EncodeWithID(content, id)->bytes;
  Bytes corrupt = valid;
  // Prefix and header end at byte 112, so this flip lands behind them and is caught by the tag
  // over the whole sealed part.
  corrupt[200] ^= 1;
  Bytes plain = EncodeWithID(content, id)->bytes;

  struct Case {
    const char* name;
    // An absent file and an empty one are different cases: the first is answered with false, the
    // second is an error.
    std::optional<Bytes> file;  // nullopt: no file
    std::uint64_t logical_size;
    std::optional<bool> want;  // the answer when there is no error
    const char* error;
  };
  // The error depends on how far the check gets. No bytes at all give EOF, and 50 bytes are fewer
  // than the 96 of the first read, hence an unexpected EOF. A file with only its last byte missing
  // passes that read and fails authentication. The last case is a sound object whose logical size
  // is one less than the size asked for.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, content.size(), false, nullptr},
      {"valid", valid, content.size(), true, nullptr},
      {"empty file", Bytes{}, content.size(), std::nullopt, "existing object header: EOF"},
      {"50 bytes", Bytes(valid.begin(), valid.begin() + 50), content.size(), std::nullopt,
       "existing object header: unexpected EOF"},
      {"plain KVO1", plain, content.size(), std::nullopt,
       "unencrypted object format is not supported"},
      {"flipped byte", corrupt, content.size(), std::nullopt,
       "existing encrypted object is corrupt: encrypted object authentication failed"},
      {"cut short", Bytes(valid.begin(), valid.end() - 1), content.size(), std::nullopt,
       "existing encrypted object is corrupt: encrypted object authentication failed"},
      {"other size", valid, content.size() + 1, std::nullopt,
       "existing encrypted object does not match content"},
  };
  // Without buffers, and with buffers kept from case to case (as a writer keeps
  // them from object to object), a larger object's bytes still in them; then
  // with a one-pass state as well, whose failures fall back to the whole file.
  CheckBuffers buffers;
  // There is no file yet, so this returns before the buffers are touched.
  ASSERT_TRUE(store_.ReuseExisting(id, content.size(), &buffers).has_value());
  // Stale bytes behind the object: a check that took the buffer's size for the file's length would
  // include them and fail on the valid case.
  buffers.file.assign(buffers.file.size() + 4096, 0xee);
  buffers.content.assign(content.size() * 2, 0xee);
  StreamCheckState stream;
  CheckBuffers streamed;
  streamed.stream = &stream;
  // The cast gives all three entries one type; with a bare nullptr the list's type could not be
  // deduced.
  for (CheckBuffers* with : {static_cast<CheckBuffers*>(nullptr), &buffers, &streamed}) {
    SCOPED_TRACE(with == nullptr ? "without buffers" : with->stream ? "one pass" : "with buffers");
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // Clears away the previous case's file, without which the "no file" case could not be tested
      // in any pass but the first.
      std::filesystem::remove(store_.PathOf(id));
      if (c.file) WriteFile(store_.PathOf(id), *c.file);
      auto r = store_.ReuseExisting(id, c.logical_size, with);
      if (c.error) {
        ASSERT_FALSE(r.has_value());
        // The same text is expected in all three modes, so a failed single pass must leave the
        // naming of the error to the whole-file check.
        EXPECT_EQ(r.error().message(), c.error);
        EXPECT_TRUE(internal::corruptObjectError(&r.error()));
      } else {
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(*r, *c.want);
      }
    }
  }
}

// Corruption is a kind of failure, never a word in an error's text.
TEST(CorruptObjectErrorTest, DecidedByKindThroughWrapping) {
  struct Case {
    const char* name;
    Error err;
    bool corrupt;
  };
  // The first four hold words such as "corrupt" in a path, a context or a message, but no format
  // sentinel, and must count as other failures. The rest carry a sentinel, some of them below one
  // layer of context.
  const std::vector<Case> cases = {
      {"read error", Error::FromErrno(EIO, "read /r/objects/ab/x.obj"), false},
      {"read error under a header context",
       Error::FromErrno(EIO, "read /r/objects/ab/x.obj").Wrap("existing object header"), false},
      {"path holding corrupt words",
       Error::FromErrno(EACCES, "open /corrupt/not supported/does not match/x.obj")
           .Wrap("existing encrypted object is corrupt"),
       false},
      {"plain error with a corruption text", Error("encrypted object authentication failed"),
       false},
      {"short header", Error(ErrUnexpectedEOF).Wrap("existing object header"), true},
      {"empty file", Error(ErrEOF).Wrap("existing object header"), true},
      {"authentication",
       Error(ErrAuthenticationFailed).Wrap("existing encrypted object is corrupt"), true},
      {"header CRC", Error(ErrHeaderCRC).Wrap("existing encrypted object is corrupt"), true},
      {"bad frame", Error(ErrBadFrame, "zstd: Unknown frame descriptor"), true},
      {"other object", Error(ErrExistingMismatch), true},
      {"path/id", Error(ErrPathIDMismatch), true},
  };
  EXPECT_FALSE(internal::corruptObjectError(nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::corruptObjectError(&c.err), c.corrupt);
  }
}

// An object that cannot be read (here a folder in its place, under a root whose
// name holds "corrupt") is an I/O failure: the writer never tries to remove it.
TEST_F(StoreTest, ReuseForWriteKeepsAnObjectItCannotRead) {
  Bytes content = RandomContent(10000, 3);
  store_.Root = dir_.path() + "/corrupt object";
  ObjectID id = store_.ID(content);
  // A folder can be opened for reading, but reading from it fails, which gives a system error
  // rather than a format error.
  ASSERT_TRUE(MakeDirs(store_.PathOf(id), 0700));
  auto r = store_.ReuseExistingForWrite(id, content.size());
  ASSERT_FALSE(r.has_value());
  // A system error resets the count of stable looks each time, so removal is not attempted and the
  // wait runs out with the read failure as its cause.
  EXPECT_EQ(r.error().message(),
            "concurrent object publication did not complete: existing "
            "object header: read " +
                store_.PathOf(id) + ": Is a directory");
  // The folder must still be there after all the retries.
  EXPECT_TRUE(std::filesystem::is_directory(store_.PathOf(id)));
}

// An abandoned partial file: corrupt, and its size never changes.
TEST_F(StoreTest, ReuseForWriteRemovesAnAbandonedCorruptFileAfterSixLooks) {
  Bytes content = RandomContent(10000, 3);
  ObjectID id = store_.ID(content);
  Bytes valid = store_.EncodeWithID(content, id)->bytes;
  // The first 4000 bytes are long enough for the header to be read, so the file fails at
  // authentication, as one left by an interrupted writer would.
  WriteFile(store_.PathOf(id), ByteView(valid).first(4000));
  auto r = store_.ReuseExistingForWrite(id, content.size());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // False tells the caller that no object is there and that it has to write one.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(std::filesystem::exists(store_.PathOf(id)));
  EXPECT_EQ(clock_.sleeps, 5);  // six looks, five waits between them
  // The writer then publishes as usual.
  EXPECT_EQ(Put(content), id);
  EXPECT_EQ(store_.Get(id, true).value(), content);
}

TEST_F(StoreTest, ReuseForWriteWaitsForAFileThatIsStillGrowing) {
  Bytes content = RandomContent(10000, 3);
  ObjectID id = store_.ID(content);
  Bytes valid = store_.EncodeWithID(content, id)->bytes;
  // Past the 96 bytes of the first read, so every look fails in authentication and the final
  // message stays predictable.
  std::size_t written = 100;
  WriteFile(store_.PathOf(id), ByteView(valid).first(written));
  // Grows the file by one byte per wait. About 250 waits fit into the five seconds, which leaves
  // it near 350 bytes, far from the more than 10000 of the whole object. As the size differs at
  // each look, the stable count stays at zero and the file is not taken for abandoned.
  clock_.hook = [&] {
    // Never reaches the full size within the wait.
    WriteFile(store_.PathOf(id), ByteView(valid).first(++written));
  };
  auto r = store_.ReuseExistingForWrite(id, content.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "concurrent object publication did not complete: existing encrypted object is "
            "corrupt: encrypted object authentication failed");
  // Running out of time must not remove a file that was still changing.
  EXPECT_TRUE(std::filesystem::exists(store_.PathOf(id)));
}

TEST_F(StoreTest, ReuseForWriteFindsTheObjectOnceTheWriterFinishes) {
  Bytes content = RandomContent(10000, 3);
  ObjectID id = store_.ID(content);
  Bytes valid = store_.EncodeWithID(content, id)->bytes;
  WriteFile(store_.PathOf(id), ByteView(valid).first(1000));
  clock_.hook = [&] {
    // Three waits in, the file is completed. That is before the sixth look, at which an unchanged
    // partial file would be removed, so the next look finds a valid object.
    if (clock_.sleeps == 3) WriteFile(store_.PathOf(id), valid);
  };
  auto r = store_.ReuseExistingForWrite(id, content.size());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(*r);
}

// A slow writer: its partial file keeps one size, but the writer still holds its
// lock, so the clean-up must not remove it.
TEST_F(StoreTest, ReuseForWriteNeverRemovesAFileWhoseWriterHoldsItsLock) {
  Bytes content = RandomContent(10000, 3);
  ObjectID id = store_.ID(content);
  Bytes valid = store_.EncodeWithID(content, id)->bytes;
  WriteFile(store_.PathOf(id), ByteView(valid).first(4000));
  // Plays the slow writer with a handle of its own, which stays open, and so keeps the lock, until
  // the test ends.
  auto writer = OpenFile(store_.PathOf(id), O_WRONLY);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(platform::LockFileEx(
      writer->get(), platform::LOCKFILE_FAIL_IMMEDIATELY | platform::LOCKFILE_EXCLUSIVE_LOCK, 0,
      1));
  // From the sixth look on, each round tries to remove the file and is refused at once, because
  // the lock is requested without waiting. The refusal does not reset the count, so the attempts
  // go on until the deadline.
  auto r = store_.ReuseExistingForWrite(id, content.size());
  ASSERT_FALSE(r.has_value());
  // The Japanese text is the lock layer's message, saying that another process has locked part of
  // the file. It is compared literally, behind the two contexts added by the retry loop.
  EXPECT_EQ(
      r.error().message(),
      "concurrent object publication did not complete: corrupt object cannot be replaced: "
      "プロセスはファイルにアクセスできません。別のプロセスがファイルの一部をロックしています。");
  EXPECT_TRUE(std::filesystem::exists(store_.PathOf(id)));
  // Still the 4000 bytes planted above: the refused clean-up has neither removed nor shortened the
  // file.
  EXPECT_EQ(std::filesystem::file_size(store_.PathOf(id)), 4000u);
}

}  // namespace
}  // namespace kv::objectstore
