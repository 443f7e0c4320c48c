/*
 * Checks positioned reads on a ten-byte file whose digits equal their offsets, so a wrong offset
 * shows in the text. It also covers a negative offset, a closed reader and a missing file.
 */
#include "internal/base/reader_at.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "internal/base/eof.h"
#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"

namespace kv {
namespace {

class NativeFileReaderAtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    path_ = dir_ + "/image";
    // The file is made and written before any reader opens it, and O_EXCL makes the setup fail if
    // the path already exists.
    auto fd = OpenFile(path_, O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(WriteAll(fd->get(),
                         ByteView(reinterpret_cast<const std::uint8_t*>("0123456789"), 10), path_));
  }
  testing::TempDir temp_;
  std::string dir_, path_;
};

TEST_F(NativeFileReaderAtTest, PositionedReads) {
  auto r = NativeFileReaderAt::Open(path_);
  ASSERT_TRUE(r) << r.error().message();
  struct Case {
    std::int64_t offset;
    std::size_t n;
    std::string want;
    bool eof;
  };
  // Reading all 10 bytes from offset 0 fills the buffer, so no end is reported although the file
  // is used up. The end shows only when bytes are lacking: 5 asked at 7 give 3, and 1 asked at 10
  // gives none.
  for (const Case& c : std::vector<Case>{{2, 3, "234", false},
                                         {0, 10, "0123456789", false},
                                         {7, 5, "789", true},
                                         {10, 1, "", true}}) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.n, '?');
    ReadAtResult got =
        r->ReadAt(std::span(reinterpret_cast<std::uint8_t*>(buf.data()), buf.size()), c.offset);
    EXPECT_EQ(buf.substr(0, got.count), c.want);
    EXPECT_EQ(got.eof(), c.eof);
    EXPECT_EQ(got.error.has_value(), c.eof);
  }
  std::uint8_t one;
  ReadAtResult negative = r->ReadAt(std::span(&one, 1), -1);
  ASSERT_TRUE(negative.error);
  // A refused offset must not look like the end of the input, or a caller would stop quietly.
  EXPECT_FALSE(negative.eof());
  EXPECT_EQ(negative.error->message(), "read " + path_ + " at offset -1: Invalid argument");
  // Closing comes last because the reader cannot be used for reading afterwards.
  ASSERT_TRUE(r->Close());
  ReadAtResult closed = r->ReadAt(std::span(&one, 1), 0);
  ASSERT_TRUE(closed.error);
  EXPECT_TRUE(closed.error->Has(std::errc::bad_file_descriptor));
}

TEST(NativeFileReaderAtOpenTest, MissingFileIsNotFound) {
  auto r = NativeFileReaderAt::Open("/nonexistent/kv/image");
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsNotFound(r.error()));
}

}  // namespace
}  // namespace kv
