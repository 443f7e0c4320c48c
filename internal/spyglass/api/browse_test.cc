/*
 * Drives the browse and unlock routes through a test host and compares status codes and JSON
 * bodies. All route tests share one repository with five machines whose slots differ in password
 * and recovery, while each test gets a new host that is already attached. Which machine is
 * unlocked lives in that host, and unlocking one locks the one before. Many expectations therefore
 * depend on the order of the unlock calls within a test. The last test calls the label and parsing
 * helpers directly.
 */
#include <gtest/gtest.h>

#include "internal/repocrypto/slot.h"
#include "internal/spyglass/api/browse.h"
#include "internal/spyglass/api/test_fixture.h"
#include "internal/spyglass/api/unlock.h"

namespace kv::spyglass::api {
namespace {

using testing::ErrorBody;
using testing::Host;
using testing::kRecoveryPassword;
using testing::Machine;
using testing::Repo;

// The machine the test host runs as. The other IDs are foreign to it, which matters because a
// password-less slot opens without a recovery password only on its own PC.
constexpr char kMe[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kLocked[] = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";     // password slot
constexpr char kOpenOther[] = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";  // password-less
constexpr char kRescued[] = "9c5b94b1-35ad-49bb-b118-8e8fc24abf80";    // password-less, recovery
constexpr char kHidden[] = "d9428888-122b-11e1-b85c-61cd3cbb3210";     // password-less only

// Built through the JSON writer so that quotes or backslashes in a password are escaped.
std::string UnlockBody(const std::string& machine, const std::string& password) {
  OrderedJson j = {{"machine", machine}, {"password", password}};
  return JsonCompact(j);
}

// One repository for the suite (its key slots take a moment to make); a fresh host
// for each test.
class BrowseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new Repo();
    // The addresses of this machine and the next are kept while more are added, so Repo must not
    // move its machines.
    me_ = &repo_->AddMachine(kMe, "");
    locked_ = &repo_->AddMachine(kLocked, "correct horse");
    repo_->AddMachine(kOpenOther, "");
    repo_->AddMachine(kRescued, "", true);
    repo_->AddMachine(kHidden, "");
    // The rows marked 0x2 and 0x4 are the ones the listing and search tests expect to be left out.
    // Both names contain "notes", so a search that failed to filter them would show it.
    gen_me_ = repo_->AddGeneration(
        *me_, 0,
        {Repo::Folder("Users"), Repo::Folder("Users/alice"),
         repo_->File(*me_, "Users/alice/Notes.TXT", "notes"),
         repo_->File(*me_, "Users/alice/a.txt", "a"), repo_->File(*me_, "Users/alice/b.txt", "b"),
         repo_->File(*me_, "Users/alice/c.txt", "c"), repo_->File(*me_, "Users/alice/d.txt", "d"),
         repo_->File(*me_, "Users/alice/hidden-notes.txt", "h", 0x2),
         repo_->File(*me_, "Windows/system-notes.dll", "s", 0x4),
         repo_->File(*me_, "Temp/other notes.txt", "o")});
    // Two generations in a known order let the tests tell a newest-first list from an oldest-first
    // one.
    gen_locked_old_ = repo_->AddGeneration(*locked_, 1, {}, "OFFICE");
    gen_locked_new_ = repo_->AddGeneration(*locked_, 2, {}, "OFFICE");
  }
  static void TearDownTestSuite() {
    delete repo_;
    repo_ = nullptr;
  }

  // Attaching also opens this PC's password-less slot, so each test starts with kMe unlocked.
  void SetUp() override {
    host_ =
        std::make_unique<Host>(repo_->root(), kMe, [](HostOptions& o) { o.privileged = false; });
    // A session that is not privileged attaches in ModeUser.
    ASSERT_TRUE(host_->api->AttachRepository(repo_->root()));
  }

  static Repo* repo_;
  static Machine *me_, *locked_;
  static std::string gen_me_, gen_locked_old_, gen_locked_new_;
  std::unique_ptr<Host> host_;
};

Repo* BrowseTest::repo_ = nullptr;
Machine* BrowseTest::me_ = nullptr;
Machine* BrowseTest::locked_ = nullptr;
std::string BrowseTest::gen_me_, BrowseTest::gen_locked_old_, BrowseTest::gen_locked_new_;

TEST_F(BrowseTest, MachinesShowPasswordNeedsAndTheUnlockedOne) {
  auto r = host_->Get("/api/machines");
  ASSERT_EQ(r.status, 200) << r.body;
  std::map<std::string, std::pair<bool, bool>> seen;
  std::map<std::string, std::string> names;
  const OrderedJson list = r.json()["machines"];
  for (const auto& m : list) {
    seen[m["id"]] = {m["password_required"], m["unlocked"]};
    names[m["id"]] = m["name"];
  }
  EXPECT_EQ(seen.size(), 5u);  // every machine is listed, reachable or not
  // The pairs are password_required and unlocked. kOpenOther has a slot without a password but
  // still reports true, because that slot belongs to another PC.
  EXPECT_EQ(seen[kMe], std::make_pair(false, true));
  EXPECT_EQ(seen[kLocked], std::make_pair(true, false));
  EXPECT_EQ(seen[kOpenOther], std::make_pair(true, false));
  EXPECT_EQ(names[kMe], "SAMPLE-PC");
  EXPECT_EQ(names[kLocked], "OFFICE");       // from its plaintext listings
  EXPECT_EQ(names[kOpenOther], kOpenOther);  // no generations
}

TEST_F(BrowseTest, UnlockOutcomes) {
  std::string lower = kRecoveryPassword;
  // tolower is undefined for negative values, hence the cast to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // empty: {"ok": true}
  };
  // The codes separate a malformed body (400), a machine that may not be opened (403) and a wrong
  // or missing secret (401). Blank and empty differ: for this PC's password-less slot " " is
  // refused and "" succeeds. "KRK1-AAAA" is taken as a recovery password by its prefix, so it gets
  // the recovery error and not the wrong-password one. Of the two foreign password-less machines,
  // only the one with a recovery slot gets the explanatory message.
  std::vector<Case> cases = {
      {"not JSON", "[", 400, "*"},
      {"no machine", UnlockBody("", "x"), 403, "machine access denied"},
      {"password-less PC of another, no recovery slot", UnlockBody(kHidden, ""), 403,
       "machine access denied"},
      {"not a plain machine ID", UnlockBody("../x", ""), 403, "machine access denied"},
      {"blank password for a protected slot", UnlockBody(kLocked, "  "), 401,
       "バックアップパスワードを入力してください"},
      {"wrong password", UnlockBody(kLocked, "wrong horse"), 401,
       repocrypto::ErrWrongPassword.text},
      {"blank for this PC's password-less slot", UnlockBody(kMe, " "), 401,
       "このバックアップにパスワードはありません"},
      {"another PC's password-less slot without recovery password", UnlockBody(kRescued, ""), 403,
       "パスワードなしバックアップは作成元PCでのみ閲覧できます"},
      {"recovery password with the wrong secret", UnlockBody(kLocked, "KRK1-AAAA"), 401,
       recovery::ErrWrongRecoveryPassword.text},
      {"right password", UnlockBody(kLocked, "correct horse"), 200, ""},
      {"recovery password in lower case with blanks", UnlockBody(kRescued, "  " + lower + " "), 200,
       ""},
      {"empty password for this PC's password-less slot", UnlockBody(kMe, ""), 200, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = host_->Post("/api/unlock", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.error.empty()) {
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
    } else if (tc.error != "*") {
      EXPECT_EQ(r.body, ErrorBody(tc.status, tc.error));
    }
  }
}

TEST_F(BrowseTest, FailedUnlockKeepsTheMachineAndItsKeys) {
  ASSERT_EQ(host_->Post("/api/unlock", UnlockBody(kLocked, "correct horse")).status, 200);
  // The failed attempt targets the machine that is already open, so a handler that cleared the
  // keys before checking the password would be caught.
  ASSERT_EQ(host_->Post("/api/unlock", UnlockBody(kLocked, "nope nope")).status, 401);
  // The array is copied out of the temporary response first; looping over it in place could leave
  // the range pointing into a destroyed object.
  const OrderedJson machines = host_->Get("/api/machines").json()["machines"];
  // Checks both sides at once: kLocked is still unlocked and the others, kMe included, are not.
  for (const auto& m : machines) EXPECT_EQ(m["unlocked"], m["id"] == kLocked) << m["id"];
  // The generations of the unlocked machine come from its manifests, newest first.
  auto gens = host_->Get(std::string("/api/generations?machine=") + kLocked).json()["generations"];
  ASSERT_EQ(gens.size(), 2u);
  EXPECT_EQ(gens[0]["id"], gen_locked_new_);
}

TEST_F(BrowseTest, GenerationsFallBackToListingsForALockedMachine) {
  // Unlocking another machine locks kMe, which forces its generations to come from the plaintext
  // listings.
  ASSERT_EQ(host_->Post("/api/unlock", UnlockBody(kLocked, "correct horse")).status, 200);
  auto r = host_->Get(std::string("/api/generations?machine=") + kMe);
  ASSERT_EQ(r.status, 200) << r.body;
  auto gens = r.json()["generations"];
  ASSERT_EQ(gens.size(), 1u);
  EXPECT_EQ(gens[0]["id"], gen_me_);
  EXPECT_EQ(gens[0]["kind"], "フルバックアップ");
  EXPECT_EQ(gens[0]["machine_name"], "SAMPLE-PC");
  EXPECT_EQ(gens[0]["label"],
            "SAMPLE-PC  フルバックアップ  " + gens[0]["created_at"].get<std::string>());
  // A manifest built from the listing alone.
  EXPECT_EQ(gens[0]["Manifest"]["generation_id"], gen_me_);
  EXPECT_EQ(gens[0]["Manifest"]["backup_kind"], "base");
  // A listing carries no source roots, so their absence shows that the real manifest was not read.
  EXPECT_FALSE(gens[0]["Manifest"].contains("source_roots"));

  // Listings come oldest first.
  ASSERT_EQ(host_->Post("/api/unlock", UnlockBody(kMe, "")).status, 200);
  // kLocked is locked again after the unlock of kMe, so its list now comes from listings and
  // starts with the old generation. Read from manifests in the test above, it started with the new
  // one.
  auto locked =
      host_->Get(std::string("/api/generations?machine=") + kLocked).json()["generations"];
  ASSERT_EQ(locked.size(), 2u);
  EXPECT_EQ(locked[0]["id"], gen_locked_old_);
  EXPECT_EQ(locked[0]["kind"], "差分バックアップ");
}

TEST_F(BrowseTest, GenerationRoute) {
  // Leaving out the generation gives the same 403 as a refused machine, while an unknown
  // generation on an open machine gives 404.
  EXPECT_EQ(host_->Get(std::string("/api/generation?machine=") + kMe).body,
            ErrorBody(403, "machine access denied"));
  auto r = host_->Get(std::string("/api/generation?machine=") + kMe + "&generation=" + gen_me_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["generation"]["machine_name"], "SAMPLE-PC");
  auto missing = host_->Get(std::string("/api/generation?machine=") + kMe + "&generation=nope");
  EXPECT_EQ(missing.status, 404);
}

TEST_F(BrowseTest, EntriesPagingPathsAndSearch) {
  const std::string base = std::string("/api/entries?machine=") + kMe + "&generation=" + gen_me_;
  // These paths are refused and not normalized to the root. The root is asked for by leaving the
  // path out, as below.
  for (std::string bad : {"/", ".", "..", "a/../.."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(host_->Get(base + "&path=" + httpx::QueryEscape(bad)).body,
              ErrorBody(400, "invalid path"));
  }
  // Temp and Windows have no folder rows of their own. Temp is derived from the path of its file,
  // and Windows vanishes together with its only file.
  auto root = host_->Get(base).json();
  // A folder whose only file is a system file is not listed.
  EXPECT_EQ(root["directories"], (OrderedJson{"Temp", "Users"}));
  EXPECT_EQ(root["entries"], OrderedJson::array());

  // Users/alice holds 5 visible files (the hidden one is left out).
  auto page = host_->Get(base + "&path=Users%5Calice&offset=4&limit=2").json();
  // Offset 4 of 5 rows leaves one, so a limit of 2 returns one child and has_more is false. That
  // child is d.txt because Notes.TXT comes before a.txt here. The request separates folders with
  // an encoded backslash, and the answer uses slashes.
  EXPECT_EQ(page["total"], 5);
  EXPECT_EQ(page["offset"], 4);
  EXPECT_EQ(page["limit"], 2);
  EXPECT_EQ(page["has_more"], false);
  ASSERT_EQ(page["children"].size(), 1u);
  EXPECT_EQ(page["children"][0]["path"], "Users/alice/d.txt");
  EXPECT_EQ(page["children"][0]["size"], 1);
  EXPECT_EQ(page["children"][0]["modified_at"], "2023-11-14T22:13:20.000000005Z");
  struct Case {
    std::string query;
    std::int64_t offset, limit;
  };
  // A limit that is not a number or is below 1 falls back to 1000, and 9999 is capped at 5000. An
  // offset past the end becomes the total, 5, and a negative one becomes 0.
  for (const auto& tc : std::vector<Case>{{"&limit=abc", 0, 1000},
                                          {"&limit=0", 0, 1000},
                                          {"&limit=9999", 0, 5000},
                                          {"&offset=99", 5, 1000},
                                          {"&offset=-1", 0, 1000}}) {
    SCOPED_TRACE(tc.query);
    auto j = host_->Get(base + "&path=Users/alice" + tc.query).json();
    EXPECT_EQ(j["offset"], tc.offset);
    EXPECT_EQ(j["limit"], tc.limit);
  }

  // A search ignores the given folder and letter case: asked from Windows, it finds files under
  // Users and Temp. Hidden and system files that match are still left out.
  auto hits = host_->Get(base + "&path=Windows&search=NOTES").json();
  std::vector<std::string> paths;
  for (const auto& e : hits["entries"]) paths.push_back(e["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"Users/alice/Notes.TXT", "Temp/other notes.txt"}));
  EXPECT_EQ(hits["directories"], OrderedJson::array());
  EXPECT_EQ(host_->Get(std::string("/api/entries?machine=") + kMe).body,
            ErrorBody(403, "machine access denied"));
}

TEST_F(BrowseTest, SearchReadsTheCatalogOncePerGenerationUntilAnUnlock) {
  const std::string base =
      std::string("/api/entries?machine=") + kMe + "&generation=" + gen_me_ + "&search=txt";
  ASSERT_EQ(host_->Get(base).status, 200);
  // Removing the catalog shows whether the next search reads it again.
  const std::string catalog =
      repository::CatalogPath(repository::GenerationDir(repo_->root(), kMe, gen_me_));
  const std::string moved = catalog + ".away";
  // Renamed and not deleted, because the repository is shared by the suite and the catalog has to
  // come back.
  ASSERT_EQ(std::rename(catalog.c_str(), moved.c_str()), 0);
  // Succeeds without the file, so the rows came from the cache.
  EXPECT_EQ(host_->Get(base).status, 200);
  ASSERT_EQ(host_->Post("/api/unlock", UnlockBody(kMe, "")).status, 200);
  // The unlock dropped the cache, so this search goes to the disk and finds no catalog.
  EXPECT_EQ(host_->Get(base).status, 404);
  ASSERT_EQ(std::rename(moved.c_str(), catalog.c_str()), 0);
  // The failed read was not cached: once the file is back, the same request works.
  EXPECT_EQ(host_->Get(base).status, 200);
}

// A generation without images gives an empty list, but opening an image in it gives 415. The
// kHidden request gets 403 although its generation does not exist either, so access is decided
// before the lookup.
TEST_F(BrowseTest, ImageRoutesOfAGenerationWithoutImages) {
  const std::string query = std::string("machine=") + kMe + "&generation=" + gen_me_;
  EXPECT_EQ(host_->Get("/api/images?" + query).body, "{\"images\":[]}\n");
  auto missing = host_->Get("/api/image/entries?" + query + "&image=@partition/d0/p9&path=");
  EXPECT_EQ(missing.status, 415) << missing.body;
  EXPECT_EQ(host_->Get("/api/images?machine=" + std::string(kHidden) + "&generation=x").body,
            ErrorBody(403, "machine access denied"));
  EXPECT_EQ(host_->Get("/api/images?" + std::string("machine=") + kMe + "&generation=nope").status,
            404);
}

TEST(BrowseHelpersTest, LabelsAndQueryIntegers) {
  struct Case {
    std::string kind, label;
  };
  // Known kinds match after trimming and without regard to case. An unknown kind is returned
  // trimmed with its case kept, and a blank one gets the general word.
  for (const auto& tc : std::vector<Case>{{"base", "フルバックアップ"},
                                          {" FULL ", "フルバックアップ"},
                                          {"inc", "差分バックアップ"},
                                          {"Differential", "差分バックアップ"},
                                          {" Weekly ", "Weekly"},
                                          {"  ", "バックアップ"}}) {
    SCOPED_TRACE(tc.kind);
    EXPECT_EQ(backupKindLabel(tc.kind), tc.label);
  }
  // Too large a value is capped, 12 to 10, but one below the minimum gives the fallback: -3
  // becomes 1, not 0. Trailing text, as in "1x", also gives the fallback.
  EXPECT_EQ(queryInt("12", 1, 0, 10), 10);
  EXPECT_EQ(queryInt("1x", 1, 0, 10), 1);
  EXPECT_EQ(queryInt("-3", 1, 0, 10), 1);
  // Only the prefix counts, after leading blanks and in either case; the rest of the text is not
  // checked here.
  EXPECT_TRUE(isRecoveryPassword("  krk1-abc"));
  EXPECT_FALSE(isRecoveryPassword("KRK2-abc"));
}

}  // namespace
}  // namespace kv::spyglass::api
