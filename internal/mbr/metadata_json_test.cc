/*
 * Fixes the JSON form of the captured metadata: exact text and key order, omission of empty lists,
 * lenient reading and the error paths. Most tests start from Sample, encode it with ToJson and
 * compare the text or read it back with FromJson, while the reading tests parse JSON written by
 * hand.
 */
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/mbr/mbr.h"

namespace kv::mbr {
namespace {

// 512 zero bytes ending in 0x55 0xAA, and their standard Base64.
Bytes BootRecord() {
  Bytes b(512, 0);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}
// 510 zero bytes are 170 groups of three and give 680 'A's. The two signature bytes left over
// become "Vao" and one padding character.
const std::string kBootRecordBase64 = std::string(680, 'A') + "Vao=";

Metadata Sample() {
  Metadata m;
  m.DiskNumber = 1;
  m.Size = 67108864;
  m.LogicalSector = 512;
  m.PhysicalSector = 4096;
  // This is 0xDEADBEEF. It has the top bit set, so the golden text also shows that the signature
  // is written as an unsigned number.
  m.Signature = 3735928559;
  m.LBA0 = BootRecord();
  m.Primary = {Entry{7, 2048, 6144, true}, Entry{15, 8192, 65536, false}, Entry{}, Entry{}};
  m.EBR = {Sector{8192, BootRecord()}};
  m.Logical = {Entry{131, 10240, 2048, false}};
  return m;
}

TEST(MetadataJson, Golden) {
  const std::string entry_empty = R"({"type":0,"start_lba":0,"sectors":0,"active":false})";
  const std::string want =
      R"({"disk_number":1,"size":67108864,"logical_sector":512,"physical_sector":4096,)"
      R"("disk_signature":3735928559,"lba0":")" +
      kBootRecordBase64 +
      R"(",)"
      R"("primary":[{"type":7,"start_lba":2048,"sectors":6144,"active":true},)"
      R"({"type":15,"start_lba":8192,"sectors":65536,"active":false},)" +
      entry_empty + "," + entry_empty +
      "],"
      R"("ebr":[{"lba":8192,"data":")" +
      kBootRecordBase64 +
      R"("}],)"
      R"("logical":[{"type":131,"start_lba":10240,"sectors":2048,"active":false}]})";
  EXPECT_EQ(JsonCompact(ToJson(Sample())), want);
}

TEST(MetadataJson, EmptyChainLeftOut) {
  Metadata m = Sample();
  m.EBR.clear();
  m.Logical.clear();
  const std::string json = JsonCompact(ToJson(m));
  // With both lists gone, "primary" is the last key and its closing bracket ends the object.
  EXPECT_TRUE(json.ends_with(R"("active":false}]})")) << json;
  EXPECT_EQ(json.find("ebr"), std::string::npos);
  // The closing quote keeps "logical_sector" from matching.
  EXPECT_EQ(json.find("logical\""), std::string::npos);
}

TEST(MetadataJson, RoundTrip) {
  for (bool with_chain : {true, false}) {
    SCOPED_TRACE(with_chain);
    Metadata m = Sample();
    if (!with_chain) {
      m.EBR.clear();
      m.Logical.clear();
    }
    // Goes through the indented form, so reading is also shown not to depend on the compact
    // layout.
    auto parsed = ParseJson(JsonIndent(ToJson(m)));
    ASSERT_TRUE(parsed.has_value());
    Metadata back;
    ASSERT_TRUE(FromJson(*parsed, back).has_value());
    // Compares whole structs, so a field missing from the record table fails here once its sample
    // value differs from the default.
    EXPECT_EQ(back, m);
  }
}

TEST(MetadataJson, LenientRead) {
  // Mixes key case, an unknown key, an entry with missing fields and a null entry. The four-byte
  // "lba0" is accepted, so reading does not enforce the 512-byte length.
  auto parsed = ParseJson(R"({"DISK_NUMBER":2,"Primary":[{"TYPE":7,"active":true},null],"extra":1,)"
                          R"("lba0":"VaoAAA=="})");
  ASSERT_TRUE(parsed.has_value());
  Metadata m;
  ASSERT_TRUE(FromJson(*parsed, m).has_value());
  EXPECT_EQ(m.DiskNumber, 2);
  EXPECT_EQ(m.Primary[0], (Entry{7, 0, 0, true}));
  EXPECT_EQ(m.LBA0, (Bytes{0x55, 0xAA, 0, 0}));
  EXPECT_TRUE(m.EBR.empty());
}

TEST(MetadataJson, ReadErrors) {
  struct Case {
    const char* json;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {R"({"lba0":"not base64!"})", "lba0: "},
      {R"({"lba0":"Vao"})", "lba0: "},  // padding is required
      {R"({"lba0":5})", "lba0: "},
      {R"({"primary":[{"type":300}]})", "primary: 0: type: "},
      {R"({"ebr":[{"lba":1,"data":"@@@@"}]})", "ebr: 0: data: "},
      {R"({"logical":{}})", "logical: not an array"},
      {R"({"size":-1})", "size: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = ParseJson(c.json);
    ASSERT_TRUE(parsed.has_value());
    Metadata m;
    auto r = FromJson(*parsed, m);
    ASSERT_FALSE(r.has_value());
    // Only the path to the bad value is compared, except for the list case, which includes its
    // cause.
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
  }
}

}  // namespace
}  // namespace kv::mbr
