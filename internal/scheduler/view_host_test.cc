/*
 * Drives the browse host through a real Scheduler: requests go in through Handle, and plain HTTP
 * calls to the returned URL show whether a host is serving. The fixture saves settings to disk,
 * installs the view host delegates and builds the scheduler from both. The tests follow a host
 * from start through replacement, refusal and stop, as privileged and unprivileged clients. A
 * status of 0 from the HTTP helper stands for a host that is gone, so checks after a stop compare
 * with 0.
 */
#include "internal/scheduler/view_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/config/file.h"
#include "internal/httpx/client.h"
#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/test_support.h"

namespace kv::scheduler {
namespace {

// Members are destroyed in reverse order, so the scheduler goes before the directory object that
// its paths lie in.
class ViewHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = testing::PathsAt(dir_.Join("data"));
    destination_ = dir_.Join("destination");
    std::filesystem::create_directories(destination_);
    config::Settings s = testing::ValidSettings();
    // The blanks around the path are deliberate: Start trims the setting, and the tests compare
    // the reply with the bare destination_.
    s.Connection.Path = "  " + destination_ + " ";
    s.Schedule.ActivatedAt = "2026-01-02T03:04:05Z";
    std::filesystem::create_directories(dir_.Join("data"));
    ASSERT_TRUE(config::Save(paths_.Settings, s));
    Options options;
    options.account_name = [] { return Result<std::string>(std::string("HOST\\svc")); };
    // The delegates must be in place before options is moved into the scheduler on the next line.
    InstallViewHost(options.delegates);
    auto built = Scheduler::NewWithLog(logx::Logger(), paths_, std::move(options));
    ASSERT_TRUE(built) << built.error().message();
    sched_ = std::move(*built);
  }

  // Sends the path untrimmed, so a test can pass blanks or an empty string to ask for the
  // destination.
  ipc::Response Start(const std::string& path, bool privileged = true) {
    ipc::Request r;
    r.IPCVersion = 1;
    r.Type = "StartViewHost";
    r.RepositoryPath = path;
    ipc::Context ctx;
    ctx.privileged = privileged;
    return sched_->Handle(ctx, r);
  }
  ipc::Response Stop(bool privileged = true) {
    ipc::Request r;
    r.IPCVersion = 1;
    r.Type = "StopViewHost";
    return sched_->Handle(ipc::Context{.privileged = privileged}, r);
  }

  // GET `target` at `url` with its own Host and `token`; the status, or 0 when
  // nothing answers.
  static int Get(const std::string& url, const std::string& target, const std::string& token,
                 std::string* body = nullptr) {
    httpx::ClientRequest req;
    req.url = url.substr(0, url.size() - 1) + target;
    req.headers.Set("X-Spyglass-Token", token);
    auto r = httpx::Send(req, httpx::CallOptions::Timeout(std::chrono::seconds(5)));
    if (!r) return 0;
    auto text = r->ReadAll();
    // A body that can't be read becomes an empty string; the status is still returned.
    if (body) *body = text.value_or("");
    return r->status();
  }

  kv::testing::TempDir dir_;
  appdata::Paths paths_;
  std::string destination_;
  std::unique_ptr<Scheduler> sched_;
};

TEST_F(ViewHostTest, StartServesTheDestinationOnLoopbackWithAToken) {
  // Blanks trim to an empty path, which selects the destination from the settings.
  auto reply = Start("  ");
  ASSERT_EQ(reply.Type, "ViewHost") << reply.Error;
  EXPECT_TRUE(reply.OK);
  ASSERT_TRUE(reply.ViewHost);
  const ipc::ViewHostInfo& info = *reply.ViewHost;
  EXPECT_TRUE(info.URL.starts_with("http://127.0.0.1:")) << info.URL;
  EXPECT_TRUE(info.URL.ends_with("/"));
  EXPECT_EQ(info.Token.size(), 64u);
  EXPECT_EQ(info.Mode, 0);
  EXPECT_EQ(info.Path, destination_);
  std::string body;
  EXPECT_EQ(Get(info.URL, "/api/bootstrap", info.Token, &body), 200);
  EXPECT_NE(body.find("\"repository\":\"" + destination_ + "\""), std::string::npos) << body;
  // Bootstrap demands the token, while /healthz answers 200 without one; that is why the other
  // tests use /healthz to see whether a host is up.
  EXPECT_EQ(Get(info.URL, "/api/bootstrap", ""), 403);
}

TEST_F(ViewHostTest, ANewStartReplacesTheHostAndStopEndsIt) {
  auto first = Start("");
  auto second = Start(destination_);
  ASSERT_TRUE(first.ViewHost && second.ViewHost);
  EXPECT_NE(first.ViewHost->URL, second.ViewHost->URL);
  EXPECT_NE(first.ViewHost->Token, second.ViewHost->Token);
  // Start shuts the old host down before it opens the next, so the first URL is already dead when
  // the second reply arrives.
  EXPECT_EQ(Get(first.ViewHost->URL, "/healthz", ""), 0);
  EXPECT_EQ(Get(second.ViewHost->URL, "/healthz", ""), 200);

  auto stopped = Stop();
  EXPECT_EQ(stopped.Type, "ViewHostStopped");
  EXPECT_TRUE(stopped.OK);
  EXPECT_EQ(stopped.Message, "Spyglass host stopped");
  EXPECT_EQ(Get(second.ViewHost->URL, "/healthz", ""), 0);
  // Without a host the stop answers the same.
  EXPECT_EQ(Stop().Type, "ViewHostStopped");
}

TEST_F(ViewHostTest, UnprivilegedClientsOpenOnlyTheDestination) {
  kv::testing::TempDir elsewhere;
  auto refused = Start(elsewhere.path(), false);
  EXPECT_EQ(refused.Type, "Error");
  EXPECT_EQ(refused.Error, spyglass::api::kOtherRepositoryNeedsAdmin);
  // The path equals the trimmed setting exactly, and that comparison is what lets an unprivileged
  // client through.
  auto own = Start(destination_, false);
  ASSERT_EQ(own.Type, "ViewHost") << own.Error;
  // A failed start leaves no host, also when one was open before.
  EXPECT_EQ(Start(elsewhere.path(), false).Type, "Error");
  // Start stops the open host before it checks the path, so the refused request has still ended
  // this one.
  EXPECT_EQ(Get(own.ViewHost->URL, "/healthz", ""), 0);
  auto admin = Start(elsewhere.path(), true);
  ASSERT_EQ(admin.Type, "ViewHost");
  EXPECT_EQ(admin.ViewHost->Path, elsewhere.path());
}

// A host that a privileged client opened is not an unprivileged client's to end:
// neither a new start (whatever its path) nor a stop touches it. A privileged
// client may still replace or stop it.
TEST_F(ViewHostTest, OnlyPrivilegedClientsEndAPrivilegedClientsHost) {
  kv::testing::TempDir elsewhere;
  struct Case {
    const char* name;
    std::function<ipc::Response()> ask;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"start on the destination", [&] { return Start("", false); }, kViewHostReplaceNeedsAdmin},
      {"start on another path", [&] { return Start(elsewhere.path(), false); },
       kViewHostReplaceNeedsAdmin},
      {"stop", [&] { return Stop(false); }, kViewHostStopNeedsAdmin},
  };
  // An empty path opens the destination. The second round's privileged start replaces the host
  // left by the first, since the refused requests in between did not end it.
  for (const std::string& opened_on : {std::string(), elsewhere.path()}) {
    auto admin = Start(opened_on, true);
    ASSERT_EQ(admin.Type, "ViewHost") << admin.Error;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + (" on a host of " + opened_on));
      auto refused = c.ask();
      EXPECT_EQ(refused.Type, "Error");
      EXPECT_FALSE(refused.OK);
      EXPECT_EQ(refused.Error, c.text);
      // The first host's URL and token still work together, so the same host is serving and not a
      // new one.
      EXPECT_EQ(Get(admin.ViewHost->URL, "/api/bootstrap", admin.ViewHost->Token), 200);
    }
  }
  auto replaced = Start("", true);
  ASSERT_EQ(replaced.Type, "ViewHost");
  EXPECT_EQ(Stop(true).Type, "ViewHostStopped");
  EXPECT_EQ(Get(replaced.ViewHost->URL, "/healthz", ""), 0);
  // A host that an unprivileged client opened is any client's to end.
  auto user = Start("", false);
  ASSERT_EQ(user.Type, "ViewHost");
  EXPECT_EQ(Stop(false).Type, "ViewHostStopped");
  EXPECT_EQ(Get(user.ViewHost->URL, "/healthz", ""), 0);
}

TEST_F(ViewHostTest, TheServicesCloseStopsTheHost) {
  auto reply = Start("");
  ASSERT_TRUE(reply.ViewHost);
  // The scheduler object still exists here, so it is Close and not its destructor that must end
  // the host.
  sched_->Close();
  EXPECT_EQ(Get(reply.ViewHost->URL, "/healthz", ""), 0);
}

TEST_F(ViewHostTest, ListenFailureLeavesNoHost) {
  Options options;
  options.account_name = [] { return Result<std::string>(std::string("HOST\\svc")); };
  // "x" is no port number, so Start fails at the listen step, after the API server was made; it
  // closes that server and replies with the listener's message. This scheduler has its own keeper,
  // apart from the fixture's.
  InstallViewHost(options.delegates, ViewHostOptions{.listen_address = "127.0.0.1:x"});
  auto built = Scheduler::NewWithLog(logx::Logger(), paths_, std::move(options));
  ASSERT_TRUE(built);
  ipc::Request r;
  r.IPCVersion = 1;
  r.Type = "StartViewHost";
  auto reply = (*built)->Handle(ipc::Context{.privileged = true}, r);
  EXPECT_EQ(reply.Type, "Error");
  EXPECT_EQ(reply.Error, "listen tcp 127.0.0.1:x: invalid port");
}

}  // namespace
}  // namespace kv::scheduler
