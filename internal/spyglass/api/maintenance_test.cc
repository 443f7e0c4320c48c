/*
 * Runs the maintenance operations directly, without HTTP, against real repositories in the file
 * system. Verification is checked through the job records it leaves behind, deletion and
 * collection through their replies and the files that remain or vanish. Deletion and collection
 * take two steps: a preflight issues a confirmation token, and the execute call must hand it back
 * under the same repository root and session. Several tests therefore share one AdminConfirmations
 * between both calls and change a single part of the context or request to provoke a refusal.
 */
#include "internal/spyglass/api/maintenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/base/random.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/file_read_testing.h"
#include "internal/repository/init.h"
#include "internal/repository/tree.h"
#include "internal/spyglass/api/jobs_testing.h"

namespace kv::spyglass::api {
namespace {

using repository::testing::ContentRepository;
const std::string kMachineA = repository::testing::kMachineA;

// Predictable IDs in place of random ones: "C1", "C2" and so on. The count lives in the closure,
// so each registry or confirmation store built with its own `Counter()` starts again at "C1".
TokenSource Counter() {
  return [n = 0]() mutable -> Result<std::string> { return "C" + std::to_string(++n); };
}

using testing::AwaitEnd;

// Uses EXPECT because the ASSERT macros return without a value and do not compile here. Text that
// fails to parse marks the test as failed and yields a null value instead of dereferencing an
// error.
JsonValue Body(const std::string& text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

// Compares the whole error text, so rewording a message breaks these tests.
void ExpectFail(const RouteReply& r, int status, const std::string& error) {
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.error, error);
}

// A repository with two committed generations of machine A whose rows point at
// real objects.
struct Fixture {
  ContentRepository repo;
  // Oldest first: `gens[0]` holds old.txt, `gens[1]` new.txt. The tests rely on this order.
  std::vector<std::string> gens;
  FixedRandom random{7};

  // Checks with EXPECT, as ASSERT cannot be used in a constructor; a failed Init does not stop the
  // test that builds the fixture.
  Fixture() {
    FakeClock clock;
    EXPECT_TRUE(repository::Init(repo.root(), "append_only", clock, random).has_value());
    // Both generations hold a.txt with these same 5000 bytes, while old.txt and new.txt belong to
    // one generation each. That lets a test damage or delete something of one generation without
    // touching the other's own file.
    const Bytes shared = repository::testing::Content(5000, 1);
    gens.push_back(
        repo.AddCatalog(0, {repo.Single("a.txt", shared),
                            repo.Single("old.txt", repository::testing::Content(9, 2))}));
    gens.push_back(
        repo.AddCatalog(1, {repo.Single("a.txt", shared),
                            repo.Single("new.txt", repository::testing::Content(8, 3))}));
  }
  // The baseline for the refusal cases, which replace the root, the mode or the session and keep
  // the rest.
  MaintenanceContext Admin() const { return {repo.root(), true, "SESSION"}; }
};

TEST(Verification, CleanThenCorruptedObject) {
  Fixture f;
  JobRegistry jobs(Counter());
  RouteReply started = startVerification(jobs, f.repo.reader(), kMachineA, f.gens[1]);
  ASSERT_EQ(started.status, 200) << started.error;
  JobRecord clean = AwaitEnd(jobs, started.body["id"]);
  EXPECT_EQ(clean.Status, kJobCompleted) << clean.Error;
  // The newer generation has two files, a.txt with 5000 bytes and new.txt with 8, hence 2 files
  // and 5008 bytes.
  EXPECT_EQ(clean.Done, 2);
  EXPECT_EQ(clean.Total, 2);
  EXPECT_EQ(clean.BytesDone, 5008);
  EXPECT_EQ(clean.BytesTotal, 5008);
  EXPECT_EQ(clean.Current, "PC " + kMachineA + " / 世代 " + f.gens[1]);

  // One byte of the object that only the newer generation holds is flipped.
  auto rows = f.repo.reader().ListFiles(kMachineA, f.gens[1]);
  ASSERT_TRUE(rows.has_value());
  // Row 1 is new.txt, listed after a.txt.
  const std::string object = f.repo.PathOf((*rows)[1].ObjectID);
  {
    // Opening for both input and output keeps the existing content; output alone would truncate
    // the object. The enclosing block closes the stream, so the changed byte is written out before
    // the next job reads the file.
    std::fstream file(object, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(40);
    char c = 0;
    file.read(&c, 1);
    // XOR with 1 changes the byte whatever its value, which writing a fixed value would not
    // guarantee.
    c = static_cast<char>(c ^ 0x01);
    // The read moved the shared file position to 41, and a file stream needs a seek between
    // reading and writing.
    file.seekp(40);
    file.write(&c, 1);
  }
  RouteReply again = startVerification(jobs, f.repo.reader(), kMachineA, f.gens[1]);
  ASSERT_EQ(again.status, 200);
  JobRecord broken = AwaitEnd(jobs, again.body["id"]);
  EXPECT_EQ(broken.Status, kJobError);
  // The job error must name the damaged object first, followed by the cause.
  EXPECT_TRUE(broken.Error.starts_with((*rows)[1].ObjectID + ": ")) << broken.Error;
  // Ended jobs stay listed, so the completed and the failed one are both counted.
  EXPECT_EQ(jobs.List().size(), 2u);

  ExpectFail(startVerification(jobs, f.repo.reader(), kMachineA, "nope"), 404,
             "generation \"nope\" does not exist");
  // Still two: a generation that is not found is refused before a job is created.
  EXPECT_EQ(jobs.List().size(), 2u);
}

TEST(Deletion, PreflightRefusals) {
  Fixture f;
  AdminConfirmations confirmations(Counter());
  struct Case {
    const char* name;
    MaintenanceContext ctx;
    std::string body;
    int status;
    std::string error;
  };
  const MaintenanceContext admin = f.Admin();
  const MaintenanceContext user = {f.repo.root(), false, "SESSION"};
  // Each row has one thing wrong. Machine "m" does not exist, yet the row without a generation
  // expects 400 and not 404, so the shape of a target is judged before it is looked up. The last
  // two rows name a real machine to get past that check.
  const std::vector<Case> cases = {
      {"bad scope", admin, R"({"scope":"all","machine":"m"})", 400, kBadDeleteScope},
      {"climbing machine", admin, R"({"scope":"machine","machine":".."})", 400, kBadDeleteTarget},
      {"machine with a slash", admin, R"({"scope":"machine","machine":"a/b"})", 400,
       kBadDeleteTarget},
      {"empty generation", admin, R"({"scope":"generation","machine":"m"})", 400, kBadDeleteTarget},
      {"user mode", user, R"({"scope":"machine","machine":")" + kMachineA + R"("})", 403,
       kAdminRequired},
      {"unknown generation", admin,
       R"({"scope":"generation","machine":")" + kMachineA + R"(","generation":"g"})", 404,
       kNothingThere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectFail(deletePreflight(c.ctx, Body(c.body), confirmations), c.status, c.error);
  }
}

TEST(Deletion, ConfirmationIsSpentAndBoundToRepositoryAndSession) {
  Fixture f;
  AdminConfirmations confirmations(Counter());
  std::mutex maintenance;
  // The members without the outer braces, so that a confirmation can be appended before the object
  // is closed.
  const std::string generation_body =
      R"("scope":"generation","machine":")" + kMachineA + R"(","generation":")" + f.gens[0] + "\"";
  auto preflight = [&] {
    RouteReply r = deletePreflight(f.Admin(), Body("{" + generation_body + "}"), confirmations);
    EXPECT_EQ(r.status, 200) << r.error;
    return r;
  };
  // This token is never handed back; later preflights issue their own, and the successful deletion
  // below works while this one is outstanding.
  RouteReply first = preflight();
  EXPECT_EQ(first.body["generations"], OrderedJson::array({f.gens[0]}));
  EXPECT_EQ(first.body["count"], 1);

  struct Case {
    const char* name;
    MaintenanceContext ctx;
    std::string extra;  // replaces the generation in the request when set
  };
  // One row each for the target, the root and the session, the values a token is bound to. An
  // empty `extra` keeps the original generation in the request.
  const std::vector<Case> refused = {
      {"another generation", f.Admin(), f.gens[1]},
      {"another repository attached", {"/elsewhere", true, "SESSION"}, ""},
      {"a new session", {f.repo.root(), true, "OTHER"}, ""},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    // A fresh token for every row, as the attempt in the row before has used up its own.
    RouteReply pre = preflight();
    const std::string token = pre.body["confirmation"];
    std::string body = "{" + generation_body + R"(,"confirmation":")" + token + "\"}";
    if (!c.extra.empty()) {
      // The token was issued for `gens[0]`, but the request now names `gens[1]`.
      body = R"({"scope":"generation","machine":")" + kMachineA + R"(","generation":")" + c.extra +
             R"(","confirmation":")" + token + "\"}";
    }
    ExpectFail(deleteExecute(c.ctx, Body(body), confirmations, maintenance), 403,
               kInvalidDeleteConfirmation);
    // Spent, even though it was refused.
    ExpectFail(deleteExecute(f.Admin(),
                             Body("{" + generation_body + R"(,"confirmation":")" + token + "\"}"),
                             confirmations, maintenance),
               403, kInvalidDeleteConfirmation);
  }

  // A collection confirmation is no deletion confirmation.
  RouteReply gc = gcPreflight(f.Admin(), confirmations);
  ASSERT_EQ(gc.status, 200);
  ExpectFail(deleteExecute(f.Admin(),
                           Body("{" + generation_body + R"(,"confirmation":")" +
                                std::string(gc.body["confirmation"]) + "\"}"),
                           confirmations, maintenance),
             403, kInvalidDeleteConfirmation);

  RouteReply pre = preflight();
  RouteReply done = deleteExecute(f.Admin(),
                                  Body("{" + generation_body + R"(,"confirmation":")" +
                                       std::string(pre.body["confirmation"]) + "\"}"),
                                  confirmations, maintenance);
  ASSERT_EQ(done.status, 200) << done.error;
  EXPECT_EQ(JsonCompact(done.body), R"({"ok":true,"scope":"generation","machine":")" + kMachineA +
                                        R"(","generations":[")" + f.gens[0] + R"("]})");
  struct stat st;
  // The deletion marks the generation with a file named tombstone inside its directory; `stat`
  // returns 0 when that file exists.
  EXPECT_EQ(
      ::stat(
          (repository::GenerationDir(f.repo.root(), kMachineA, f.gens[0]) + "/tombstone").c_str(),
          &st),
      0);
  // A tombstoned generation counts as absent, so it cannot be offered for deletion twice.
  ExpectFail(deletePreflight(f.Admin(), Body("{" + generation_body + "}"), confirmations), 404,
             kNothingThere);
  // The other generation still verifies in full.
  JobRegistry jobs(Counter());
  // a.txt is also part of the deleted generation, so this would fail if the deletion had taken its
  // content along.
  RouteReply v = startVerification(jobs, f.repo.reader(), kMachineA, f.gens[1]);
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(AwaitEnd(jobs, v.body["id"]).Status, kJobCompleted);
}

TEST(Deletion, WholeMachineOldestFirst) {
  Fixture f;
  AdminConfirmations confirmations(Counter());
  std::mutex maintenance;
  const std::string body = R"("scope":"machine","machine":")" + kMachineA + "\"";
  RouteReply pre = deletePreflight(f.Admin(), Body("{" + body + "}"), confirmations);
  ASSERT_EQ(pre.status, 200);
  // No generation is named in the request; the preflight expands the machine to its generations,
  // oldest first, and the deletion must report the same list in the same order.
  EXPECT_EQ(pre.body["generations"], OrderedJson::array({f.gens[0], f.gens[1]}));
  RouteReply done = deleteExecute(
      f.Admin(),
      Body("{" + body + R"(,"confirmation":")" + std::string(pre.body["confirmation"]) + "\"}"),
      confirmations, maintenance);
  ASSERT_EQ(done.status, 200) << done.error;
  EXPECT_EQ(done.body["generations"], OrderedJson::array({f.gens[0], f.gens[1]}));
  // With both generations tombstoned the machine has no target left, which is a 404 and not an
  // empty list.
  ExpectFail(deletePreflight(f.Admin(), Body("{" + body + "}"), confirmations), 404, kNothingThere);
}

TEST(Collection, PreflightByMode) {
  Fixture f;
  FixedRandom random(9);
  // This machine gets a key slot but no generation. It raises the machine count to 2 and appears
  // among the encrypted ones, while the generation count stays at the fixture's 2.
  auto slot = repocrypto::New("repo", "protected-pc", "password-1234", nullptr, random);
  ASSERT_TRUE(slot.has_value()) << slot.error().message();
  ASSERT_TRUE(repocrypto::Save(f.repo.root(), slot->slot).has_value());
  AdminConfirmations confirmations(Counter());

  // User mode is no error for the preflight: it answers 200 with `allowed` false, an empty
  // confirmation and the zero time as expiry.
  RouteReply user = gcPreflight({f.repo.root(), false, "S"}, confirmations);
  ASSERT_EQ(user.status, 200);
  EXPECT_EQ(user.body["allowed"], false);
  EXPECT_EQ(user.body["mode"], "user");
  EXPECT_EQ(user.body["confirmation"], "");
  EXPECT_EQ(user.body["expires_at"], "0001-01-01T00:00:00Z");

  RouteReply admin = gcPreflight(f.Admin(), confirmations);
  ASSERT_EQ(admin.status, 200);
  EXPECT_EQ(admin.body["allowed"], true);
  EXPECT_EQ(admin.body["mode"], "admin");
  EXPECT_EQ(admin.body["machines"], 2);
  EXPECT_EQ(admin.body["machine_ids"], OrderedJson::array({kMachineA, "protected-pc"}));
  EXPECT_EQ(admin.body["encrypted_machines"], OrderedJson::array({"protected-pc"}));
  EXPECT_EQ(admin.body["generations"], 2);
  EXPECT_EQ(admin.body["unused_requires_unlock"], true);
  EXPECT_NE(admin.body["confirmation"], "");
}

TEST(Collection, ExecuteRefusals) {
  Fixture f;
  AdminConfirmations confirmations(Counter());
  std::mutex maintenance;
  auto token = [&] {
    return std::string(gcPreflight(f.Admin(), confirmations).body["confirmation"]);
  };
  // The parsed body needs a name of its own because `gcExecute` takes it by non-const reference.
  auto run = [&](const MaintenanceContext& ctx, const std::string& text) {
    Result<JsonValue> body = ParseJson(text);
    return gcExecute(ctx, body, confirmations, maintenance);
  };
  // The body has no confirmation either, but the error is about the mode, so the mode is checked
  // first.
  ExpectFail(run({f.repo.root(), false, "SESSION"}, "{}"), 403, kAdminRequired);
  const std::string used = token();
  ExpectFail(run({"/other", true, "SESSION"}, R"({"confirmation":")" + used + "\"}"), 403,
             kInvalidGCConfirmation);
  // Root and session are right this time; the token is refused because the attempt under "/other"
  // already spent it.
  ExpectFail(run(f.Admin(), R"({"confirmation":")" + used + "\"}"), 403, kInvalidGCConfirmation);
  // Takes a new token, so the session is the only thing that does not match.
  ExpectFail(run({f.repo.root(), true, "NEW"}, R"({"confirmation":")" + token() + "\"}"), 403,
             kInvalidGCConfirmation);
  // A body that failed to decode travels inside the Result, and its text comes back unchanged with
  // status 400.
  Result<JsonValue> broken = Error("unexpected end of JSON input");
  ExpectFail(gcExecute(f.Admin(), broken, confirmations, maintenance), 400,
             "unexpected end of JSON input");
}

TEST(Collection, ReadersNeedEachProtectedMachinesPassword) {
  Fixture f;
  FixedRandom random(9);
  auto slot = repocrypto::New("repo", "protected-pc", "password-1234", nullptr, random);
  ASSERT_TRUE(slot.has_value());
  ASSERT_TRUE(repocrypto::Save(f.repo.root(), slot->slot).has_value());
  struct Case {
    const char* name;
    std::map<std::string, std::string> passwords;
    std::string error;
  };
  // A password of spaces alone counts as missing and gives the same message as none, whereas a
  // wrong one gives the cause after the machine's name. An empty `error` marks the row that must
  // succeed.
  const std::vector<Case> cases = {
      {"none given", {}, "PC protected-pc のバックアップパスワードが必要です"},
      {"blank", {{"protected-pc", "  "}}, "PC protected-pc のバックアップパスワードが必要です"},
      {"wrong",
       {{"protected-pc", "wrong-password"}},
       std::string("PC protected-pc: ") + repocrypto::ErrWrongPassword.text},
      {"right", {{"protected-pc", "password-1234"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto readers = unlockReadersForGC(f.repo.root(), c.passwords);
    if (!c.error.empty()) {
      ASSERT_FALSE(readers.has_value());
      EXPECT_EQ(readers.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(readers.has_value()) << readers.error().message();
    ASSERT_EQ(readers->readers.size(), 2u);
    // Machine A has no key slot, so its reader carries no key and needs no entry in `passwords`;
    // the protected machine gets two keys of 32 bytes.
    EXPECT_TRUE(readers->readers.at(kMachineA).ObjectKey.empty());
    EXPECT_EQ(readers->readers.at("protected-pc").ObjectKey.size(), 32u);
    EXPECT_EQ(readers->readers.at("protected-pc").MetadataKey.size(), 32u);
  }
}

TEST(Collection, RemovesObjectsNoGenerationUses) {
  // A machine without generations and an object that nothing refers to.
  ContentRepository repo;
  FakeClock clock;
  FixedRandom random(3);
  ASSERT_TRUE(repository::Init(repo.root(), "append_only", clock, random).has_value());
  ASSERT_EQ(::mkdir(repository::MachineDir(repo.root(), "idle-pc").c_str(), 0700), 0);
  // Published without a catalog row, so no generation keeps it and the collection must remove
  // exactly this one object.
  const std::string stray = repo.PathOf(repo.Publish(repository::testing::Content(100, 5)));
  AdminConfirmations confirmations(Counter());
  std::mutex maintenance;
  const MaintenanceContext ctx{repo.root(), true, "S"};
  const std::string token = gcPreflight(ctx, confirmations).body["confirmation"];
  Result<JsonValue> body = ParseJson(R"({"confirmation":")" + token + "\"}");
  RouteReply r = gcExecute(ctx, body, confirmations, maintenance);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body["unused_removed"], 1);
  EXPECT_FALSE(r.body.contains("disposable_temp_removed"));
  struct stat st;
  // `stat` must fail now: the object's file itself is gone, not merely counted as removed.
  EXPECT_NE(::stat(stray.c_str(), &st), 0);
}

}  // namespace
}  // namespace kv::spyglass::api
