/*
 * Pins down the format of repository.json and how strictly it is read. The first tests work on
 * text and structs alone: exact encoding, lenient decoding, exact error texts, and validation as a
 * separate step after decoding. The LoadInfo tests then run the whole path of open, decode and
 * validate on real files, including links and a FIFO in place of the file.
 */
#include "internal/repository/info.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "internal/base/testing/temp_dir.h"

namespace kv::repository {
namespace {

// Compares with a literal text so that a change in key order, indentation or the final line feed
// is noticed.
TEST(InfoTest, GoldenFile) {
  // The second argument is nanoseconds: 120000000 is 0.12 s and is written as ".12", without
  // trailing zeros.
  Info info{"00010203-0405-4607-8809-0a0b0c0d0e0f", 1, Time::FromUnix(1700000000, 120000000),
            "append_only"};
  const std::string want =
      "{\n"
      "  \"repository_id\": \"00010203-0405-4607-8809-0a0b0c0d0e0f\",\n"
      "  \"format_version\": 1,\n"
      "  \"created_at\": \"2023-11-14T22:13:20.12Z\",\n"
      "  \"write_mode\": \"append_only\"\n"
      "}\n";
  EXPECT_EQ(EncodeInfo(info), want);
  auto back = DecodeInfo(want);
  // The text after << is evaluated only when the check fails, so error() is not called on a good
  // result.
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, info);
}

TEST(InfoTest, LenientDecoding) {
  // Both spellings of the ID key match the same member, so they count as duplicates and the later
  // "b" replaces "a".
  auto info =
      DecodeInfo(R"({"Repository_ID":"a","repository_id":"b","FORMAT_VERSION":1,"extra":[1,2],)"
                 R"("write_mode":"mutable"})");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->RepositoryID, "b");  // the last of the duplicates
  EXPECT_EQ(info->FormatVersion, 1);
  EXPECT_EQ(info->WriteMode, "mutable");
  // The key is absent, which leaves the zero time; a created_at that is present but malformed is
  // an error instead.
  EXPECT_TRUE(info->CreatedAt.IsZero());
}

TEST(InfoTest, DecodingFailures) {
  // The texts name what failed and where, never the file's content.
  struct Case {
    std::string text;
    std::string want;
  };
  // Offsets count bytes from 0. The cut object is 21 bytes long, so offset 21 is its end, where a
  // comma or brace should follow; the password-style line fails at its first byte.
  for (const Case& c : std::vector<Case>{
           {"", "decode repository info: invalid JSON: syntax error at offset 0"},
           {"{\"repository_id\": \"x\"",
            "decode repository info: invalid JSON: syntax error at offset 21"},
           {"root:$6$secret-hash:19000:0:99999:7:::\n",
            "decode repository info: invalid JSON: syntax error at offset 0"},
           {"{\"format_version\": \"1\"}",
            "decode repository info: format_version: json: expected a number"},
           {"{\"created_at\": \"secret-yesterday\"}",
            "decode repository info: created_at: invalid RFC 3339 time"},
           {"[1]", "decode repository info: not a JSON object"},
       }) {
    SCOPED_TRACE(c.text);
    auto got = DecodeInfo(c.text);
    ASSERT_FALSE(got.has_value());
    // The whole text is compared, so a message that began to quote its input would fail here.
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(InfoTest, Validation) {
  const std::string id = "00010203-0405-4607-8809-0a0b0c0d0e0f";
  struct Case {
    const char* name;
    Info info;
    const char* want;  // null: valid
  };
  // The order of the tests matters too: with ID "x", version 2 and mode "x" all wrong, the version
  // error must win. Each case leaves CreatedAt at zero, which validation does not look at.
  const std::vector<Case> cases = {
      {"canonical", {id, 1, {}, "append_only"}, nullptr},
      {"mutable", {id, 1, {}, "mutable"}, nullptr},
      {"upper case", {"00010203-0405-4607-8809-0A0B0C0D0E0F", 1, {}, "append_only"}, nullptr},
      {"32 digits", {"000102030405460788090a0b0c0d0e0f", 1, {}, "append_only"}, nullptr},
      {"braces", {"{" + id + "}", 1, {}, "append_only"}, nullptr},
      {"urn", {"urn:uuid:" + id, 1, {}, "append_only"}, nullptr},
      {"version 2 with everything else wrong", {"x", 2, {}, "x"}, "unsupported repository format"},
      {"version 0 (missing)", {id, 0, {}, "append_only"}, "unsupported repository format"},
      {"bad ID", {"not-a-uuid", 1, {}, "append_only"}, "invalid repository ID"},
      {"empty ID", {"", 1, {}, "append_only"}, "invalid repository ID"},
      {"mode case", {id, 1, {}, "Append_Only"}, "invalid repository write mode"},
      {"empty mode", {id, 1, {}, ""}, "invalid repository write mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = validateInfo(c.info);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST(InfoTest, LoadInfo) {
  kv::testing::TempDir dir;
  // The folder exists but is empty, so not-found refers to repository.json itself.
  auto missing = LoadInfo(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));

  // The temporary stream is closed at the end of this statement, so the content is in the file
  // before LoadInfo reads it.
  std::ofstream(dir.path() + "/repository.json") << "{\"repository_id\": \"00010203";
  auto cut = LoadInfo(dir.path());
  ASSERT_FALSE(cut.has_value());
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(cut.error().message().rfind("decode repository info: ", 0), 0u)
      << cut.error().message();
}

TEST(InfoTest, LoadInfoNeverFollowsALinkAtTheFile) {
  kv::testing::TempDir dir;
  const std::string repo = dir.path() + "/repo";
  const std::string secret = dir.path() + "/shadow";
  ASSERT_EQ(::mkdir(repo.c_str(), 0700), 0);
  std::ofstream(secret) << "root:$6$secret-hash:19000:0:99999:7:::\n";
  const std::string info_path = repo + "/repository.json";
  ASSERT_EQ(::symlink(secret.c_str(), info_path.c_str()), 0);
  auto linked = LoadInfo(repo);
  ASSERT_FALSE(linked.has_value());
  // ELOOP shows that the open itself refused the link, before any content was read or decoded.
  EXPECT_TRUE(linked.error().Has(std::errc::too_many_symbolic_link_levels))
      << linked.error().message();
  // The word stands in the target's content and not in its file name, "shadow", so finding it
  // would mean that content leaked.
  EXPECT_EQ(linked.error().message().find("secret"), std::string::npos);

  // Something other than a file (a FIFO would block a plain open) is refused at once.
  ASSERT_EQ(::unlink(info_path.c_str()), 0);
  // The name has to be free first, as mkfifo fails on an existing one.
  ASSERT_EQ(::mkfifo(info_path.c_str(), 0600), 0);
  auto fifo = LoadInfo(repo);
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().message(), "open " + info_path + ": not a regular file");

  // The root itself may be a link the user chose.
  ASSERT_EQ(::unlink(info_path.c_str()), 0);
  // LoadInfo validates what it decodes, so this needs a real UUID, version 1 and a known mode; the
  // zero time must also survive encoding and parsing.
  Info info{"7c9e6679-7425-40de-944b-e07fc1f90ae7", 1, Time(), "append_only"};
  std::ofstream(info_path) << EncodeInfo(info);
  const std::string via = dir.path() + "/via";
  ASSERT_EQ(::symlink(repo.c_str(), via.c_str()), 0);
  // Links are refused only below the root, so the same file loads through `via`.
  auto loaded = LoadInfo(via);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->RepositoryID, info.RepositoryID);
}

}  // namespace
}  // namespace kv::repository
