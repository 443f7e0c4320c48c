// The real vigil serving the browse-and-restore host over a sample PC that it
// backed up itself: StartBackupNow and StartViewHost over the pipe, then the host
// over HTTP with the token of the reply.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/config/file.h"
#include "internal/httpx/client.h"
#include "internal/identity/identity.h"
#include "internal/ipc/client.h"
#include "internal/platform/fs/testing/shared_dir.h"
#include "internal/platform/pipe/named_pipe.h"
#include "tests/integration/child_process.h"
#include "tests/integration/host_http.h"
#include "tests/integration/vigil_host.h"

namespace kv {
namespace {

using Json = nlohmann::json;
using integration::ReadText;
using integration::Reply;

// The first backup is encrypted under this text and /api/unlock must be given the same one. It has
// to differ from the "wrong pass" that the test sends first.
constexpr char kPassword[] = "sample-password-1";
// The text is pasted between single quotes of a shell command, so it must not hold a single quote.
// Its length is checked too: 24 bytes, the final newline included.
constexpr char kNotes[] = "Kelvora notes of alice.\n";
// The service sees D:\repository, which on disk is the folder d/repository under the sample PC's
// folder. SetUp clears that folder, so the two must change together.
constexpr char kDestination[] = "D:\\repository";

// The tests share one sample PC, built once for the suite, while the data folder, the service
// process and the repository are new for each test. A test must therefore leave the shared disk
// and machine.json as it found them.
class ViewHostTest : public ::testing::Test {
 protected:
  // The sample PC: a GPT disk with an EFI partition and an NTFS C: that holds
  // Users\alice\Documents\notes.txt.
  static void SetUpTestSuite() {
    pc_ = new kv::testing::TempDir();
    // A fatal assertion inside a helper only leaves that helper; the macro ends the suite's setup
    // as well. The raw string is closed and reopened around kNotes so that the text becomes the
    // argument of printf '%s'.
    ASSERT_NO_FATAL_FAILURE(
        integration::MakeHostPC(pc_->path(), "kelvora-sample", integration::MountedFill(R"SH(
mkdir -p "$mnt/Users/alice/Documents"
printf '%s' ')SH" + std::string(kNotes) + R"SH(' >"$mnt/Users/alice/Documents/notes.txt"
)SH")));
    ::setenv("KELVORA_MACHINE", (pc_->path() + "/machine.json").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete pc_;
    pc_ = nullptr;
  }

  void SetUp() override {
    // gtest makes a new fixture object for each test, so dir_ and the data folder in it start
    // empty and carry no settings or machine id over from the test before.
    data_ = dir_.Join("data");
    std::filesystem::create_directories(data_);
    pipes_ = platform::NewUnixNamedPipes(pc_->path() + "/pipes");
    // The destination D:\repository, tested; the service makes the repository and
    // this PC's keys when it starts the first backup.
    std::filesystem::remove_all(pc_->path() + "/d/repository");
    // The service starts last, after the old repository is gone. A repository left by an earlier
    // test would add its own machine and generation, and the checks for exactly one of each would
    // fail.
    vigil_ = integration::StartVigil(pc_->path(), data_, dir_.path());
    ASSERT_GT(vigil_, 0);
  }

  // StartBackupNow with the backup password, then GetStatus until the job ended.
  void BackUp() {
    // The id comes from the machine_id file in the service's own data folder, so machine_id_ is
    // the id under which the host later lists this PC. It stays empty in a test that makes no
    // backup.
    auto id = identity::Ensure(data_ + "/machine_id");
    ASSERT_TRUE(id) << id.error().message();
    machine_id_ = *id;
    integration::BackUpNow(pipes_.get(), kPassword);
  }

  // gtest also runs this after a failed or skipped test. The process ends here, before dir_ is
  // destroyed and takes the service's data folder with it.
  void TearDown() override { integration::StopVigil(vigil_); }

  // One pipe request; tried again while the service is starting (10 s at most).
  ipc::Response Pipe(const std::string& type, const std::string& path = "",
                     const std::string& password = "") {
    ipc::Request req;
    req.Type = type;
    req.RepositoryPath = path;
    req.CurrentPassword = password;
    return integration::CallPipe(pipes_.get(), req);
  }

  // The headers go out as given, with no token added, which lets a test send a wrong or outdated
  // one. base_ must already be set from a StartViewHost reply and must not end in a slash.
  Reply Http(const std::string& method, const std::string& target, const std::string& body,
             const httpx::Headers& headers) {
    return integration::Http(method, base_ + target, body, headers);
  }
  // token_ is read at each call, so once a test stores a new token the following calls use it.
  Reply Api(const std::string& method, const std::string& target, const std::string& body = "") {
    return Http(method, target, body, integration::ApiHeaders(method, token_));
  }

  static kv::testing::TempDir* pc_;
  kv::testing::TempDir dir_;
  std::string data_, machine_id_;
  std::unique_ptr<platform::NamedPipes> pipes_;
  pid_t vigil_ = -1;
  // Both are empty until a test copies them from the reply. Attaching replaces the token, so
  // token_ must then be updated.
  std::string base_, token_;
};

kv::testing::TempDir* ViewHostTest::pc_ = nullptr;

TEST_F(ViewHostTest, BrowsesTheBackedUpPCWithTheTokenOfTheReply) {
  // BackUp returns void and its assertions only leave BackUp itself; without this macro the test
  // would go on with no backup to browse.
  ASSERT_NO_FATAL_FAILURE(BackUp());
  ipc::Response started = Pipe("StartViewHost");
  ASSERT_EQ(started.Type, "ViewHost") << started.Error;
  ASSERT_TRUE(started.ViewHost);
  EXPECT_EQ(started.ViewHost->Path, kDestination);
  ASSERT_EQ(started.ViewHost->Token.size(), 64u);
  // The URL ends in a slash, and the targets begin with one. Dropping the last character turns
  // "host:4000/" into "host:4000", so that base_ + "/api/machines" has a single slash there.
  base_ = started.ViewHost->URL.substr(0, started.ViewHost->URL.size() - 1);
  token_ = started.ViewHost->Token;
  const std::string address = base_.substr(std::string("http://").size());

  // Refusals of the gate.
  const std::string big = "{\"machine\":\"" + std::string(1100000, 'm') + "\"}";
  struct Case {
    std::string name, method, target, body;
    httpx::Headers headers;
    int status;
    std::string error;
  };
  // Each case spoils one thing. The wrong Host keeps the right port and, like the wrong Origin,
  // carries the valid token; the forged token has the right length and Origin. The error text then
  // shows which check refused the request.
  std::vector<Case> cases = {
      {"wrong Host",
       "GET",
       "/api/bootstrap",
       "",
       {{"Host", "localhost:" + address.substr(address.find(':') + 1)},
        {"X-Spyglass-Token", token_}},
       403,
       "invalid host"},
      {"wrong Origin",
       "GET",
       "/api/bootstrap",
       "",
       {{"Origin", "http://evil.example"}, {"X-Spyglass-Token", token_}},
       403,
       "invalid origin"},
      {"missing token", "GET", "/api/bootstrap", "", {}, 403, "invalid session token"},
      {"forged token",
       "POST",
       "/api/connect/scheduler",
       "",
       {{"X-Spyglass-Token", std::string(64, 'a')},
        {"Content-Type", "application/json"},
        {"Origin", "http://" + address}},
       403,
       "invalid session token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reply r = Http(tc.method, tc.target, tc.body, tc.headers);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.json()["error"], tc.error) << r.body;
  }

  // Attach the service's destination: the attach hands out a new token.
  Reply attached = Api("POST", "/api/connect/scheduler");
  ASSERT_EQ(attached.status, 200) << attached.body;
  const std::string first_token = token_;
  // The old token is kept only to show that it no longer works. Without this assignment the Api
  // calls below would be answered 403.
  token_ = attached.json()["token"];
  EXPECT_NE(token_, first_token);
  // Mode 1 belongs to a host that the privileged test process opened; the one opened by uid 1000
  // in the next test attaches with mode 0.
  EXPECT_EQ(attached.json()["mode"], 1);
  EXPECT_EQ(attached.json()["destination"]["path"], kDestination);
  // Http is used instead of Api because Api would send the new token.
  Reply stale = Http("GET", "/api/machines", "", {{"X-Spyglass-Token", first_token}});
  EXPECT_EQ(stale.status, 403);

  Reply machines = Api("GET", "/api/machines");
  ASSERT_EQ(machines.status, 200) << machines.body;
  ASSERT_EQ(machines.json()["machines"].size(), 1u);
  EXPECT_EQ(machines.json()["machines"][0]["id"], machine_id_);
  EXPECT_EQ(machines.json()["machines"][0]["name"], "kelvora-sample");
  EXPECT_EQ(machines.json()["machines"][0]["password_required"], true);
  EXPECT_EQ(machines.json()["machines"][0]["unlocked"], false);

  const std::string unlock_wrong =
      Json{{"machine", machine_id_}, {"password", "wrong pass"}}.dump();
  // The wrong password comes first, while the machine is still locked; the right one below must
  // work in spite of the failed try.
  Reply wrong = Api("POST", "/api/unlock", unlock_wrong);
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["error"], "バックアップパスワードが正しくありません");
  // The body is well-formed JSON of 1,100,014 bytes. It must be turned down with 400, not with the
  // 401 of a wrong password.
  Reply too_big = Api("POST", "/api/unlock", big);
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(too_big.json()["code"], "bad_request");
  Reply unlocked =
      Api("POST", "/api/unlock", Json{{"machine", machine_id_}, {"password", kPassword}}.dump());
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;

  Reply gens = Api("GET", "/api/generations?machine=" + machine_id_);
  ASSERT_EQ(gens.status, 200) << gens.body;
  ASSERT_EQ(gens.json()["generations"].size(), 1u);
  const Json gen = gens.json()["generations"][0];
  EXPECT_EQ(gen["kind"], "フルバックアップ");
  EXPECT_EQ(gen["machine_name"], "kelvora-sample");
  EXPECT_TRUE(gen["Manifest"].contains("disk_layout"));
  const std::string gen_id = gen["id"];

  // The catalog holds the image of C: (disk 0, partition 2).
  Reply images = Api("GET", "/api/images?machine=" + machine_id_ + "&generation=" + gen_id);
  ASSERT_EQ(images.status, 200) << images.body;
  std::vector<std::string> paths;
  const Json listed = images.json()["images"];
  for (const auto& i : listed) paths.push_back(i["path"]);
  // Other partitions may be listed too, so only this path is required. The check also guards the
  // loop below, which would test nothing if no entry matched.
  EXPECT_THAT(paths, ::testing::Contains("@partition/d0/p2")) << images.body;
  for (const auto& i : listed) {
    if (i["path"] == "@partition/d0/p2") {
      EXPECT_EQ(i["drive_letter"], "C:") << i.dump();
      EXPECT_EQ(i["filesystem"], "NTFS") << i.dump();
    }
  }

  // Inside the image: Users\alice\Documents\notes.txt with its exact size.
  Reply listing = Api("GET", "/api/image/entries?machine=" + machine_id_ + "&generation=" + gen_id +
                                 "&image=%40partition%2Fd0%2Fp2&path=Users%5Calice%5CDocuments");
  // The query is escaped by hand: %40 is @, %2F is / and %5C is a backslash, giving the image
  // @partition/d0/p2 and the path Users\alice\Documents. The reply gives paths with forward
  // slashes.
  ASSERT_EQ(listing.status, 200) << listing.body;
  EXPECT_EQ(listing.json()["filesystem"], "ntfs");
  const Json files = listing.json()["entries"];
  // files is const, and the library does not check the index of a const array, so the size must be
  // asserted before files[0] is read.
  ASSERT_EQ(files.size(), 1u) << listing.body;
  EXPECT_EQ(files[0]["name"], "notes.txt");
  EXPECT_EQ(files[0]["path"], "Users/alice/Documents/notes.txt");
  // std::string leaves out the terminating zero, giving 24; sizeof(kNotes) would give 25.
  EXPECT_EQ(files[0]["size"], std::string(kNotes).size());
  EXPECT_EQ(files[0]["is_dir"], false);

  // StopViewHost ends the host: its port no longer answers.
  EXPECT_EQ(Pipe("StopViewHost").Message, "Spyglass host stopped");
  auto gone = httpx::Send({.url = base_ + "/healthz"},
                          httpx::CallOptions::Timeout(std::chrono::seconds(5)));
  EXPECT_FALSE(gone.has_value());
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A client that is not privileged (an interactive user's uid) opens the host only
// on the service's destination, and the host it opens attaches in user mode.
TEST_F(ViewHostTest, AnUnprivilegedClientOpensOnlyTheDestinationInUserMode) {
  // Let the user reach the pipe and the machine description.
  std::filesystem::permissions(pc_->path(), std::filesystem::perms(0755));
  // An empty string means that other users can get to the folder; otherwise it holds the reason,
  // and the test is skipped, since the client could not reach the pipe.
  if (auto why = platform::testing::OthersCannotReach(pc_->path()); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // The client runs from a folder that its uid can reach, wherever the build lies.
  const platform::testing::SharedDir shared;
  if (!shared.unreachable().empty()) GTEST_SKIP() << shared.unreachable();
  const std::string client = shared.CopyProgram(KV_PIPECLIENT_BINARY);
  ASSERT_FALSE(client.empty());
  // Pipe tries again while the service starts, so the user's client, run only after this reply,
  // does not meet a service that is still coming up.
  ASSERT_EQ(Pipe("GetStatus").Type, "Status");  // the service serves its pipe
  // Runs the client as uid and gid 1000 without root's supplementary groups and parses its output.
  // The false turns off parse exceptions, so output that is not JSON gives a discarded value. Both
  // output files are reused by the next call.
  auto as_user = [&](const std::string& request) {
    const integration::ChildFiles files{.out = dir_.Join("client.out"),
                                        .err = dir_.Join("client.err")};
    const pid_t pid = integration::SpawnChild(
        "/usr/bin/setpriv",
        {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", client, "-timeout", "30",
         request},
        integration::ChildEnvironment({"KELVORA_MACHINE=" + pc_->path() + "/machine.json"}), files);
    EXPECT_GT(pid, 0);
    return Json::parse(integration::WaitOutcome(pid, files).out, nullptr, false);
  };
  // The refusal is expected before any backup exists, so it does not depend on a repository being
  // there. In the JSON the doubled backslash stands for one: E:\other.
  const Json refused = as_user(R"({"type": "StartViewHost", "repository_path": "E:\\other"})");
  EXPECT_EQ(refused["type"], "Error") << ReadText(dir_.Join("client.err"));
  EXPECT_EQ(refused["error"], "保存先以外のリポジトリを開くには管理者権限が必要です");

  ASSERT_NO_FATAL_FAILURE(BackUp());
  const Json opened = as_user(R"({"type": "StartViewHost"})");
  // An error reply has no view_host to read, so the test must stop here on any other type.
  ASSERT_EQ(opened["type"], "ViewHost") << opened.dump() << ReadText(dir_.Join("client.err"));
  const std::string url = opened["view_host"]["url"];
  base_ = url.substr(0, url.size() - 1);
  token_ = opened["view_host"]["token"];
  Reply attached = Api("POST", "/api/connect/scheduler");
  ASSERT_EQ(attached.status, 200) << attached.body;
  EXPECT_EQ(attached.json()["mode"], 0);
  // With the old token the next request would also get 403, but for the token; the error text
  // checked below tells the two refusals apart.
  token_ = attached.json()["token"];
  Reply other = Api("POST", "/api/connect", R"({"path": "C:\\"})");
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.json()["error"], "保存先以外のリポジトリを開くには管理者権限が必要です");
  // This PC's own machine stays reachable.
  Reply gens = Api("GET", "/api/generations?machine=" + machine_id_);
  EXPECT_EQ(gens.status, 200) << gens.body;
}

// A host that root opened is not an interactive user's to end: the user's
// StopViewHost and StartViewHost are refused and the host goes on serving until
// root stops it.
TEST_F(ViewHostTest, AnUnprivilegedClientCannotEndTheHostThatRootOpened) {
  // Set here again because the test may run alone, without the one above having opened the folder.
  std::filesystem::permissions(pc_->path(), std::filesystem::perms(0755));
  // No backup is made: an open host that answers /api/bootstrap is enough for this test. It never
  // attaches either, so the token of this reply stays in use to the end.
  ipc::Response started = Pipe("StartViewHost");
  ASSERT_EQ(started.Type, "ViewHost") << started.Error;
  base_ = started.ViewHost->URL.substr(0, started.ViewHost->URL.size() - 1);
  token_ = started.ViewHost->Token;
  auto as_user = [&](const std::string& request) {
    const integration::ChildFiles files{.out = dir_.Join("client.out"),
                                        .err = dir_.Join("client.err")};
    const pid_t pid = integration::SpawnChild(
        "/usr/bin/setpriv",
        {"setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", KV_PIPECLIENT_BINARY,
         "-timeout", "30", request},
        integration::ChildEnvironment({"KELVORA_MACHINE=" + pc_->path() + "/machine.json"}), files);
    EXPECT_GT(pid, 0);
    return Json::parse(integration::WaitOutcome(pid, files).out, nullptr, false);
  };
  const struct {
    const char* request;
    const char* error;
  } cases[] = {
      {R"({"type": "StopViewHost"})",
       "管理者が開いた Spyglass API ホストは管理者権限がないと停止できません"},
      {R"({"type": "StartViewHost"})",
       "管理者が開いた Spyglass API ホストは管理者権限がないと置き換えられません"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const Json refused = as_user(c.request);
    EXPECT_EQ(refused["type"], "Error") << refused.dump() << ReadText(dir_.Join("client.err"));
    EXPECT_EQ(refused["error"], c.error);
    // Asked after each refusal with root's address and token: a 200 shows that the same host still
    // serves and was neither stopped nor replaced.
    EXPECT_EQ(Api("GET", "/api/bootstrap").status, 200);
  }
  // This request comes from the test process, the same privileged caller that opened the host, so
  // it is granted where the user's was refused.
  EXPECT_EQ(Pipe("StopViewHost").Type, "ViewHostStopped");
  httpx::ClientRequest gone;
  gone.url = base_ + "/healthz";
  EXPECT_FALSE(httpx::Send(gone, httpx::CallOptions::Timeout(std::chrono::seconds(5))));
}

}  // namespace
}  // namespace kv
