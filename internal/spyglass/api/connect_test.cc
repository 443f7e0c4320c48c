/*
 * Drives the spyglass API through a fixture host and checks replies, session tokens and the
 * remembered repository path. Most tests build a temporary repository, start a host with or
 * without a path to it, and post to the connect routes. Callbacks on the host stand in for the
 * scheduler service, the mapping to native folders and SMB logons, so no real service or share is
 * needed. Many replies are compared as exact text, which makes key order, omitted members and the
 * final newline part of what is tested.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/spyglass/api/state_file.h"
#include "internal/spyglass/api/test_fixture.h"

namespace kv::spyglass::api {
namespace {

using testing::ErrorBody;
using testing::Host;
using testing::Repo;

// The machine id given to the hosts here. Adding a machine with this id to a repository gives the
// host a slot of its own there.
constexpr char kMe[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The bootstrap reply of a host with no repository attached, as JSON text.
std::string UnattachedBootstrap(const std::string& repository, const std::string& token) {
  // The members must stay in the order in which the bootstrap route writes them, because the
  // result is compared as text.
  OrderedJson want = {{"version", 1},
                      {"repository", repository},
                      {"connected", false},
                      {"mode", 0},
                      {"machine", kMe},
                      {"token", token},
                      {"capabilities",
                       {{"catalog", true},
                        {"preview", true},
                        {"restore", true},
                        {"partition_browse", true},
                        {"scheduler_connect", true},
                        {"garbage_collect", false}}}};
  return JsonCompact(want) + "\n";
}

// Builds the body through the JSON encoder, so that backslashes or quotes in a path are escaped.
std::string Body(const std::string& path) {
  OrderedJson j = OrderedJson::object();
  j["path"] = path;
  return JsonCompact(j);
}

// The state file is written in the setup callback. The path must then show up in bootstrap while
// connected is still false: remembering a repository does not attach it.
TEST(BootstrapTest, BeforeAttachShowsTheRememberedPath) {
  Repo repo;
  Host host("", kMe, [&](HostOptions& o) {
    std::ofstream(o.paths->Root + "/spyglass.json") << "{\"repository\":\"" << repo.root() << "\"}";
  });
  auto r = host.Get("/api/bootstrap");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, UnattachedBootstrap(repo.root(), host.token()));
}

TEST(ConnectTest, AttachReplacesTheTokenAndRemembersThePath) {
  Repo repo;
  // The empty password makes this a slot that opens without one, which the unlocked check below
  // depends on.
  repo.AddMachine(kMe, "");
  Host host("", kMe);
  const std::string first = host.token();
  auto r = host.Post("/api/connect", Body(repo.root()));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string second = host.token();
  EXPECT_NE(second, first);
  EXPECT_EQ(r.body, JsonCompact(OrderedJson{{"ok", true}, {"mode", 1}, {"token", second}}) + "\n");
  EXPECT_EQ(host.api->AccessMode(), exploreraccess::ModeAdmin);
  // The old token is refused from now on.
  auto old = host.Call("GET", "/api/machines", "", {{"X-Spyglass-Token", first}});
  EXPECT_EQ(old.status, 403);
  // This PC's password-less slot unlocked its machine.
  auto machines = host.Get("/api/machines").json();
  ASSERT_EQ(machines["machines"].size(), 1u);
  EXPECT_EQ(machines["machines"][0]["unlocked"], true);
  EXPECT_EQ(machines["machines"][0]["password_required"], false);
  // The state file holds the path, compact, without a final newline.
  std::ifstream in(host.data_.Join("spyglass.json"));
  // Reads the file byte by byte without skipping whitespace, so an indented file or a final
  // newline would fail the comparison.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"repository\":" + OrderedJson(repo.root()).dump() + "}");
  auto boot = host.Get("/api/bootstrap").json();
  EXPECT_EQ(boot["connected"], true);
  EXPECT_EQ(boot["capabilities"]["garbage_collect"], true);
}

// Starts from an attached session, then sends requests that must fail. The token is compared after
// each one, since a new token would lock out the client that holds the current one.
TEST(ConnectTest, FailuresLeaveTheSessionAsItWas) {
  Repo repo;
  Host host(repo.root(), kMe);
  ASSERT_EQ(host.Post("/api/connect", Body(repo.root())).status, 200);
  const std::string token = host.token();
  struct Case {
    std::string name, body;
    int status;
    std::string error;
  };
  // The offsets are where the input ends: {"path": is 8 bytes long, and the body cut off inside
  // the password is 35. That error gives a position only, so no part of the password reaches the
  // reply.
  std::vector<Case> cases = {
      {"blank path", Body("  "), 400, "repository path is required"},
      {"no path", "{}", 400, "repository path is required"},
      {"missing folder", Body(repo.root() + "/missing"), 400,
       "stat " + repo.root() + "/missing: No such file or directory"},
      {"not JSON", "{\"path\":", 400, "invalid JSON: syntax error at offset 8"},
      {"cut off in the password", R"({"path":"p","password":"secret-pass)", 400,
       "invalid JSON: syntax error at offset 35"},
      {"path of the wrong kind", "{\"path\": 5}", 400, "path: json: expected a string"},
  };
  for (const auto& tc : cases) {
    // Names the case in any failure reported from this pass of the loop.
    SCOPED_TRACE(tc.name);
    auto r = host.Post("/api/connect", tc.body);
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (!tc.error.empty()) {
      EXPECT_EQ(r.body, ErrorBody(tc.status, tc.error));
    }
    EXPECT_EQ(host.token(), token);
  }
  // A body of no bytes has its own message, unlike "{}", which decodes and then fails for want of
  // a path.
  auto empty = host.Call("POST", "/api/connect", "");
  EXPECT_EQ(empty.body, ErrorBody(400, "request body required"));
}

TEST(ConnectTest, BodyOverOneMiBIsRefusedAsUndecodable) {
  Repo repo;
  Host host(repo.root(), kMe);
  // 2 << 20 is 2097152, so the string value alone is twice the limit and the cut at 1048576 falls
  // inside it, leaving the JSON unterminated.
  std::string big = "{\"path\":\"" + std::string(2 << 20, 'a') + "\"}";
  auto r = host.Post("/api/connect", big);
  EXPECT_EQ(r.status, 400);
  // The body is cut at 1 MiB, and the error names where it ended, not what it held.
  EXPECT_EQ(r.body, ErrorBody(400, "invalid JSON: syntax error at offset 1048576"));
  // Anything after the first JSON value is ignored.
  auto trailing = host.Post("/api/connect", Body(repo.root()) + " trailing");
  EXPECT_EQ(trailing.status, 200) << trailing.body;
}

// Without privileges the host may attach the configured destination and nothing else, and does so
// in mode 0 even though the folder is writable.
TEST(ConnectTest, UnprivilegedSessionsReachOnlyTheDestinationInUserMode) {
  Repo repo;
  kv::testing::TempDir destination;
  Host host("", kMe, [&](HostOptions& o) {
    o.privileged = false;
    // The spaces around the path check that the destination is trimmed before it is compared with
    // the requested path.
    o.destination = [&] { return "  " + destination.path() + " "; };
  });
  auto refused = host.Post("/api/connect", Body(repo.root()));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, ErrorBody(403, kOtherRepositoryNeedsAdmin));
  auto r = host.Post("/api/connect", Body(destination.path()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["mode"], 0);
  // The writable folder was not probed.
  EXPECT_FALSE(std::filesystem::exists(destination.Join(".tmp")));
}

// The counterpart of the unprivileged case: here the folder is probed, which leaves .tmp behind,
// and the mode is 1. A folder without repository contents still attaches and lists no machines.
TEST(ConnectTest, WritableFolderThatIsNotARepositoryAttachesInAdminMode) {
  kv::testing::TempDir folder;
  Host host("", kMe);
  auto r = host.Post("/api/connect", Body(folder.path()));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["mode"], 1);
  EXPECT_TRUE(std::filesystem::is_directory(folder.Join(".tmp")));
  auto machines = host.Get("/api/machines");
  EXPECT_EQ(machines.body, "{\"machines\":[]}\n");
}

// Covers the three outcomes of attaching the service's destination: success, a blank path (400)
// and a service that cannot be reached (503).
TEST(ConnectTest, SchedulerDestination) {
  Repo repo;
  Host host("", kMe);
  host.service = [&](const ipc::Request& r) -> Result<ipc::Response> {
    ipc::Response reply;
    reply.OK = true;
    // The empty third value is the domain. The expected reply below has no domain member, because
    // the route leaves out empty ones.
    reply.Destination = ipc::DestinationAccess{"smb", repo.root(), "", "bob"};
    EXPECT_EQ(r.Type, "GetDestinationAccess");
    return reply;
  };
  auto r = host.Post("/api/connect/scheduler", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.body,
      JsonCompact(OrderedJson{
          {"ok", true},
          {"mode", 1},
          {"token", host.token()},
          {"destination", {{"backend", "smb"}, {"path", repo.root()}, {"username", "bob"}}}}) +
          "\n");
  host.service = [](const ipc::Request&) -> Result<ipc::Response> {
    ipc::Response reply;
    reply.OK = true;
    reply.Destination = ipc::DestinationAccess{"local", " ", "", ""};
    return reply;
  };
  EXPECT_EQ(host.Post("/api/connect/scheduler", "").body,
            ErrorBody(400, "scheduler destination is empty"));
  host.service = [](const ipc::Request&) -> Result<ipc::Response> {
    return Error("open pipe: not found");
  };
  EXPECT_EQ(host.Post("/api/connect/scheduler", "").body, ErrorBody(503, "open pipe: not found"));
}

TEST(RelayTest, ServiceRecordsAndFailures) {
  Repo repo;
  Host host(repo.root(), kMe);
  // Answers by request type, filling in just the record that the matching route relays.
  host.service = [](const ipc::Request& r) -> Result<ipc::Response> {
    ipc::Response reply;
    reply.OK = true;
    if (r.Type == "GetStatus") reply.Status = ipc::Status{.JobPhase = "idle"};
    if (r.Type == "GetDestinationAccess")
      reply.Destination = ipc::DestinationAccess{"local", "D:\\B", "", ""};
    if (r.Type == "GetSettings") reply.Settings = config::Defaults();
    if (r.Type == "TestConnection") {
      // A reply that arrives but is not OK must become a 503 with the service's own message, just
      // like a failed call.
      reply.OK = false;
      reply.Message = "接続できません";
    }
    return reply;
  };
  auto status = host.Get("/api/scheduler/status").json();
  EXPECT_EQ(status["status"]["job_phase"], "idle");
  // The path holds one backslash. It is doubled once by JSON and once more by the C++ literal.
  EXPECT_EQ(host.Get("/api/scheduler/destination").body,
            "{\"destination\":{\"backend\":\"local\",\"path\":\"D:\\\\B\"}}\n");
  EXPECT_TRUE(host.Get("/api/scheduler/settings").json()["settings"].is_object());
  EXPECT_EQ(host.Post("/api/scheduler/test", "").body, ErrorBody(503, "接続できません"));
  // The fixture logs the type of each service request, so this shows that the four routes made one
  // call apiece, in this order.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"GetStatus", "GetDestinationAccess",
                                                  "GetSettings", "TestConnection"}));
  // A refusal without a message still gives a 503, with an empty error text.
  host.service = [](const ipc::Request&) -> Result<ipc::Response> {
    ipc::Response reply;
    reply.OK = false;
    return reply;
  };
  EXPECT_EQ(host.Get("/api/scheduler/status").body, ErrorBody(503, ""));
}

// Disconnect drops the attached repository and its unlocked machine, but the host
// stays the client's: the token it holds still opens bootstrap and both connect
// routes, and a later attach starts again.
TEST(DisconnectTest, DropsTheRepositoryAndKeepsTheSession) {
  Repo repo;
  repo.AddMachine(kMe, "");
  Host host(repo.root(), kMe);
  // Offers the same repository as the service's destination, for the scheduler attach after the
  // disconnect.
  host.service = [&](const ipc::Request&) -> Result<ipc::Response> {
    ipc::Response reply;
    reply.OK = true;
    reply.Destination = ipc::DestinationAccess{"local", repo.root(), "", ""};
    return reply;
  };
  ASSERT_EQ(host.Post("/api/connect", Body(repo.root())).status, 200);
  const std::string token = host.token();
  const std::string generations = "/api/generations?machine=" + std::string(kMe);
  ASSERT_EQ(host.Get(generations).status, 200);
  // Shutdown only acknowledges: the requests after it are still answered.
  EXPECT_EQ(host.Post("/api/shutdown", "").body, "{\"ok\":true}\n");
  EXPECT_EQ(host.Get("/api/fs/exists?path=x").body,
            ErrorBody(403, "パスの確認はSpyglassで行います"));

  EXPECT_EQ(host.Post("/api/disconnect", "").body, "{\"ok\":true}\n");
  EXPECT_EQ(host.token(), token);
  auto boot = host.Call("GET", "/api/bootstrap", "", {{"X-Spyglass-Token", token}});
  // The repository is empty here, although a path was attached before: after a disconnect,
  // bootstrap no longer shows it.
  EXPECT_EQ(boot.body, UnattachedBootstrap("", token));
  EXPECT_EQ(host.api->AccessMode(), exploreraccess::ModeUser);
  // The unlocked machine went with the repository.
  EXPECT_NE(host.Get(generations).status, 200);

  // Sends the token from before the disconnect, which must still be accepted. The attach then
  // replaces it, as any successful attach does.
  auto again = host.Call("POST", "/api/connect/scheduler", "", {{"X-Spyglass-Token", token}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(host.token(), token);
  EXPECT_EQ(host.Get(generations).status, 200);
  EXPECT_EQ(host.Post("/api/disconnect", "").status, 200);
  auto connect = host.Post("/api/connect", Body(repo.root()));
  EXPECT_EQ(connect.status, 200) << connect.body;
  EXPECT_EQ(host.Get("/healthz").body, "{\"ok\":true}\n");
}

// A missing file and a JSON value that is not an object both read as no path. The upper case key
// shows that the member name is matched without regard to case.
TEST(StateFileTest, UnreadableStateGivesNoPath) {
  kv::testing::TempDir dir;
  appdata::Paths paths;
  paths.Root = dir.path();
  EXPECT_EQ(loadRepository(paths), "");
  // The temporary stream is closed at the end of the statement, so the contents are on disk before
  // the next load. Opening it again below truncates the file.
  std::ofstream(dir.Join("spyglass.json")) << "[1]";
  EXPECT_EQ(loadRepository(paths), "");
  std::ofstream(dir.Join("spyglass.json")) << "{\"REPOSITORY\": \"D:\\\\x\"}";
  EXPECT_EQ(loadRepository(paths), "D:\\x");
  saveRepository(paths, "E:\\y");
  EXPECT_EQ(loadRepository(paths), "E:\\y");
}

}  // namespace
}  // namespace kv::spyglass::api

namespace kv::spyglass::api {
namespace {

// Repository paths are Windows paths: the host shows them as given and reads the
// native folder they map to.
TEST(ConnectTest, WindowsPathsMapToTheirNativeFolders) {
  Repo repo;
  repo.AddMachine(testing::kMeForTests, "");
  Host host("", testing::kMeForTests, [&](HostOptions& o) {
    // Maps one Windows path to the test repository and fails for others, so a successful attach
    // proves that the mapping was used.
    o.native_path = [&](std::string_view p) -> Result<std::string> {
      if (p == "D:\\Backup") return repo.root();
      return Error("指定されたパスが見つかりません。");
    };
  });
  auto r = host.Post("/api/connect", "{\"path\":\"D:\\\\Backup\"}");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(host.Get("/api/bootstrap").json()["repository"], "D:\\Backup");
  EXPECT_EQ(host.Get("/api/machines").json()["machines"][0]["unlocked"], true);
  auto missing = host.Post("/api/connect", "{\"path\":\"E:\\\\x\"}");
  // The mapping's error is prefixed with the path as the client gave it.
  EXPECT_EQ(missing.body, ErrorBody(400, "repository E:\\x: 指定されたパスが見つかりません。"));
}

}  // namespace
}  // namespace kv::spyglass::api

namespace kv::spyglass::api {
namespace {

// SMB sessions: one per UNC connect, ended by the next connect and by a failed
// attach, kept by an attach of the service's destination.
TEST(ConnectTest, SMBSessionsOfUNCPaths) {
  Repo repo;
  // Declared before the host and so destroyed after it, because session cleanups push into this
  // list by reference, possibly as late as the host's destruction.
  std::vector<std::string> events;
  Host host("", testing::kMeForTests, [&](HostOptions& o) {
    o.native_path = [&](std::string_view p) -> Result<std::string> {
      // The share and the local path lead to the same folder, so the scheduler attach below can
      // succeed without an SMB logon.
      if (p == "\\\\srv\\share\\repo" || p == "D:\\Backup") return repo.root();
      return Error("ネットワーク パスが見つかりません。");
    };
    o.connect_smb = [&](const std::string& path, const std::string& domain, const std::string& user,
                        const std::string& password) -> Result<transport::SMBConnection> {
      events.push_back("connect " + path + " " + domain + "\\" + user + " " + password);
      if (password == "bad") return Error("logon failure");
      transport::SMBConnection c;
      c.path = path;
      // The path is captured by value, since the cleanup runs long after this call's arguments are
      // gone.
      c.cleanup = transport::Cleanup([&events, path] { events.push_back("end " + path); });
      return c;
    };
  });
  host.service = [](const ipc::Request&) -> Result<ipc::Response> {
    ipc::Response reply;
    reply.OK = true;
    reply.Destination = ipc::DestinationAccess{"local", "D:\\Backup", "", ""};
    return reply;
  };
  auto unc = [](const std::string& path, const std::string& password) {
    return JsonCompact(
        OrderedJson{{"path", path}, {"id", "bob"}, {"domain", "WG"}, {"password", password}});
  };
  ASSERT_EQ(host.Post("/api/connect", unc("\\\\srv\\share\\repo", "pw")).status, 200);
  ASSERT_EQ(host.Post("/api/connect/scheduler", "").status, 200);
  // No end event yet: attaching the service's destination left the session open.
  EXPECT_EQ(events, (std::vector<std::string>{"connect \\\\srv\\share\\repo WG\\bob pw"}));
  // A failed attach ends the session it opened; the earlier one ended first.
  EXPECT_EQ(host.Post("/api/connect", unc("\\\\srv\\share\\gone", "pw")).status, 400);
  EXPECT_EQ(events, (std::vector<std::string>{
                        "connect \\\\srv\\share\\repo WG\\bob pw", "end \\\\srv\\share\\repo",
                        "connect \\\\srv\\share\\gone WG\\bob pw", "end \\\\srv\\share\\gone"}));
  // The logon itself fails here, so no session comes into being.
  auto refused = host.Post("/api/connect", unc("\\\\srv\\share\\repo", "bad"));
  // The failure reaches the page as the SMB layer renders it for users.
  EXPECT_EQ(refused.body,
            ErrorBody(400, "認証に失敗しました。ユーザー名とパスワードを確認してください"));
  events.clear();
  ASSERT_EQ(host.Post("/api/connect", unc("\\\\srv\\share\\repo", "pw")).status, 200);
  EXPECT_EQ(host.Post("/api/disconnect", "").status, 200);
  // Disconnecting runs the cleanup exactly once.
  EXPECT_EQ(events, (std::vector<std::string>{"connect \\\\srv\\share\\repo WG\\bob pw",
                                              "end \\\\srv\\share\\repo"}));
}

// Attaching another repository drops the unlocked machine of the first, unless
// this PC's own slot there opens without a password; a failed attach keeps it.
TEST(ConnectTest, AttachReplacesTheUnlockedMachine) {
  // Both repositories have a slot for this PC, but only the first opens without a password.
  Repo open_repo, locked_repo;
  open_repo.AddMachine(testing::kMeForTests, "");
  locked_repo.AddMachine(testing::kMeForTests, "a backup password");
  Host host("", testing::kMeForTests);
  // Checks for an empty list before indexing; the flag read is that of the first machine.
  auto unlocked = [&] {
    const OrderedJson list = host.Get("/api/machines").json()["machines"];
    return !list.empty() && list[0]["unlocked"] == true;
  };
  ASSERT_EQ(host.Post("/api/connect", Body(open_repo.root())).status, 200);
  EXPECT_TRUE(unlocked());
  // The attach fails on the missing folder, and the machine unlocked in the first repository must
  // stay unlocked.
  EXPECT_EQ(host.Post("/api/connect", Body(open_repo.root() + "/missing")).status, 400);
  EXPECT_TRUE(unlocked());
  ASSERT_EQ(host.Post("/api/connect", Body(locked_repo.root())).status, 200);
  EXPECT_FALSE(unlocked());
}

}  // namespace
}  // namespace kv::spyglass::api
