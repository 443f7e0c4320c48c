/*
 * Checks the tar writer and reader, Send and the error trailer against a restore stream built by
 * hand. Octal, Put, UstarHeader and Append lay that stream out without libarchive, so a change in
 * the wire form shows up even when writer and reader change together. GoldenStream then serves in
 * three ways: as the bytes TarWriter and Send must produce, as input that TarReader must split
 * into its four entries, and as raw material that the error cases cut or damage at known offsets.
 * The trailer tests work on plain strings.
 */
#include "internal/spyglass/transfer/stream.h"

#include <gtest/gtest.h>

#include "internal/base/eof.h"
#include "internal/spyglass/transfer/errors.h"
#include "internal/spyglass/transfer/receive.h"
#include "internal/spyglass/transfer/send.h"
#include "internal/spyglass/transfer/tar_stream.h"
#include "internal/spyglass/transfer/test_env.h"
#include "internal/spyglass/transfer/test_util.h"

namespace kv::spyglass::transfer {
namespace {

using testing::MemorySink;
using testing::MemorySource;
using testing::ToBytes;

// Fills digits from the right, three bits a digit, and leaves zeros in front: Octal(5, 11) is
// "00000000005". A value with more digits than `width` would lose its leading ones.
std::string Octal(std::uint64_t v, int width) {
  std::string out(width, '0');
  for (int i = width - 1; i >= 0 && v > 0; --i, v >>= 3) out[i] = static_cast<char>('0' + (v & 7));
  return out;
}

// Overwrites in place and does not grow `b`, so `at` plus the length of `s` must stay within it.
void Put(Bytes& b, std::size_t at, std::string_view s) {
  std::copy(s.begin(), s.end(), b.begin() + at);
}

// A ustar header for a regular file of mode 0600 and modification time 0, laid out
// field by field.
Bytes UstarHeader(std::string_view name, std::uint64_t size) {
  // Starting from zeros ends a name shorter than its field with NUL bytes and leaves the link and
  // owner name fields empty.
  Bytes h(512, 0);
  Put(h, 0, name);
  // The explicit length keeps the NUL at the end of the literal; six digits, a blank and that NUL
  // fill the eight-byte field.
  Put(h, 100, std::string("000600 \0", 8));
  Put(h, 108, std::string("000000 \0", 8));
  Put(h, 116, std::string("000000 \0", 8));
  Put(h, 124, Octal(size, 11) + " ");
  Put(h, 136, "00000000000 ");
  // The checksum is defined over the header with its own field read as eight blanks, so they must
  // stand here before the sum is taken.
  Put(h, 148, "        ");
  h[156] = '0';
  // The literal is split after the NUL because "\000" would be read as one octal escape. The field
  // holds "ustar", a NUL and the version "00", eight bytes in all.
  Put(h, 257,
      std::string("ustar\0"
                  "00",
                  8));
  Put(h, 329, std::string("000000 \0", 8));
  Put(h, 337, std::string("000000 \0", 8));
  unsigned sum = 0;
  for (std::uint8_t c : h) sum += c;
  // Six digits, a NUL and a blank replace the eight blanks.
  Put(h, 148, Octal(sum, 6) + std::string("\0 ", 2));
  return h;
}

// Rounds the total up to whole records: after a first header, "hello" brings the size to 517, and
// (517 + 511) / 512 * 512 is 1024. Empty content leaves 512 as it is. This relies on `out` being a
// multiple of 512 on entry.
void Append(Bytes& out, std::string_view name, std::string_view content) {
  Bytes h = UstarHeader(name, content.size());
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), content.begin(), content.end());
  out.resize((out.size() + 511) / 512 * 512, 0);
}

// Item 0 is a folder, so the stream carries content entries for items 1 and 2 alone. Their names
// use the item's index in the plan, not a count of files.
constexpr char kGoldenPlan[] = R"({"version":1,"items":[)"
                               R"({"path":"Docs","size":0,"directory":true,"mode":2147484141,)"
                               R"("modified_at":"2024-05-06T07:08:09Z","attributes":16},)"
                               R"({"path":"Docs/a.txt","size":5,"directory":false,"mode":420,)"
                               R"("modified_at":"2024-05-06T07:08:09.5Z","attributes":33},)"
                               R"({"path":"empty","size":0,"directory":false,"mode":384,)"
                               R"("modified_at":"0001-01-01T00:00:00Z","attributes":0}]})";

// The stream of kGoldenPlan with "hello" as Docs/a.txt.
Bytes GoldenStream() {
  Bytes out;
  Append(out, "plan.json", kGoldenPlan);
  Append(out, "files/1", "hello");
  Append(out, "files/2", "");
  Append(out, "complete.json", R"({"complete":true})");
  // Two zero records end the archive, with no padding to a larger block after them.
  out.resize(out.size() + 1024, 0);
  return out;
}

TEST(TarStreamTest, WriterProducesGoldenBytes) {
  MemorySink sink;
  auto writer = TarWriter::Open(sink);
  ASSERT_TRUE(writer.has_value());
  ASSERT_TRUE(writeJSONText(**writer, "plan.json", kGoldenPlan).has_value());
  ASSERT_TRUE((*writer)->WriteHeader("files/1", 5).has_value());
  ASSERT_TRUE((*writer)->WriteData(ToBytes("hello")).has_value());
  // No FinishEntry came before this, so WriteHeader itself has to pad the five bytes of files/1 to
  // a whole record.
  ASSERT_TRUE((*writer)->WriteHeader("files/2", 0).has_value());
  OrderedJson complete = OrderedJson::object();
  complete["complete"] = true;
  ASSERT_TRUE(writeJSON(**writer, "complete.json", complete).has_value());
  ASSERT_TRUE((*writer)->Close().has_value());
  const Bytes golden = GoldenStream();
  // Seven records: header and content for plan.json, files/1 and complete.json, and a lone header
  // for the empty files/2.
  EXPECT_EQ(golden.size(), 512u * 7 + 1024u);
  EXPECT_TRUE(sink.bytes == golden);
}

class SendGoldenTest : public testing::TransferTest {};

TEST_F(SendGoldenTest, SendProducesGoldenBytes) {
  auto plan = DecodePlan(kGoldenPlan);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(plan->Items[1].ModifiedAt, Time::FromUnix(1714979289, 500000000));
  MemorySink sink;
  // Item 2 has no content in the map, so StageFrom creates an empty file for it, matching its
  // planned size of 0.
  ASSERT_TRUE(Send({}, sink, *plan, testing::StageFrom({{1, "hello"}})).has_value());
  EXPECT_TRUE(sink.bytes == GoldenStream());
}

TEST(TarStreamTest, ReaderRoundTripsInAnyPieceSize) {
  // Pieces of one and seven bytes split headers across reads. 100000 exceeds the reader's buffer,
  // so the whole 4608-byte stream arrives in one read.
  for (std::size_t piece : {1u, 7u, 512u, 100000u}) {
    SCOPED_TRACE(piece);
    MemorySource source(GoldenStream(), piece);
    auto reader = TarReader::Open(source);
    ASSERT_TRUE(reader.has_value());
    std::vector<std::pair<std::string, std::string>> got;
    for (;;) {
      auto entry = (*reader)->Next();
      if (!entry) {
        EXPECT_TRUE(Is(entry.error(), ErrEOF)) << entry.error().message();
        break;
      }
      EXPECT_TRUE(entry->regular);
      auto content = (*reader)->ReadAll();
      ASSERT_TRUE(content.has_value());
      EXPECT_EQ(static_cast<std::int64_t>(content->size()), entry->size);
      got.emplace_back(entry->name, *content);
    }
    const std::vector<std::pair<std::string, std::string>> want = {
        {"plan.json", kGoldenPlan},
        {"files/1", "hello"},
        {"files/2", ""},
        {"complete.json", R"({"complete":true})"}};
    EXPECT_EQ(got, want);
  }
}

TEST(TarStreamTest, HugeEntryGetsPaxSize) {
  MemorySink sink;
  {
    auto writer = TarWriter::Open(sink);
    ASSERT_TRUE(writer.has_value());
    // 8 GiB is 8589934592, one more than eleven octal digits can hold, so it is the smallest size
    // that needs the extended header.
    ASSERT_TRUE((*writer)->WriteHeader("files/0", std::int64_t{8} << 30).has_value());
    // Dropped without Close: nothing more (no padding, no end marker) reaches the sink.
  }
  ASSERT_GE(sink.bytes.size(), 1024u);
  EXPECT_EQ(sink.bytes[156], 'x');  // a PAX extended header first
  const std::string text = testing::ToString(sink.bytes);
  EXPECT_NE(text.find("size=8589934592\n"), std::string::npos);
  MemorySource source(sink.bytes);
  auto reader = TarReader::Open(source);
  // Next needs no more than the headers, so the entry is readable although none of its content
  // follows.
  auto entry = (*reader)->Next();
  ASSERT_TRUE(entry.has_value()) << entry.error().message();
  EXPECT_EQ(entry->name, "files/0");
  EXPECT_EQ(entry->size, std::int64_t{8} << 30);
  EXPECT_EQ(sink.bytes.size() % 512, 0u);
}

TEST(TarStreamTest, ReaderErrors) {
  const Bytes golden = GoldenStream();
  struct Case {
    std::string name;
    Bytes data;
    std::string want;  // error of the first failing Next or Read
  };
  Bytes garbage(2048, 'x');
  // The header of files/1 damaged, and the stream ending right after it or one
  // record later: a damaged record is no early end.
  Bytes damaged(golden.begin(), golden.begin() + 1536);
  std::fill(damaged.begin() + 1024, damaged.end(), 'x');
  Bytes damaged_then_more = damaged;
  damaged_then_more.resize(2048, 0);
  // An entry whose long name fills three records of a pax header, cut inside them.
  MemorySink long_name;
  {
    auto writer = TarWriter::Open(long_name);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writeJSONText(**writer, std::string(1500, 'n'), "{}").has_value());
    ASSERT_TRUE((*writer)->Close().has_value());
  }
  // The 700 bytes after the first header end 188 bytes into the second record of the extended
  // header's content.
  const Bytes cut_pax(long_name.bytes.begin(), long_name.bytes.begin() + 512 + 700);
  // In the golden stream the plan's header ends at 512, its padded content at 1024 and the header
  // of files/1 at 1536. A cut at 1024 therefore falls between entries and gives a plain EOF, while
  // 600 falls inside an entry and 1100 inside a header.
  const std::vector<Case> cases = {
      {"empty", {}, "EOF"},
      {"short first record", Bytes(golden.begin(), golden.begin() + 100), "unexpected EOF"},
      {"cut inside the plan", Bytes(golden.begin(), golden.begin() + 600), "unexpected EOF"},
      {"cut inside a header", Bytes(golden.begin(), golden.begin() + 1100), "unexpected EOF"},
      {"cut at a record boundary", Bytes(golden.begin(), golden.begin() + 1024), "EOF"},
      {"not tar", garbage, "tar: Unrecognized archive format"},
      {"cut inside a long pax header", cut_pax, "unexpected EOF"},
      {"damaged last record", damaged, "tar: Damaged tar archive"},
      {"damaged record before the end", damaged_then_more, "tar: Damaged tar archive"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {1u, 7u, 512u, 100000u}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      MemorySource source(c.data, piece);
      auto reader = TarReader::Open(source);
      std::string err;
      // The bound ends the loop even if the reader reports no error; `err` then stays empty and
      // the comparison fails.
      for (int i = 0; i < 10 && err.empty(); ++i) {
        auto entry = (*reader)->Next();
        if (!entry) {
          err = entry.error().message();
          break;
        }
        auto content = (*reader)->ReadAll();
        if (!content) err = content.error().message();
      }
      EXPECT_EQ(err, c.want);
    }
  }
  // A failing source's error comes back unchanged.
  MemorySource failing(golden);
  // The plan's two records arrive whole, so the failure must surface at the next header and not
  // while the plan is read.
  failing.FailAt(1024, Error(ErrCancelled));
  auto reader = TarReader::Open(failing);
  ASSERT_TRUE((*reader)->Next().has_value());
  auto content = (*reader)->ReadAll();
  ASSERT_TRUE(content.has_value()) << content.error().message();
  auto next = (*reader)->Next();
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(Is(next.error(), ErrCancelled));
}

TEST(TrailerTest, EscapeTable) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // Multi-byte text is escaped byte by byte, so four kana become twelve escapes. Control bytes,
  // NUL included, must survive the round trip.
  const std::vector<Case> cases = {
      {"", ""},
      {"staged restore file size mismatch", "staged+restore+file+size+mismatch"},
      {"open C:\\x: access denied", "open+C%3A%5Cx%3A+access+denied"},
      {"a-b_c.d~e+f%", "a-b_c.d~e%2Bf%25"},
      {"ファイル", "%E3%83%95%E3%82%A1%E3%82%A4%E3%83%AB"},
      {std::string("\n\0\x7f", 3), "%0A%00%7F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeTrailer(c.text), c.escaped);
    auto back = UnescapeTrailer(c.escaped);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.text);
  }
  // Lower-case hex digits are accepted too, though EscapeTrailer writes upper-case ones. The
  // errors quote the bad escape and no more: "%" at the end of the text, "%zz" without the 1 after
  // it.
  EXPECT_EQ(*UnescapeTrailer("a%2bb%2Fc"), "a+b/c");
  EXPECT_EQ(UnescapeTrailer("50%").error().message(), "invalid URL escape \"%\"");
  EXPECT_EQ(UnescapeTrailer("%zz1").error().message(), "invalid URL escape \"%zz\"");
}

TEST(TrailerTest, ReceiveFailure) {
  const Error receive_error("restore stream incomplete: EOF");
  struct Case {
    std::string trailer;
    std::string want;
  };
  // An empty or undecodable trailer leaves the receiver's own error; a decodable one replaces it,
  // behind a fixed prefix.
  const std::vector<Case> cases = {
      {"", "restore stream incomplete: EOF"},
      {"%zz", "restore stream incomplete: EOF"},
      {"read+catalog%3A+object+missing",
       "復元データの展開に失敗しました: read catalog: object missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trailer);
    EXPECT_EQ(ReceiveFailure(receive_error, c.trailer).message(), c.want);
  }
}

}  // namespace
}  // namespace kv::spyglass::transfer
