/*
 * Runs the image browse, restore preflight and copy routes against two small disk images in one
 * stored generation. A preflight returns a token and leaves its opened selection with the host;
 * the copy sends the same request with that token and takes the selection if it is still there, or
 * else opens the image again. The tests tell these two ways apart through the counters of the
 * host's KeptSelections, and check that both give the same stream.
 */
#include <gtest/gtest.h>

#include "internal/spyglass/api/restore_tokens.h"
#include "internal/spyglass/api/test_fixture.h"
#include "internal/spyglass/api/test_http.h"
#include "internal/spyglass/diskimage/fixtures_testing.h"

namespace kv::spyglass::api {
namespace {

using testing::ErrorBody;
using testing::Host;
using testing::Machine;
using testing::Repo;

constexpr char kMe[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A generation whose catalog holds the FAT16 fixture as @partition/d0/p1 and the
// NTFS one as @partition/d0/p2.
class ImageRoutesTest : public testing::SharedRepositoryTest<ImageRoutesTest> {
 protected:
  ImageRoutesTest() : SharedRepositoryTest(kMe) {}
  // Runs once for the whole class, so the images are built and stored a single time and the tests
  // share repo_ and gen_.
  static void SetUpTestSuite() {
    auto fat = diskimage::testing::Fixtures::Get().Fat(16);
    ASSERT_TRUE(fat) << fat.error().message();
    auto ntfs = diskimage::testing::Fixtures::Get().Ntfs();
    ASSERT_TRUE(ntfs) << ntfs.error().message();
    repo_ = new Repo();
    Machine& me = repo_->AddMachine(kMe, "");
    gen_ = repo_->AddGeneration(
        me, 0,
        {repo_->Image(me, "@partition/d0/p1", *fat), repo_->Image(me, "@partition/d0/p2", *ntfs)});
  }
  // Escaping both values carries backslashes, blanks and NUL characters through the URL unharmed.
  testing::Reply Entries(const std::string& image, const std::string& path) {
    return host_->Get("/api/image/entries?machine=" + std::string(kMe) + "&generation=" + gen_ +
                      "&image=" + httpx::QueryEscape(image) + "&path=" + httpx::QueryEscape(path));
  }

  // The names listed, or the error body.
  std::vector<std::string> Names(const testing::Reply& r) {
    std::vector<std::string> names;
    // A failure becomes a list of one element, so a table can expect names or an error body with
    // the same comparison.
    if (r.status != 200) return {r.body};
    const OrderedJson body = r.json();
    for (const auto& e : body["entries"]) names.push_back(e["name"]);
    return names;
  }

  std::string ImagePreflight(const std::string& image, const std::string& path) {
    OrderedJson j = OrderedJson::object();
    j["machine"] = kMe;
    j["generation"] = gen_;
    j["image"] = image;
    j["path"] = path;
    j["destination"] = "D:\\out";
    j["password"] = "";
    return JsonCompact(j);
  }

  // Reaches into the running host's state: holding tells whether a selection is kept, and
  // handed_out counts those that copies have taken.
  KeptSelections& Kept() { return testing::ServerAccess::State(*host_->api).kept_image; }

  // The preflight of `path` in `image`, or the failure.
  std::string Preflight(const std::string& image, const std::string& path,
                        const std::string& conflict = "") {
    OrderedJson j = OrderedJson::parse(ImagePreflight(image, path));
    // The field is left out altogether when no mode is given, and Copy does the same, so both
    // requests agree by default.
    if (!conflict.empty()) j["conflict"] = conflict;
    auto pre = host_->Post("/api/image/restore/preflight", JsonCompact(j));
    EXPECT_EQ(pre.status, 200) << pre.body;
    return pre.status == 200 ? std::string(pre.json()["restore_token"]) : "";
  }
  testing::Reply Copy(const std::string& image, const std::string& path, const std::string& token,
                      const std::string& conflict = "") {
    OrderedJson j = OrderedJson::parse(ImagePreflight(image, path));
    // The copy is the preflight's request without the password and with the token. The remaining
    // fields have to match what the token was issued for, or the answer is 401.
    j.erase("password");
    if (!conflict.empty()) j["conflict"] = conflict;
    j["restore_token"] = token;
    return host_->Post("/api/image/copy", JsonCompact(j));
  }
};

// The copy after its preflight streams from what the preflight opened and listed,
// byte for byte what a copy that opens the image again streams.
TEST_F(ImageRoutesTest, CopyUsesTheSelectionItsPreflightKept) {
  struct Case {
    std::string image, path;
    std::vector<std::string> names;
  };
  // The number in "files/2" is the item's place in the selection. Docs on p1 lists only Sub, so 0
  // is Docs, 1 is Sub and 2 is the one file below it.
  for (const Case& c : std::vector<Case>{
           // Folders have no entry of their own: item 0 is the folder itself.
           {"@partition/d0/p1", "Docs", {"plan.json", "files/2"}},
           {"@partition/d0/p1", "rand.bin", {"plan.json", "files/0"}},
           {"@partition/d0/p2", "Docs", {"plan.json", "files/2", "files/3"}},
           {"@partition/d0/p2", "comp", {"plan.json", "files/1"}},
           {"@partition/d0/p2", "rand.bin", {"plan.json", "files/0"}},
       }) {
    SCOPED_TRACE(c.image + " " + c.path);
    // The host serves all the rows, so the counter is compared with its value at the start of the
    // row and not with zero.
    const std::uint64_t used = Kept().handed_out();
    const std::string token = Preflight(c.image, c.path);
    EXPECT_TRUE(Kept().holding());
    auto kept = Copy(c.image, c.path, token);
    ASSERT_EQ(kept.status, 200) << kept.body;
    // One more handed out and none held: the copy took the kept selection, and a selection serves
    // one copy only.
    EXPECT_EQ(Kept().handed_out(), used + 1);
    EXPECT_FALSE(Kept().holding());

    const std::string again = Preflight(c.image, c.path);
    // Dropping the selection by hand leaves the token valid, which forces the next copy to open
    // the image again. The unchanged counter below confirms it.
    Kept().Drop();
    auto fresh = Copy(c.image, c.path, again);
    ASSERT_EQ(fresh.status, 200) << fresh.body;
    EXPECT_EQ(Kept().handed_out(), used + 1);
    EXPECT_EQ(kept.body, fresh.body);
    auto tar = testing::ReadTar(kept.body);
    EXPECT_TRUE(tar.ended);
    std::vector<std::string> names = c.names;
    // This entry closes the archive after the selected files.
    names.push_back("complete.json");
    EXPECT_EQ(testing::Names(tar), names);
  }
}

TEST_F(ImageRoutesTest, KeptSelectionGoesWithEverythingThatEndsItsUse) {
  const std::string p1 = "@partition/d0/p1";
  struct Case {
    std::string name;
    // Runs between the preflight and the copy; returns the copy's conflict mode.
    std::function<std::string()> between;
    bool dropped;  // before the copy comes
    // Two values are not HTTP codes: 0 means that the copy must succeed, and -1 that the host no
    // longer answers, so no copy is sent.
    int status;
    std::string error;
  };
  // The first row changes the conflict mode, so the copy no longer matches its token and is
  // refused. A reattach spoils the token as well, and a disconnect takes away access to the
  // machine. An unlock drops only the selection: the token still holds and the copy succeeds.
  const std::vector<Case> cases = {
      {"a copy of another request", [] { return std::string("skip"); }, false, 401,
       kRestoreRequestChanged},
      {"a reattach",
       [&] {
         EXPECT_TRUE(host_->api->AttachRepository(repo_->root()));
         return std::string();
       },
       true, 401, kRestoreRequestChanged},
      {"a disconnect",
       [&] {
         EXPECT_EQ(host_->Post("/api/disconnect").status, 200);
         return std::string();
       },
       true, 403, "machine access denied"},
      {"an unlock",
       [&] {
         auto r = host_->Post("/api/unlock",
                              R"({"machine":")" + std::string(kMe) + R"(","password":""})");
         EXPECT_EQ(r.status, 200) << r.body;
         return std::string();
       },
       true, 0, ""},
      {"the end of the host",
       [&] {
         host_->api->Close();
         return std::string();
       },
       true, -1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called again for each row because the earlier ones disconnect or close the host they used.
    SetUp();  // a host of its own
    const std::uint64_t used = Kept().handed_out();
    const std::string token = Preflight(p1, "Docs");
    ASSERT_TRUE(Kept().holding());
    const std::string conflict = c.between();
    // Looked at before the copy is sent, so a selection that is gone was dropped by the step
    // between and not by the copy.
    EXPECT_EQ(Kept().holding(), !c.dropped);
    if (c.status < 0) continue;  // nothing answers any more
    auto r = Copy(p1, "Docs", token, conflict);
    if (c.status == 0) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(testing::ReadTar(r.body).ended);
    } else {
      EXPECT_EQ(r.body, ErrorBody(c.status, c.error));
    }
    // Whatever the outcome, nothing stays held and the counter has not moved: a refused copy
    // discards the selection without using it.
    EXPECT_FALSE(Kept().holding());
    EXPECT_EQ(Kept().handed_out(), used);
  }
}

// A newer preflight's selection replaces the older one; the older token still
// copies, opening the image again, and the newer copy finds its own.
TEST_F(ImageRoutesTest, ANewerPreflightReplacesTheKeptSelection) {
  const std::string p1 = "@partition/d0/p1";
  const std::uint64_t used = Kept().handed_out();
  const std::string first = Preflight(p1, "Docs");
  const std::string second = Preflight(p1, "rand.bin");
  // The one place now holds the selection for rand.bin. The copy of Docs must neither take nor
  // discard it, so it is still held afterwards and the counter stands still.
  auto old = Copy(p1, "Docs", first);
  ASSERT_EQ(old.status, 200) << old.body;
  EXPECT_EQ(Kept().handed_out(), used);
  EXPECT_TRUE(Kept().holding());
  auto newer = Copy(p1, "rand.bin", second);
  ASSERT_EQ(newer.status, 200) << newer.body;
  EXPECT_EQ(Kept().handed_out(), used + 1);
  EXPECT_EQ(testing::Names(testing::ReadTar(old.body)),
            (std::vector<std::string>{"plan.json", "files/2", "complete.json"}));
  EXPECT_EQ(testing::Names(testing::ReadTar(newer.body)),
            (std::vector<std::string>{"plan.json", "files/0", "complete.json"}));
}

TEST_F(ImageRoutesTest, BrowseCleansTheImageAndRefusesNul) {
  const std::vector<std::string> docs = Names(Entries("@partition/d0/p1", "Docs"));
  ASSERT_EQ(docs, (std::vector<std::string>{"Sub"}));
  const std::vector<std::string> root = Names(Entries("@partition/d0/p1", ""));
  // A failed listing would come back as one element, the error body, so this check catches it and
  // prints it.
  ASSERT_GT(root.size(), 3u) << root[0];

  struct Case {
    std::string name;
    std::string image;
    std::string path;
    std::vector<std::string> want;
  };
  const std::string nul_image = ErrorBody(415, "invalid partition image path");
  const std::string nul_path = ErrorBody(404, "invalid filesystem path");
  // Texts with a NUL are built with an explicit length, since a plain literal would end at the
  // NUL: 16 characters of image name, the NUL and "x" make 18. A NUL in the image gives 415 and
  // one in the folder path gives 404.
  for (const Case& c : std::vector<Case>{
           {"leading slash", "/@partition/d0/p1", "Docs", docs},
           {"backslashes", "\\@partition\\d0\\p1", "Docs", docs},
           {"dot and doubled separators", " @partition/./d0//p1 ", "Docs", docs},
           {"climbs back", "@partition/d0/x/../p1", "", root},
           {"NUL after the image", std::string("@partition/d0/p1\0x", 18), "Docs", {nul_image}},
           {"NUL inside the image", std::string("@partition/d0/p\0", 16), "", {nul_image}},
           {"NUL as the folder", "@partition/d0/p1", std::string("\0", 1), {nul_path}},
           {"NUL after the folder", "@partition/d0/p1", std::string("Docs\0/..", 8), {nul_path}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(Entries(c.image, c.path)), c.want);
  }
}

// Browsing accepts any spelling that cleans to the image name, but a restore takes only the exact
// one. "/@partition/d0/p1", which the test above lists without trouble, is refused here with 415.
TEST_F(ImageRoutesTest, RestoresKeepRefusingUnnormalisedImagePaths) {
  auto ok = host_->Post("/api/image/restore/preflight", ImagePreflight("@partition/d0/p1", "Docs"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["files"], 1);
  for (const std::string& image :
       {std::string("/@partition/d0/p1"), std::string("@partition/./d0/p1"),
        std::string("@partition/d0/p1\0x", 18), std::string("")}) {
    SCOPED_TRACE(image);
    auto r = host_->Post("/api/image/restore/preflight", ImagePreflight(image, "Docs"));
    EXPECT_EQ(r.body, ErrorBody(415, "invalid partition image path"));
  }
  // A NUL in the folder path gets the same 404 from the preflight as from browsing.
  auto nul_path = host_->Post("/api/image/restore/preflight",
                              ImagePreflight("@partition/d0/p1", std::string("Docs\0x", 6)));
  EXPECT_EQ(nul_path.body, ErrorBody(404, "invalid filesystem path"));
}

}  // namespace
}  // namespace kv::spyglass::api
