/*
 * Tests previews at two levels. PreviewTest sends GET /api/preview requests to a host and checks
 * status, headers, body and error text, while PictureTest calls the picture functions directly on
 * bytes made at run time. SetUpTestSuite stores the files that the requests name, so a path used
 * in a test must match one listed there unless a refusal is expected. The generation it creates
 * goes into each request through Preview.
 */
#include <gtest/gtest.h>

#include "internal/spyglass/api/picture.h"
#include "internal/spyglass/api/picture_testing.h"
#include "internal/spyglass/api/test_fixture.h"

namespace kv::spyglass::api {
namespace {

using testing::ErrorBody;
using testing::Host;
using testing::Machine;
using testing::Repo;

constexpr char kMe[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class PreviewTest : public testing::SharedRepositoryTest<PreviewTest> {
 protected:
  PreviewTest() : SharedRepositoryTest(kMe) {}
  // gtest runs this once, before the first test of the suite. The tests then share repo_ and gen_,
  // so one that changed them would affect the others.
  static void SetUpTestSuite() {
    repo_ = new Repo();
    Machine& me = repo_->AddMachine(kMe, "");
    // 3 MiB of text whose 1 MiB boundary falls inside a three-byte character.
    std::string long_text(1048575, 'a');
    while (long_text.size() < (3u << 20)) long_text += "あ";
    std::string nul_text = "abc";
    // Added on its own because a NUL inside the literal would end the string there.
    nul_text.push_back('\0');
    // Not text, and longer than what a preview reads.
    std::string huge = "\xff" + std::string(12 << 20, 'a');
    // A partition image whose first bytes would pass as text.
    kv::testing::TempDir scratch;
    const std::string image = scratch.Join("p2.img");
    // The temporary stream is destroyed at the end of the statement, so the file is flushed and
    // closed before Image is given its path.
    std::ofstream(image) << "partition bytes\n" << std::string(70000, 'p');
    // The sizes are picked to hit single checks. 8001 x 5000 is 40005000 pixels, just over the
    // limit. The 60 bytes kept of broken.png hold the full 33 bytes of signature and header, so
    // its format is recognised and the failure comes from decoding.
    gen_ = repo_->AddGeneration(
        me, 0,
        {Repo::Folder("docs"), repo_->File(me, "docs/empty.txt", ""),
         repo_->File(me, "docs/notes.txt", "こんにちは\nKelvora\n"),
         repo_->File(me, "docs/long.txt", long_text), repo_->File(me, "docs/nul.txt", nul_text),
         repo_->File(me, "docs/sjis.txt", "\x82\xa0\x82\xa2"),
         repo_->File(me, "docs/huge.bin", huge),
         repo_->File(me, "pics/a.png", testing::MakePNG(3, 2)),
         repo_->File(me, "pics/b.jpg", testing::MakeJPEG(16, 8)),
         repo_->File(me, "pics/c.gif", testing::MakeGIF(5, 4)),
         repo_->File(me, "pics/big.png", testing::PNGHeaderOnly(8001, 5000)),
         repo_->File(me, "pics/zero.png", testing::PNGHeaderOnly(0, 5)),
         repo_->File(me, "pics/broken.png", testing::MakePNG(40, 40).substr(0, 60)),
         repo_->File(me, "pics/x.bmp", std::string("BM\x36\0\0\0\0\0", 8)),
         repo_->Image(me, "@partition/d0/p2", image)});
  }
  // The path is escaped because it may hold backslashes or an @. The machine goes in as it is, and
  // may be empty to test the refusal.
  testing::Reply Preview(const std::string& path, const std::string& machine = kMe) {
    return host_->Get("/api/preview?machine=" + machine + "&generation=" + gen_ +
                      "&path=" + httpx::QueryEscape(path));
  }
};

TEST_F(PreviewTest, Texts) {
  // The backslashes must be cleaned to the stored path docs/notes.txt for this to be found.
  auto notes = Preview("\\docs\\notes.txt");
  ASSERT_EQ(notes.status, 200) << notes.body;
  EXPECT_EQ(notes.body, "こんにちは\nKelvora\n");
  EXPECT_EQ(notes.headers.Value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(notes.headers.Value("Cache-Control"), "no-store");
  EXPECT_EQ(notes.headers.Value("X-Preview-Truncated"), "false");

  auto empty = Preview("docs/empty.txt");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(empty.headers.Value("X-Preview-Truncated"), "false");

  auto cut = Preview("docs/long.txt");
  ASSERT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body.size(), 1048575u);  // the split character is dropped whole
  EXPECT_EQ(cut.headers.Value("X-Preview-Truncated"), "true");
}

TEST_F(PreviewTest, RefusalsAndTheirTexts) {
  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  // big.png and zero.png have no picture data, so getting kPreviewTooLarge instead of "invalid
  // image: ..." shows that the size is judged before decoding. huge.bin is one byte over 12 MiB
  // and gets 413 without a look at its format.
  for (const auto& tc : std::vector<Case>{
           {"docs/nul.txt", 415, kPreviewUnsupported},
           {"docs/sjis.txt", 415, kPreviewUnsupported},
           {"pics/x.bmp", 415, kPreviewUnsupported},
           {"docs/huge.bin", 413, "image preview exceeds 12 MiB limit"},
           {"pics/big.png", 415, kPreviewTooLarge},
           {"pics/zero.png", 415, kPreviewTooLarge},
           {"docs", 404, "cannot read directory contents"},
           // Files inside partition images have no preview, nor has the image itself.
           {"@partition/d0/p2", 404, "partition image has no preview"},
           {"\\@partition\\d0\\p2", 404, "partition image has no preview"},
       }) {
    SCOPED_TRACE(tc.path);
    auto r = Preview(tc.path);
    EXPECT_EQ(r.status, tc.status);
    // Comparing inside EXPECT_TRUE keeps a failure from printing a whole body; 200 bytes are
    // shown.
    EXPECT_TRUE(r.body == ErrorBody(tc.status, tc.error)) << r.body.substr(0, 200);
  }
  auto broken = Preview("pics/broken.png");
  EXPECT_EQ(broken.status, 415);
  // Only the prefix is fixed, since the rest of the message is libpng's. rfind from position 0 can
  // match at the start alone.
  EXPECT_EQ(broken.json()["error"].get<std::string>().rfind("invalid image: ", 0), 0u)
      << broken.body;
  EXPECT_EQ(Preview("nothing.txt").status, 404);
  EXPECT_EQ(Preview("docs/notes.txt", "").body, ErrorBody(403, "machine access denied"));
}

TEST_F(PreviewTest, PicturesComeBackAsPNGOfTheSamePixels) {
  struct Case {
    std::string path;
    std::uint32_t w, h;
  };
  for (const auto& tc :
       std::vector<Case>{{"pics/a.png", 3, 2}, {"pics/b.jpg", 16, 8}, {"pics/c.gif", 5, 4}}) {
    SCOPED_TRACE(tc.path);
    auto r = Preview(tc.path);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.Value("Content-Type"), "image/png");
    EXPECT_EQ(r.headers.Value("Cache-Control"), "no-store");
    EXPECT_EQ(r.headers.Value("X-Content-Type-Options"), "nosniff");
    Bytes rgba;
    // PNGSize decodes the whole body, so a match also shows that the reply is a readable PNG.
    EXPECT_EQ(testing::PNGSize(r.body, &rgba), std::make_pair(tc.w, tc.h));
    // The PNG source is lossless and can be compared exactly. Pixel (2, 1) in a picture 3 wide
    // starts at byte (1 * 3 + 2) * 4 = 20.
    if (tc.path == "pics/a.png") {
      // Pixel (2, 1) is (2, 1, 7, 255).
      EXPECT_EQ(Bytes(rgba.begin() + 20, rgba.begin() + 24), (Bytes{2, 1, 7, 255}));
    }
  }
}

TEST(PictureTest, DimensionLimitIsCheckedBeforeDecoding) {
  // 8000 x 5000 is at the limit and passes the check; with no picture data after
  // the header it then fails to decode.
  auto at_limit = previewImagePNG(AsBytes(testing::PNGHeaderOnly(8000, 5000)));
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().message().rfind("invalid image: ", 0), 0u);
  auto over = previewImagePNG(AsBytes(testing::PNGHeaderOnly(8001, 5000)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), kPreviewTooLarge);
  // A GIF screen over the limit, a JPEG header claiming too much.
  std::string gif = testing::MakeGIF(2, 2);
  // Bytes 6 to 9 hold the screen size, low byte first: 0xFFFF x 0x03FF is 65535 * 1023 = 67042305
  // pixels. The frame itself stays 2 x 2, so it is the screen that is refused.
  gif[6] = '\xff';
  gif[7] = '\xff';
  gif[8] = '\xff';
  gif[9] = '\x03';
  auto g = previewImagePNG(AsBytes(gif));
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), kPreviewTooLarge);
  std::string jpeg = testing::MakeJPEG(8, 8);
  // FF C0 marks a baseline frame header. Two marker bytes, two of length and one of precision come
  // before height and width, which therefore fill sof + 5 to sof + 8.
  std::size_t sof = jpeg.find("\xff\xc0");
  ASSERT_NE(sof, std::string::npos);
  // Each side becomes 0x7F7F = 32639. That is below libjpeg's own limit for a side, so the header
  // still parses and the pixel limit does the refusing.
  for (std::size_t i = sof + 5; i < sof + 9; ++i) jpeg[i] = '\x7f';
  auto j = previewImagePNG(AsBytes(jpeg));
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message(), kPreviewTooLarge);
}

TEST(PictureTest, HeadersAndFrames) {
  auto png = readPictureHeader(AsBytes(testing::MakePNG(7, 9)));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 7u);
  EXPECT_EQ(png->height, 9u);
  auto jpg = readPictureHeader(AsBytes(testing::MakeJPEG(33, 17)));
  ASSERT_TRUE(jpg);
  EXPECT_EQ(jpg->format, PictureFormat::kJPEG);
  EXPECT_EQ(jpg->width, 33u);
  // The length is passed because the literal holds a NUL: 4 bytes and the 7 of "garbage" make 11.
  // The first three pass the JPEG test, so it is libjpeg's parse that fails.
  EXPECT_FALSE(readPictureHeader(AsBytes(std::string("\xff\xd8\xff\x00garbage", 11))));
  // Four bytes are fewer than the ten a GIF header needs.
  EXPECT_FALSE(readPictureHeader(AsBytes("GIF8")));
  // An interlaced GIF of several frames: the first frame, rows in place.
  auto out = previewImagePNG(AsBytes(testing::MakeGIF(4, 9, true, 3)));
  ASSERT_TRUE(out) << out.error().message();
  Bytes rgba;
  ASSERT_EQ(testing::PNGSize(std::string(out->begin(), out->end()), &rgba), std::make_pair(4u, 9u));
  // MakeGIF gives pixel x of row y in frame f the index (x + y + f) % 2, so the first pixel of
  // each even row is red in frame 0. The second frame would give the reverse, and rows left in
  // storage order would put row 8 at place 1 and fail there. A row is 4 * 4 = 16 bytes.
  for (int y = 0; y < 9; ++y) {
    SCOPED_TRACE(y);
    const std::uint8_t* p = rgba.data() + y * 16;
    // Index 0 (red) where x + y is even.
    EXPECT_EQ(p[0], y % 2 == 0 ? 255 : 0);
  }
  EXPECT_TRUE(isTextPreview(AsBytes("")));
  // 0xC3 opens a two-byte character whose second byte is absent.
  EXPECT_FALSE(isTextPreview(AsBytes("\xc3")));
}

}  // namespace
}  // namespace kv::spyglass::api
