/*
 * Checks the NetBIOS query bytes and each stage of reading a reply, from skipping names to
 * choosing one. Replies come from the NBStatReply builder, whose question section is taken from
 * nbStatQuery, and are then cut at computed offsets to reach particular errors. The golden query
 * is therefore spelled out by hand, so that an error shared by query and builder would still be
 * noticed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/transport/nbstat_test_util.h"
#include "internal/transport/transport_internal.h"

namespace kv::transport {
namespace {

using testing::NameEntry;
using testing::NBStatReply;

TEST(NBStatQueryTest, GoldenBytes) {
  const std::string golden =
      "1234"          // transaction ID
      "0000"          // flags: a query
      "0001"          // one question
      "000000000000"  // no answers, authority or additional records
      "20"            // name length
      "434b"
      "434143414341434143414341434143414341434143414341434143414341"  // 15 x "CA"
      "00"                                                            // end of the name
      "0021"                                                          // NBSTAT
      "0001";                                                         // IN
  Bytes query = nbStatQuery(0x1234);
  EXPECT_EQ(query.size(), 50u);
  EXPECT_EQ(HexEncode(query), golden);
  std::string name = "CK";
  for (int i = 0; i < 15; ++i) name += "CA";
  // The name starts after the 12 header bytes and the length byte, and its 32 letters end at 45.
  EXPECT_EQ(std::string(query.begin() + 13, query.begin() + 45), name);
  Bytes other = nbStatQuery(0xBEEF);
  EXPECT_EQ(other[0], 0xBE);
  EXPECT_EQ(other[1], 0xEF);
  // Only the two ID bytes may differ between queries.
  EXPECT_TRUE(std::equal(other.begin() + 2, other.end(), query.begin() + 2));
}

TEST(EncodeNetBIOSNameTest, HalfBytesAsLetters) {
  EXPECT_EQ(encodeNetBIOSName("*"), "CK");
  EXPECT_EQ(encodeNetBIOSName(" "), "CA");
  // The explicit length keeps the null byte in the string. Zero halves give 'A', and halves of 15
  // give 'P', the sixteenth letter.
  EXPECT_EQ(encodeNetBIOSName(std::string("\x00\xff", 2)), "AAPP");
}

// Runs whole replies through parseNBStatName, comparing either the chosen name or the exact error
// text.
TEST(ParseNBStatNameTest, Table) {
  const std::uint16_t id = 0x4d2;
  // The flags lack 0x8000, so both of these are unique names and may be chosen.
  const NameEntry filesrv{"FILESRV", 0x20, 0x0400};
  const NameEntry wks{"WKS01", 0x00, 0x0400};
  struct Case {
    const char* name;
    Bytes reply;
    std::string want;  // the name, or the error text
    bool ok;
  };
  auto reply = [&](std::vector<NameEntry> names) { return NBStatReply(id).Names(names).Build(); };
  // The pointer's offset, 0x0C, is 12, where the question's name begins right after the header.
  Bytes compressed = NBStatReply(id).Names({filesrv}).PointerName().Build();
  Bytes short_reply = reply({filesrv});
  // One byte less than the 12-byte header.
  short_reply.resize(11);
  // A query has the right ID but not the response bit, so it must be refused even though the ID
  // matches.
  Bytes echoed = nbStatQuery(id);
  Bytes truncated_question = NBStatReply(id).Build();
  // The encoded name takes 1 + 32 + 1 = 34 bytes, so the question should end at 50, but the reply
  // stops at 48.
  truncated_question.resize(12 + 34 + 2);  // the name and half of type and class
  Bytes truncated_answer = reply({filesrv});
  // The question ends at 50 and the answer's name at 84. The fixed fields after it need 10 bytes
  // and find 9.
  truncated_answer.resize(50 + 34 + 9);
  Bytes truncated_rdata = reply({filesrv});
  // The data is 1 + 18 + 46 = 65 bytes long. Cutting 60 leaves 5, while the length field still
  // says 65.
  truncated_rdata.resize(truncated_rdata.size() - 60);
  // In "count beyond the data" the count is 5 with one real entry. The 46 statistics bytes then
  // yield two more entries with suffix 0x11, which is never chosen, and the last 10 bytes are too
  // few for another, so the loop ends with WKS01.
  const std::vector<Case> cases = {
      {"file server first", reply({filesrv, wks}), "FILESRV", true},
      {"file server after workstation", reply({wks, filesrv}), "FILESRV", true},
      {"workstation only", reply({wks}), "WKS01", true},
      {"group names are skipped", reply({{"FILESRV", 0x20, 0x8400}, wks}), "WKS01", true},
      {"only a group name", reply({{"WORKGROUP", 0x00, 0x8400}}), "no unique NetBIOS name", false},
      {"underscore is skipped", reply({{"FILE_SRV", 0x20, 0}, wks}), "WKS01", true},
      {"leading hyphen is skipped", reply({{"-FILESRV", 0x20, 0}, wks}), "WKS01", true},
      {"other suffixes are never chosen", reply({{"FILESRV", 0x03, 0}, {"MSBROWSE", 0x1d, 0}}),
       "no unique NetBIOS name", false},
      {"first of each kind wins", reply({{"ONE", 0x00, 0}, {"TWO", 0x00, 0}}), "ONE", true},
      {"count beyond the data", NBStatReply(id).Names({wks}).Count(5).Build(), "WKS01", true},
      {"other answer type first", NBStatReply(id).OtherAnswer().Names({wks}).Build(), "WKS01",
       true},
      {"compression pointer as the answer name", compressed, "FILESRV", true},
      {"no answer", NBStatReply(id).Build(), "no unique NetBIOS name", false},
      {"wrong transaction", NBStatReply(id + 1).Names({filesrv}).Build(),
       "NetBIOS transaction mismatch", false},
      {"the request itself", echoed, "NetBIOS query echoed", false},
      {"short", short_reply, "short NetBIOS response", false},
      {"truncated question", truncated_question, "truncated NetBIOS question", false},
      {"truncated answer", truncated_answer, "truncated NetBIOS answer", false},
      {"truncated rdata", truncated_rdata, "truncated NetBIOS rdata", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseNBStatName(c.reply, id);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(SkipDNSNameTest, Table) {
  // Makes n one-letter labels and an end byte, 2n + 1 bytes in all, so 15 labels end at 31.
  auto labels = [](int n) {
    Bytes b;
    for (int i = 0; i < n; ++i) {
      b.push_back(1);
      b.push_back('a');
    }
    b.push_back(0);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t pos;
    std::size_t end;  // where the name ends; 0 for an error
    std::string error;
  };
  // In "label then pointer" the name ends at 4, and the trailing 9 shows that nothing behind the
  // pointer is consumed. "label past the end" would move to 6 in a buffer of 3, whereas "no end
  // byte" lands exactly on the end and fails one pass later with a different error.
  const std::vector<Case> cases = {
      {"fifteen labels", labels(15), 0, 31, ""},
      {"sixteen labels", labels(16), 0, 0, "NetBIOS name loop"},
      {"root only", {0}, 0, 1, ""},
      {"pointer", {0xC0, 0x0C}, 0, 2, ""},
      {"label then pointer", {1, 'a', 0xC0, 0x0C, 9}, 0, 4, ""},
      {"pointer cut", {0xC0}, 0, 0, "truncated NetBIOS pointer"},
      {"reserved length bits", {0x40, 'a'}, 0, 0, "invalid NetBIOS name"},
      {"label past the end", {5, 'a', 'b'}, 0, 0, "truncated NetBIOS label"},
      {"no end byte", {1, 'a'}, 0, 0, "truncated NetBIOS name"},
      {"at the end", {0}, 1, 0, "truncated NetBIOS name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = skipDNSName(c.bytes, c.pos);
    // An empty error text marks a case that must succeed; end is compared only then.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.end);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(PickNetBIOSNameTest, EdgeCases) {
  EXPECT_EQ(pickNetBIOSName({}), "");
  // Trailing blanks are trimmed; trailing statistics are ignored.
  Bytes data = {1};
  // Five letters and ten blanks fill the 15-byte name field.
  std::string padded = "NAS01          ";
  data.insert(data.end(), padded.begin(), padded.end());
  // Suffix 0x20, then the flags 0x0400, which mark no group.
  data.insert(data.end(), {0x20, 0x04, 0x00});
  // With a count of 1 the loop ends before these bytes are looked at.
  data.insert(data.end(), 46, 0xAB);
  EXPECT_EQ(pickNetBIOSName(data), "NAS01");
}

}  // namespace
}  // namespace kv::transport
