#include "internal/repository/info.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/repository/testing_tempdir.h"

namespace kv::repository {
namespace {

TEST(InfoTest, GoldenFile) {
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
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, info);
}

TEST(InfoTest, LenientDecoding) {
  auto info =
      DecodeInfo(R"({"Repository_ID":"a","repository_id":"b","FORMAT_VERSION":1,"extra":[1,2],)"
                 R"("write_mode":"mutable"})");
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->RepositoryID, "b");  // the last of the duplicates
  EXPECT_EQ(info->FormatVersion, 1);
  EXPECT_EQ(info->WriteMode, "mutable");
  EXPECT_TRUE(info->CreatedAt.IsZero());
}

TEST(InfoTest, DecodingFailures) {
  for (const char* text : {"", "{\"repository_id\": \"x\"", "{\"format_version\": \"1\"}",
                           "{\"created_at\": \"yesterday\"}", "[1]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(DecodeInfo(text).has_value());
  }
}

TEST(InfoTest, Validation) {
  const std::string id = "00010203-0405-4607-8809-0a0b0c0d0e0f";
  struct Case {
    const char* name;
    Info info;
    const char* want;  // null: valid
  };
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
  testing::ScratchDir dir;
  auto missing = LoadInfo(dir.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));

  std::ofstream(dir.path() + "/repository.json") << "{\"repository_id\": \"00010203";
  auto cut = LoadInfo(dir.path());
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().message().rfind("decode repository info: ", 0), 0u)
      << cut.error().message();
}

}  // namespace
}  // namespace kv::repository
