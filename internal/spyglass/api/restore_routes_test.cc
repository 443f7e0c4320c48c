/*
 * Sends requests to a running Host over a repository built for each test and checks the replies.
 * Restore tests take a token from a preflight, repeat the same request with it on the copy route
 * and read the streamed tar. Maintenance tests start verification jobs and poll them to their end,
 * or carry the confirmation of a preflight into the matching execute call. Tokens and
 * confirmations are tied to what was attached when they were issued, so the order of connect,
 * preflight and use matters throughout.
 */
#include <gtest/gtest.h>

#include "internal/base/testing/wait_until.h"
#include "internal/spyglass/api/maintenance.h"
#include "internal/spyglass/api/restore_plan.h"
#include "internal/spyglass/api/restore_tokens.h"
#include "internal/spyglass/api/test_fixture.h"
#include "internal/spyglass/api/test_http.h"
#include "internal/spyglass/transfer/stream.h"

namespace kv::spyglass::api {
namespace {

using testing::ErrorBody;
using testing::Host;
using testing::ReadTar;

// The machine the hosts here run as; kOther is never added to a repository, so requests for it
// must be refused.
constexpr char kMe[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kOther[] = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// Built as JSON instead of pasted text, so that the path is escaped as needed.
std::string ConnectBody(const std::string& path) {
  OrderedJson j = OrderedJson::object();
  j["path"] = path;
  return JsonCompact(j);
}

class RestoreRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Machine& me = repo_.AddMachine(kMe, "");
    me_ = &me;
    // The files hold 5, 17 and 100000 bytes. desktop.ini is hidden and system (0x2 | 0x4), and
    // must be restored all the same. The row of b.txt is kept on the way in, as its object ID is
    // needed below.
    gen_ =
        repo_.AddGeneration(me, 0,
                            {testing::Repo::Folder("Docs"), repo_.File(me, "Docs/a.txt", "alpha"),
                             repo_.File(me, "Docs/desktop.ini", "[.ShellClassInfo]", 0x2 | 0x4),
                             b_row_ = repo_.File(me, "Docs/b.txt", std::string(100000, 'b'))});
    b_id_ = b_row_.ObjectID;
    auto id = objectstore::ParseID(b_id_);
    ASSERT_TRUE(id.has_value());
    // Where the object of Docs/b.txt lies on disk, so that a test can remove it behind the host's
    // back.
    b_path_ = repo_.root() + "/" + objectstore::RelPath(*id);
    host_ = std::make_unique<Host>("", kMe);
    ASSERT_EQ(host_->Post("/api/connect", ConnectBody(repo_.root())).status, 200);
  }

  // `path` and `extra` go in as raw JSON text: `extra` must start with a comma and both must
  // already be escaped. The destination reads D:\out once decoded. A copy must repeat the fields
  // of its preflight, since the token is bound to them.
  std::string Request(const std::string& path, const std::string& extra = "") {
    return R"({"machine":")" + std::string(kMe) + R"(","generation":")" + gen_ + R"(","path":")" +
           path + R"(","destination":"D:\\out")" + extra + "}";
  }

  testing::Repo repo_;
  testing::Machine* me_ = nullptr;
  std::string gen_;
  repository::FileEntry b_row_;
  std::string b_id_;
  std::string b_path_;
  // Declared after repo_, so the host is destroyed before the repository it serves.
  std::unique_ptr<Host> host_;
};

TEST_F(RestoreRoutesTest, PreflightThenCopyStreamsTheFolder) {
  auto pre = host_->Post("/api/restore/preflight", Request("Docs"));
  ASSERT_EQ(pre.status, 200) << pre.body;
  OrderedJson summary = pre.json();
  EXPECT_EQ(summary["files"], 3);
  // The one directory is Docs itself.
  EXPECT_EQ(summary["directories"], 1);
  // 5 + 17 + 100000.
  EXPECT_EQ(summary["bytes"], 100022);
  EXPECT_EQ(summary["staged_restore"], true);
  const std::string token = summary["restore_token"];
  EXPECT_EQ(token.size(), 26u);

  // The fingerprint leaves the token out, so adding it here still matches the preflight's request.
  auto copied = host_->Post("/api/copy", Request("Docs", R"(,"restore_token":")" + token + "\""));
  ASSERT_EQ(copied.status, 200) << copied.body;
  EXPECT_EQ(copied.headers.Value("Content-Type"), "application/x-kelvora-restore");
  auto tar = ReadTar(copied.body);
  EXPECT_TRUE(tar.ended);
  ASSERT_EQ(testing::Names(tar), (std::vector<std::string>{"plan.json", "files/1", "files/2",
                                                           "files/3", "complete.json"}));
  // The plan at the head of the stream is, byte for byte, the one the preflight showed.
  EXPECT_EQ(tar.entries[0].content, JsonCompact(summary["plan"]));
  // Contents are numbered in plan order, not in the order the rows were added: b.txt comes second
  // although desktop.ini was added before it.
  EXPECT_EQ(tar.entries[1].content, "alpha");
  EXPECT_EQ(tar.entries[2].content, std::string(100000, 'b'));
  EXPECT_EQ(tar.entries[3].content, "[.ShellClassInfo]");

  // Spent by its first use.
  auto again = host_->Post("/api/copy", Request("Docs", R"(,"restore_token":")" + token + "\""));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, ErrorBody(401, kRestoreTokenInvalid));
}

// A device name with an extension is an ordinary file name on this platform, so a
// folder holding one restores whole; a bare device name is still refused.
TEST_F(RestoreRoutesTest, DeviceNamesWithAnExtensionDoNotFailAFolder) {
  const std::string gen = repo_.AddGeneration(
      *me_, 1,
      {testing::Repo::Folder("Logs"), repo_.File(*me_, "Logs/nul.txt", "n"),
       repo_.File(*me_, "Logs/con.log", "c"), repo_.File(*me_, "Logs/run.txt", "r")});
  // Request() names the fixture's own generation, so this one needs its own body.
  auto body = [&](const std::string& path) {
    return R"({"machine":")" + std::string(kMe) + R"(","generation":")" + gen + R"(","path":")" +
           path + R"(","destination":"D:\\out"})";
  };
  auto pre = host_->Post("/api/restore/preflight", body("Logs"));
  ASSERT_EQ(pre.status, 200) << pre.body;
  EXPECT_EQ(pre.json()["files"], 3);
  // Requested by itself, the name must pass just as it does inside a folder.
  auto one = host_->Post("/api/restore/preflight", body("Logs/nul.txt"));
  EXPECT_EQ(one.status, 200) << one.body;
}

TEST_F(RestoreRoutesTest, FailureMidStreamTravelsInTheTrailer) {
  auto pre = host_->Post("/api/restore/preflight", Request("Docs"));
  ASSERT_EQ(pre.status, 200) << pre.body;
  // The object of Docs/b.txt goes missing after the preflight.
  httpx::ClientRequest req;
  // Sent through httpx directly, as the check below needs the reply's trailers. The host's token
  // header then has to be set by hand.
  req.method = "POST";
  req.url = "http://" + host_->address + "/api/copy";
  req.headers.Set("X-Spyglass-Token", host_->token());
  req.headers.Set("Content-Type", "application/json");
  req.body =
      Request("Docs", R"(,"restore_token":")" + std::string(pre.json()["restore_token"]) + "\"");
  // The catalog rows stay intact, so the plan still builds and the failure shows only when the
  // content of b.txt is read.
  ASSERT_EQ(::unlink(b_path_.c_str()), 0);
  auto r = httpx::Send(req, httpx::CallOptions::Timeout(std::chrono::seconds(30)));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The status has left before b.txt is reached, so it can no longer report the failure.
  EXPECT_EQ(r->status(), 200);
  auto body = r->ReadAll();
  ASSERT_TRUE(body.has_value()) << body.error().message();
  auto tar = ReadTar(*body);
  // The archive breaks off after a.txt, without complete.json or an end, so a receiver can tell it
  // from a finished restore.
  EXPECT_FALSE(tar.ended);
  EXPECT_EQ(testing::Names(tar), (std::vector<std::string>{"plan.json", "files/1"}));
  // Trailers follow the body, so they can be read only after ReadAll.
  const std::string trailer = r->trailers().Value("X-Spyglass-Restore-Error");
  ASSERT_FALSE(trailer.empty());
  // The trailer text is escaped for the header; once unescaped, it must name the missing object.
  EXPECT_NE(transfer::UnescapeTrailer(trailer).value().find(b_id_), std::string::npos) << trailer;
}

TEST_F(RestoreRoutesTest, CopyRefusals) {
  // Each call runs a preflight of its own and returns a fresh token. EXPECT is used because ASSERT
  // cannot stand in a lambda that returns a value.
  auto token = [&](const std::string& extra = "") {
    auto pre = host_->Post("/api/restore/preflight", Request("Docs/a.txt", extra));
    EXPECT_EQ(pre.status, 200) << pre.body;
    return std::string(pre.json()["restore_token"]);
  };
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // The tokens are issued while this list is built, each for the plain request; the added conflict
  // or exact field then changes the fingerprint. The last case shows the order of checks: without
  // a machine the answer is 403, before its token is looked at.
  const std::vector<Case> cases = {
      {"no token", Request("Docs/a.txt"), 401, kRestoreTokenRequired},
      {"changed conflict",
       Request("Docs/a.txt", R"(,"conflict":"skip","restore_token":")" + token() + "\""), 401,
       kRestoreRequestChanged},
      {"changed exact flag",
       Request("Docs/a.txt", R"(,"exact":true,"restore_token":")" + token() + "\""), 401,
       kRestoreRequestChanged},
      {"no machine", R"({"machine":"","restore_token":"X"})", 403, "machine access denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = host_->Post("/api/copy", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.status, c.error));
  }
  // A password differs between preflight and copy: the token still fits.
  auto r = host_->Post(
      "/api/copy", Request("Docs/a.txt", R"(,"password":"x","restore_token":")" + token() + "\""));
  // The copy does not use the password: the preflight has already unlocked the machine, and the
  // fingerprint leaves the password out.
  EXPECT_EQ(r.status, 200) << r.body;
  // A reconnect makes a new session, which no earlier token fits.
  const std::string before = token();
  ASSERT_EQ(host_->Post("/api/connect", ConnectBody(repo_.root())).status, 200);
  r = host_->Post("/api/copy", Request("Docs/a.txt", R"(,"restore_token":")" + before + "\""));
  // Repository and request are the same as before; only the session in the fingerprint differs.
  EXPECT_EQ(r.body, ErrorBody(401, kRestoreRequestChanged));
}

TEST_F(RestoreRoutesTest, PreflightRefusals) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  const std::string me = kMe;
  // The cases fail at different stages. The password is checked before paths and conflict, hence
  // 401; the conflict is checked before the catalog is read. A path that selects no row is a 404
  // here, before a plan is built. The image route opens the volume before it looks at the path, so
  // a missing image answers 415.
  const std::vector<Case> cases = {
      {"relative destination",
       R"({"machine":")" + me + R"(","generation":")" + gen_ +
           R"(","path":"Docs","destination":"out"})",
       400, "invalid path"},
      {"no path", Request(""), 400, "invalid path"},
      {"climbing path", Request("../x"), 400, "invalid path"},
      {"unknown conflict", Request("Docs", R"(,"conflict":"merge")"), 400, kInvalidConflict},
      {"nothing selected", Request("Nope"), 404, "file does not exist"},
      {"password for a password-less slot", Request("Docs", R"(,"password":" ")"), 401,
       "このバックアップにパスワードはありません"},
      {"image route, no such image",
       R"({"machine":")" + me + R"(","generation":")" + gen_ +
           R"(","image":"@partition/d0/p2","path":"x","destination":"D:\\out"})",
       415, "file does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case name picks the route: a name that starts with "image" goes to the image preflight.
    const bool image = std::string(c.name).starts_with("image");
    auto r = host_->Post(image ? "/api/image/restore/preflight" : "/api/restore/preflight", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, ErrorBody(c.status, c.error));
  }
}

// A repository whose generations hold real objects, attached by a privileged
// client (ModeAdmin).
class MaintenanceRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::Machine& me = repo_.AddMachine(kMe, "");
    // Both generations hold a.txt with the same content, so they share its object. Only the object
    // of "two" belongs to this generation alone.
    old_ = repo_.AddGeneration(me, 0,
                               {repo_.File(me, "a.txt", "one"), repo_.File(me, "b.txt", "two")});
    new_ = repo_.AddGeneration(me, 1,
                               {repo_.File(me, "a.txt", "one"), repo_.File(me, "c.txt", "three")});
    host_ = std::make_unique<Host>("", kMe);
    ASSERT_EQ(host_->Post("/api/connect", ConnectBody(repo_.root())).status, 200);
  }

  // Polls the job until it carries "completed_at" and returns that last reply. After five seconds
  // it records a failure and returns an empty value; ASSERT is not possible in a method that
  // returns one.
  OrderedJson AwaitJob(const std::string& id) {
    OrderedJson j;
    const bool ended = kv::testing::WaitUntil(
        [&] {
          auto r = host_->Get("/api/jobs/" + id);
          EXPECT_EQ(r.status, 200);
          j = r.json();
          return j.contains("completed_at");
        },
        std::chrono::seconds(5));
    if (ended) return j;
    ADD_FAILURE() << "job did not end";
    return {};
  }

  // Returns the job's id without waiting for the job to end; callers pass it to AwaitJob.
  std::string Verify(const std::string& gen) {
    auto r = host_->Post("/api/verify/generation", R"({"machine":")" + std::string(kMe) +
                                                       R"(","generation":")" + gen + "\"}");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json()["id"];
  }

  testing::Repo repo_;
  std::string old_;
  std::string new_;
  std::unique_ptr<Host> host_;
};

TEST_F(MaintenanceRoutesTest, VerifyListAndCancel) {
  // Has to come before the first Verify, while the registry is still empty.
  EXPECT_EQ(host_->Get("/api/jobs").body, "{\"jobs\":[]}\n");
  const std::string id = Verify(new_);
  OrderedJson job = AwaitJob(id);
  EXPECT_EQ(job["status"], "completed");
  EXPECT_EQ(job["done"], job["total"]);
  EXPECT_EQ(job["kind"], "verify");
  auto list = host_->Get("/api/jobs").json();
  ASSERT_EQ(list["jobs"].size(), 1u);
  EXPECT_EQ(list["jobs"][0]["id"], id);
  // Cancelling a job that has ended is accepted but changes nothing: the status below is still
  // "completed".
  EXPECT_EQ(host_->Post("/api/jobs/" + id + "/cancel").body, "{\"ok\":true}\n");
  EXPECT_EQ(AwaitJob(id)["status"], "completed");
  EXPECT_EQ(host_->Post("/api/jobs/NOPE/cancel").body, ErrorBody(404, "file does not exist"));
  EXPECT_EQ(host_->Get("/api/jobs/NOPE").body, ErrorBody(404, "file does not exist"));

  // A machine this host may not verify gives 403; a permitted machine with an unknown generation
  // gives 404 below.
  auto denied = host_->Post("/api/verify/generation", R"({"machine":")" + std::string(kOther) +
                                                          R"(","generation":")" + new_ + "\"}");
  EXPECT_EQ(denied.body, ErrorBody(403, kVerifyNotAllowed));
  auto missing = host_->Post("/api/verify/generation",
                             R"({"machine":")" + std::string(kMe) + R"(","generation":"x"})");
  EXPECT_EQ(missing.status, 404);
}

TEST(MaintenanceRoutesCancel, RunningVerificationIsCancelled) {
  testing::Repo repo;
  testing::Machine& me = repo.AddMachine(kMe, "");
  // Enough objects that the verification is still running when the cancel comes.
  std::vector<repository::FileEntry> rows;
  // The number at the end keeps all 400 contents distinct. The letters repeat every 26 files, so 0
  // and 26 would otherwise be equal and share one object. Counting names from 100000 keeps them at
  // six digits.
  for (int i = 0; i < 400; ++i) {
    rows.push_back(repo.File(me, "f/" + std::to_string(100000 + i),
                             std::string(2048, 'a' + i % 26) + std::to_string(i)));
  }
  const std::string gen = repo.AddGeneration(me, 0, rows);
  Host host("", kMe);
  ASSERT_EQ(host.Post("/api/connect", ConnectBody(repo.root())).status, 200);
  auto started = host.Post("/api/verify/generation", R"({"machine":")" + std::string(kMe) +
                                                         R"(","generation":")" + gen + "\"}");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id = started.json()["id"];
  EXPECT_EQ(host.Post("/api/jobs/" + id + "/cancel").body, "{\"ok\":true}\n");
  // The status must already read "cancelled" right after the cancel, whether or not the job has
  // stopped working.
  OrderedJson job = host.Get("/api/jobs/" + id).json();
  EXPECT_EQ(job["status"], "cancelled");
  // The outcome of the wait is not checked here: `job` keeps the last reply, and the checks below
  // fail if "completed_at" never came.
  kv::testing::WaitUntil(
      [&] { return (job = host.Get("/api/jobs/" + id).json()).contains("completed_at"); },
      std::chrono::seconds(5));
  EXPECT_EQ(job["status"], "cancelled");
  EXPECT_TRUE(job.contains("completed_at"));
  // Fewer than the 400 objects were checked, so the cancel really cut the work short.
  EXPECT_LT(job["done"].get<int>(), 400) << job.dump();
}

TEST_F(MaintenanceRoutesTest, DeleteThenCollectKeepsTheOtherGeneration) {
  // The fields without their braces, so that preflight and execute name the same target and
  // execute can add the confirmation.
  const std::string target = R"("scope":"generation","machine":")" + std::string(kMe) +
                             R"(","generation":")" + old_ + "\"";
  auto pre = host_->Post("/api/admin/delete/preflight", "{" + target + "}");
  ASSERT_EQ(pre.status, 200) << pre.body;
  auto del =
      host_->Post("/api/admin/delete/execute", "{" + target + R"(,"confirmation":")" +
                                                   std::string(pre.json()["confirmation"]) + "\"}");
  ASSERT_EQ(del.status, 200) << del.body;

  auto gc_pre = host_->Post("/api/admin/preflight");
  ASSERT_EQ(gc_pre.status, 200);
  // Only new_ is left to be counted.
  EXPECT_EQ(gc_pre.json()["generations"], 1);
  auto gc =
      host_->Post("/api/admin/execute",
                  R"({"confirmation":")" + std::string(gc_pre.json()["confirmation"]) + "\"}");
  ASSERT_EQ(gc.status, 200) << gc.body;
  EXPECT_EQ(gc.json()["unused_removed"], 1);  // the object of "two"
  // Verifying the remaining generation shows that the collection took no object it still uses, the
  // shared "one" included.
  EXPECT_EQ(AwaitJob(Verify(new_))["status"], "completed");
}

TEST_F(MaintenanceRoutesTest, ConfirmationOfOneRepositoryFailsAfterAnotherIsAttached) {
  // Holds the same machine, so the delete request still names something real after the switch and
  // only the confirmation is out of place.
  testing::Repo other;
  other.AddMachine(kMe, "");
  auto gc_pre = host_->Post("/api/admin/preflight");
  const std::string target = R"("scope":"machine","machine":")" + std::string(kMe) + "\"";
  auto del_pre = host_->Post("/api/admin/delete/preflight", "{" + target + "}");
  ASSERT_EQ(del_pre.status, 200);
  // Attaching the other repository between preflight and execute is what must void both
  // confirmations.
  ASSERT_EQ(host_->Post("/api/connect", ConnectBody(other.root())).status, 200);
  auto gc =
      host_->Post("/api/admin/execute",
                  R"({"confirmation":")" + std::string(gc_pre.json()["confirmation"]) + "\"}");
  EXPECT_EQ(gc.body, ErrorBody(403, kInvalidGCConfirmation));
  auto del = host_->Post(
      "/api/admin/delete/execute",
      "{" + target + R"(,"confirmation":")" + std::string(del_pre.json()["confirmation"]) + "\"}");
  EXPECT_EQ(del.body, ErrorBody(403, kInvalidDeleteConfirmation));
}

TEST(MaintenanceUserMode, CollectionAndDeletionNeedAdmin) {
  testing::Repo repo;
  repo.AddMachine(kMe, "");
  // An unprivileged host whose own destination is this repository. The root is captured by value,
  // so the callback does not depend on `repo`.
  Host host(repo.root(), kMe, [&](HostOptions& o) {
    o.privileged = false;
    o.destination = [root = repo.root()] { return root; };
  });
  ASSERT_EQ(host.Post("/api/connect", ConnectBody(repo.root())).status, 200);
  // The collection preflight still answers, with "allowed" false and nothing to confirm with,
  // whereas the deletion preflight below is refused outright.
  auto pre = host.Post("/api/admin/preflight").json();
  EXPECT_EQ(pre["allowed"], false);
  EXPECT_EQ(pre["confirmation"], "");
  // No confirmation is sent, yet the error is about admin rights: the mode is checked before the
  // confirmation.
  EXPECT_EQ(host.Post("/api/admin/execute", "{}").body, ErrorBody(403, kAdminRequired));
  EXPECT_EQ(host.Post("/api/admin/delete/preflight",
                      R"({"scope":"machine","machine":")" + std::string(kMe) + "\"}")
                .body,
            ErrorBody(403, kAdminRequired));
  EXPECT_EQ(host.Post("/api/admin/delete/execute",
                      R"({"scope":"machine","machine":")" + std::string(kMe) + "\"}")
                .body,
            ErrorBody(403, kAdminRequired));
}

}  // namespace
}  // namespace kv::spyglass::api
