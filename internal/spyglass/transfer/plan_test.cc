/*
 * Pins down the behaviour of restore plans: which item paths are accepted, where each item lands,
 * and how a plan reads and writes as JSON. Most tests are tables whose rows build a small plan,
 * call one method and compare the result or the exact error text, so a reworded message breaks
 * them. A separate property check runs hostile paths against several destinations and asks only
 * that a target, when given, lies below its destination. The JSON tests compare the encoder's
 * bytes with a golden text and then try the decoder's lenient and failing cases. The tests share
 * no state, and paths are handled as text only.
 */
#include "internal/spyglass/transfer/plan.h"

#include <gtest/gtest.h>

#include "internal/spyglass/transfer/errors.h"
#include "internal/spyglass/transfer/test_util.h"
#include "internal/winpath/path.h"

namespace kv::spyglass::transfer {
namespace {

using testing::FileItem;
using testing::FolderItem;

// Success maps to the empty string, so a table row can state either outcome in one field and a
// single comparison covers both.
std::string ErrorText(const Result<>& r) { return r ? "" : r.error().message(); }

// Version keeps its default of 1, so a plan built here passes the version check and a refusal must
// come from its items or the exact flag.
Plan PlanOf(std::vector<Item> items) {
  Plan plan;
  plan.Items = std::move(items);
  return plan;
}

TEST(PlanValidateTest, Table) {
  // The explicit length keeps the text after the NUL; built from the bare literal, the string
  // would end at "a" and be an ordinary valid name.
  const std::string nul_path("a\0b", 3);
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    bool exact;
    std::string want;  // error text, empty for success
  };
  // The rows in exact mode mark where it differs: "." is accepted there but refused otherwise, and
  // a second item makes the plan invalid. The climbing rows depend on cleaning: "a/../b" becomes
  // "b" and passes, while "a/../../b" becomes "..\b" and is refused. In the duplicate rows each
  // path is fine by itself, and only the second item's cleaned, lower-cased form collides with the
  // first, as "a//b/" does with "a/b". The "Ä" and "ä" row shows that lower-casing must reach
  // beyond ASCII.
  const std::vector<Case> cases = {
      {"plain", {"a", "a/b.txt", "c"}, false, ""},
      {"nested dots inside", {"a/./b"}, false, ""},
      {"dotdot that stays inside", {"a/../b"}, false, ""},
      {"exact single", {"x.txt"}, true, ""},
      {"exact dot", {"."}, true, ""},
      {"device-like but not a device",
       {"COM0", "COM10", "console", "nullx", "LPT", "auxiliary.txt"},
       false,
       ""},
      {"unicode", {"写真/猫.jpg"}, false, ""},
      // No such name resolves to a device here: they are plain file names.
      {"device name with an extension",
       {"CON.txt", "docs/nul.txt", "aux.c", "con.log", "COM1.txt", "nul .txt", "lpt1.tar.gz"},
       false,
       ""},
      {"device name as a folder with an extension", {"nul.d/x"}, false, ""},
      {"device name with an extension, exact", {"nul.txt"}, true, ""},
      {"no items", {}, false, "invalid restore plan"},
      {"exact with two", {"a", "b"}, true, "invalid restore plan"},
      {"backslash dotdot", {"..\\x"}, false, "unsafe restore path"},
      {"drive path", {"C:\\Windows"}, false, "unsafe restore path"},
      {"drive with slash", {"C:/Windows"}, false, "unsafe restore path"},
      {"drive relative", {"C:x"}, false, "unsafe restore path"},
      {"colon", {"x:y"}, false, "unsafe restore path"},
      {"stream name", {"a.txt:secret"}, false, "unsafe restore path"},
      {"UNC", {"\\\\host\\s"}, false, "unsafe restore path"},
      {"UNC with slashes", {"//host/s/x"}, false, "unsafe restore path"},
      {"device namespace", {"//./pipe/x"}, false, "unsafe restore path"},
      {"backslash climb", {"a\\..\\..\\b"}, false, "unsafe restore path"},
      {"slash climb", {"a/../../b"}, false, "unsafe restore path"},
      {"parent", {"../x"}, false, "unsafe restore path"},
      {"only parent", {".."}, false, "unsafe restore path"},
      {"rooted", {"/etc/passwd"}, false, "unsafe restore path"},
      {"empty", {""}, false, "unsafe restore path"},
      {"NUL", {nul_path}, false, "unsafe restore path"},
      {"device", {"CON"}, false, "unsafe restore path"},
      {"device lower case", {"nul"}, false, "unsafe restore path"},
      {"device in folder", {"dir/com1"}, false, "unsafe restore path"},
      {"device as folder", {"lpt9/x.txt"}, false, "unsafe restore path"},
      {"device with blanks", {"aux  "}, false, "unsafe restore path"},
      {"device with an empty extension", {"nul."}, false, "unsafe restore path"},
      {"device with dots and blanks", {"CON . ."}, false, "unsafe restore path"},
      {"superscript digit", {"COM\u00b9"}, false, "unsafe restore path"},
      {"console input", {"conin$"}, false, "unsafe restore path"},
      {"console output", {"CONOUT$"}, false, "unsafe restore path"},
      {"dot outside exact", {"."}, false, "unsafe restore path"},
      {"cleans to the destination itself", {"a/.."}, false, "unsafe restore path"},
      {"dot slash", {"./"}, false, "unsafe restore path"},
      {"second item unsafe", {"ok", "../x"}, false, "unsafe restore path"},
      {"case duplicate", {"Docs/a.txt", "docs/A.TXT"}, false, "duplicate restore destination"},
      {"clean duplicate", {"a/b", "a/./b"}, false, "duplicate restore destination"},
      {"slash duplicate", {"a/b", "a//b/"}, false, "duplicate restore destination"},
      {"unicode case duplicate",
       {"\u00c4.txt", "\u00e4.txt"},
       false,
       "duplicate restore destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan plan;
    for (const std::string& p : c.paths) plan.Items.push_back(FileItem(p, 1));
    // A non-fatal check, so one wrong row does not hide the rows after it; the trace above names
    // the row in the failure.
    EXPECT_EQ(ErrorText(plan.Validate(c.exact)), c.want);
  }
}

TEST(PlanValidateTest, VersionAndSize) {
  Plan plan = PlanOf({FileItem("a", 1)});
  // One plan is changed step by step, and each field is put back to a valid value before the next
  // is tested, so that each refusal has a single cause.
  plan.Version = 2;
  EXPECT_TRUE(Is(plan.Validate(false).error(), ErrInvalidPlan));
  plan.Version = 1;
  plan.Items[0].Size = -1;
  EXPECT_TRUE(Is(plan.Validate(false).error(), ErrUnsafePath));
  // Zero is the lowest size allowed: -1 was refused just above, and an empty file must still be
  // restorable.
  plan.Items[0].Size = 0;
  EXPECT_TRUE(plan.Validate(false).has_value());
  // An exact plan whose only item is a folder is valid.
  EXPECT_TRUE(PlanOf({FolderItem("Docs")}).Validate(true).has_value());
}

TEST(PlanDestinationTest, Table) {
  struct Case {
    std::string destination;
    std::string path;
    bool exact;
    std::string want;      // the target, when it succeeds
    std::string want_err;  // else the error
  };
  // Absolute means a drive with a separator or a UNC share: "D:out" depends on the drive's current
  // folder and "\out" on the current drive, so both are refused. In exact mode the item's path
  // does not shape the target, yet it is still checked, which is why "C:x" fails there.
  const std::vector<Case> cases = {
      {"D:\\out", "a/b.txt", false, "D:\\out\\a\\b.txt", ""},
      {"D:\\out\\", "a", false, "D:\\out\\a", ""},
      {"D:/out", "a", false, "D:\\out\\a", ""},
      {"D:\\", "a", false, "D:\\a", ""},
      {"D:\\out", "a/../b", false, "D:\\out\\b", ""},
      {"\\\\nas\\share\\r", "x/y", false, "\\\\nas\\share\\r\\x\\y", ""},
      {"D:\\out\\file.txt", "x.txt", true, "D:\\out\\file.txt", ""},
      {"D:\\out\\sub\\..\\file.txt", "x.txt", true, "D:\\out\\file.txt", ""},
      {"D:\\out", ".", true, "D:\\out", ""},
      {"out", "a", false, "", "invalid restore destination"},
      {"D:out", "a", false, "", "invalid restore destination"},
      {"\\out", "a", false, "", "invalid restore destination"},
      {"", "a", false, "", "invalid restore destination"},
      {"D:\\out", "../x", false, "", "unsafe restore path"},
      {"D:\\out", "a\\b", false, "", "unsafe restore path"},
      {"D:\\out", ".", false, "", "unsafe restore path"},
      {"D:\\out", "C:x", true, "", "unsafe restore path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination + " + " + c.path);
    Plan plan = PlanOf({FileItem(c.path, 0)});
    // Validate is not called first, so the unsafe rows prove that Destination refuses a bad item
    // path by itself.
    auto got = plan.Destination(c.destination, c.exact, 0);
    if (c.want_err.empty()) {
      // Fatal, because the next line reads the value, which a failed result does not have.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.want_err);
    }
  }
  // Index 1 is the first one past a plan of one item; it gives the same error as a bad
  // destination.
  EXPECT_EQ(PlanOf({FileItem("a", 0)}).Destination("D:\\out", false, 1).error().message(),
            "invalid restore destination");
}

// Whatever the item path, a target that Destination gives lies strictly below the
// destination.
TEST(PlanDestinationTest, NeverEscapes) {
  // The last path is given its length of 8 so that the NUL and the climb behind it both stay in
  // the string.
  const std::vector<std::string> paths = {"a",
                                          "a/b",
                                          "a/../b",
                                          "../a",
                                          "a/../../b",
                                          "..\\a",
                                          "/a",
                                          "//h/s",
                                          "C:/x",
                                          "a/..",
                                          "./a",
                                          "a/./../..",
                                          "...",
                                          "a/.../b",
                                          ". /x",
                                          "x/ ../..",
                                          std::string("a\0/../..", 8)};
  // "D:\" already ends in a separator, unlike the other two, so joining and relating paths is also
  // tried at a volume root.
  for (const std::string destination : {"D:\\out", "\\\\nas\\share\\r", "D:\\"}) {
    for (const std::string& p : paths) {
      SCOPED_TRACE(destination + " + " + p);
      Plan plan = PlanOf({FileItem(p, 0)});
      auto target = plan.Destination(destination, false, 0);
      // A refusal is as good as a target below the destination here; the table above holds the
      // paths that must succeed.
      if (!target) continue;
      auto rel = winpath::Rel(destination, *target);
      ASSERT_TRUE(rel.has_value());
      EXPECT_NE(*rel, ".");
      // The separator is part of the prefix because a name such as "..." also begins with two dots
      // without climbing.
      EXPECT_FALSE(*rel == ".." || rel->starts_with("..\\"));
    }
  }
}

TEST(PlanJsonTest, GoldenAndRoundTrip) {
  Plan plan = PlanOf({FolderItem("Docs"), FileItem("Docs/a <b>.txt", 5)});
  // The top bit is set, so the value exceeds a signed 32-bit integer: 2147483648 + 493 gives the
  // 2147484141 in the golden text.
  plan.Items[0].Mode = 0x800001ed;
  plan.Items[0].Attributes = 0x10;
  plan.Items[1].Mode = 384;
  // The 120000000 nanoseconds come out as ".12", without trailing zeros. The folder's time stays
  // unset and is still written, as year 1.
  plan.Items[1].ModifiedAt = Time::FromUnix(1700000000, 120000000);
  plan.Items[1].Attributes = 0x21;
  const std::string golden =
      R"({"version":1,"items":[)"
      R"({"path":"Docs","size":0,"directory":true,"mode":2147484141,)"
      R"("modified_at":"0001-01-01T00:00:00Z","attributes":16},)"
      R"({"path":"Docs/a \u003cb\u003e.txt","size":5,"directory":false,"mode":384,)"
      R"("modified_at":"2023-11-14T22:13:20.12Z","attributes":33}]})";
  EXPECT_EQ(EncodePlan(plan), golden);
  auto back = DecodePlan(golden);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Item has no equality operator, so the round trip is judged by encoding the decoded plan again.
  EXPECT_EQ(EncodePlan(*back), golden);
}

TEST(PlanJsonTest, Decoding) {
  struct Case {
    std::string json;
    std::string want_err;  // empty: decodes
  };
  // The errors name the place as well as the cause: "items[0]: mode:" leads to the field of the
  // first item, where -1 does not fit an unsigned number. Decoding is not validating, so a plan
  // with null items passes here.
  const std::vector<Case> cases = {
      {R"({"VERSION":1,"Items":[{"PATH":"a","Size":3,"extra":true}]})", ""},
      {R"({"version":1,"items":[{"path":"a","modified_at":"2024-01-02T03:04:05+09:00"}]})", ""},
      {R"({"version":1,"items":null})", ""},
      {"null", ""},
      {R"({"version":1,"items":[{"path":"a","mode":-1}]})",
       "items[0]: mode: json: number out of range"},
      {R"({"version":1,"items":{}})", "items: json: cannot decode a non-array"},
      {R"([])", "json: cannot decode restore plan from a non-object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = DecodePlan(c.json);
    if (c.want_err.empty()) {
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_err);
    }
  }
  // The table shows only that this time decodes; here its value is checked.
  auto offset = DecodePlan(
      R"({"version":1,"items":[{"path":"a","modified_at":"2024-01-02T03:04:05+09:00"}]})");
  // 03:04:05 at +09:00 is 18:04:05 UTC on the day before, 65045 seconds after 1704067200, the
  // start of 2024.
  EXPECT_EQ(offset->Items[0].ModifiedAt, Time::FromUnix(1704132245));
  // A null document is an empty plan of no version, which Validate refuses.
  EXPECT_TRUE(Is(DecodePlan("null")->Validate(false).error(), ErrInvalidPlan));
  // A number in quotes is a wrong kind, even when its digits would fit.
  EXPECT_FALSE(DecodePlan(R"({"version":1,"items":[{"size":"3"}]})").has_value());
  EXPECT_FALSE(DecodePlan(R"({"version":1,"items":[{"modified_at":"yesterday"}]})").has_value());
}

}  // namespace
}  // namespace kv::spyglass::transfer
