// The real helm binary's command-line verbs against the real vigil binary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/wait_until.h"
#include "internal/config/file.h"
#include "internal/ipc/client.h"
#include "internal/platform/pipe/named_pipe.h"
#include "tests/integration/child_process.h"

namespace kv {
namespace {

using integration::ChildFiles;
using integration::Outcome;
using integration::ReadText;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each test runs the helm program as a child process and checks its exit code, standard output and
// standard error. SetUp writes the machine description and the settings before any child starts,
// since Spawn hands both to the child through its environment. StartVigil brings up the service
// and waits until it answers on the pipes in pipes_; a test that expects a service reply calls it
// before Helm. Helm's runs all use the same three stream files, so they must follow one another,
// and each result is read before the next run overwrites it.
class HelmVerbsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.Join("data");
    pipes_ = dir_.Join("pipes");
    ASSERT_TRUE(MakeDirs(data_, 0700));
    ASSERT_TRUE(MakeDirs(pipes_, 0755));
    ASSERT_TRUE(MakeDirs(dir_.Join("d"), 0755));
    std::ofstream(dir_.Join("machine.json"))
        << "{\"pipe_folder\": \"" << pipes_ << "\", \"letters\": [{\"letter\": \"C\", \"root\": \""
        << dir_.Join("c") << "\"}, {\"letter\": \"D\", \"root\": \"" << dir_.Join("d") << "\"}]}";
    config::Settings s = config::Defaults();
    // machine.json describes only C: and D:, so a destination on E: is valid text without a drive
    // behind it. The "test" verb relies on this for its negative reply.
    s.Connection.Path = "E:\\Missing";
    s.SourcePaths = std::vector<std::string>{"C:\\"};
    ASSERT_TRUE(config::Save(data_ + "/settings.json", s));
  }

  void TearDown() override {
    // vigil_ stays -1 in a test that never starts the service, and kill(-1) would signal every
    // process this user may signal. The wait reaps the child, so it has ended before the members
    // are destroyed.
    if (vigil_ > 0) {
      ::kill(vigil_, SIGKILL);
      ::waitpid(vigil_, nullptr, 0);
    }
  }

  // Spawns `binary` with `args`, this test's data directory and machine
  // description, standard input from `input`, and the outputs into files named
  // after `tag`.
  pid_t Spawn(const char* binary, const std::vector<std::string>& args, const std::string& input,
              const std::string& tag) {
    const ChildFiles files = Files(tag);
    // The temporary stream closes at the end of this statement, so the whole input is on disk
    // before the child opens it.
    std::ofstream(files.in) << input;
    const pid_t pid = integration::SpawnChild(
        binary, args,
        integration::ChildEnvironment(
            {"KELVORA_DATA_DIR=" + data_, "KELVORA_MACHINE=" + dir_.Join("machine.json")}),
        files);
    // A function with a return value cannot use ASSERT. After a failed start the -1 goes on to
    // WaitOutcome, which returns at once with code -1.
    EXPECT_GT(pid, 0);
    return pid;
  }

  // The paths depend on `tag` alone, so Helm can call this again after Spawn and get the files the
  // child wrote.
  ChildFiles Files(const std::string& tag) {
    return {.in = dir_.Join(tag + ".in"),
            .out = dir_.Join(tag + ".out"),
            .err = dir_.Join(tag + ".err")};
  }

  // Puts argv[0] in front of `args` and blocks until helm ends; there is no time limit here.
  Outcome Helm(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), "helm");
    return integration::WaitOutcome(Spawn(KV_HELM_BINARY, args, input, "helm"), Files("helm"));
  }

  void StartVigil() {
    // The pid is stored before the wait below, so TearDown also ends a service that started but
    // never answered.
    vigil_ = Spawn(KV_VIGIL_BINARY, {"vigil"}, "", "vigil");
    auto pipes = platform::NewUnixNamedPipes(pipes_);
    ipc::Request req;
    req.Type = "GetStatus";
    // A running process may not listen yet, so GetStatus is repeated until one call succeeds, for
    // 10 s in all and 5 s a call. On failure the message shows what vigil wrote to standard error.
    ASSERT_TRUE(kv::testing::WaitUntil(
        [&] {
          ipc::CallOptions o = ipc::CallOptions::Timeout(std::chrono::seconds(5));
          o.pipes = pipes.get();
          return ipc::Call({}, req, o).has_value();
        },
        std::chrono::seconds(10)))
        << ReadText(dir_.Join("vigil.err"));
  }

  kv::testing::TempDir dir_;
  std::string data_, pipes_;
  pid_t vigil_ = -1;
};

TEST_F(HelmVerbsTest, EachVerbPrintsTheServiceReply) {
  StartVigil();
  struct Case {
    std::vector<std::string> args;
    const char* type;
    bool ok;
  };
  // The extra word after "settings" shows that a surplus argument changes neither the reply nor
  // the exit code.
  const std::vector<Case> cases = {
      {{"status"}, "Status", true},
      {{"settings", "ignored"}, "Settings", true},
      // The destination's drive does not exist: the reply says so and helm ends with 0.
      {{"test"}, "ConnectionTestResult", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome o = Helm(c.args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err, "");
    // Pins the layout as well as the content: indented by two spaces, with can_manage_commands as
    // the first member.
    EXPECT_THAT(o.out, StartsWith("{\n  \"can_manage_commands\": "));
    // back() on an empty string is undefined, so the test stops here when nothing was printed.
    ASSERT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.back(), '\n');
    auto j = ParseJson(o.out);
    ASSERT_TRUE(j) << o.out;
    EXPECT_EQ(j->Find("type")->string_value(), c.type) << o.out;
    EXPECT_EQ(j->Find("ok")->bool_value(), c.ok) << o.out;
  }
}

TEST_F(HelmVerbsTest, SaveSendsTheFileWithThePasswordFromStandardInput) {
  StartVigil();
  const std::string file = dir_.Join("new-settings.json");
  // In the raw string both backslashes reach the file and JSON reads them as one, so the saved
  // path equals the ordinary literal "D:\\" below.
  std::ofstream(file) << R"({"connection": {"unc_or_path": "D:\\"}, "source_paths": ["C:\\"]})";
  const Outcome o = Helm({"-password", "-", "save", file}, "not needed\n");
  EXPECT_EQ(o.code, 0) << o.err;
  auto j = ParseJson(o.out);
  ASSERT_TRUE(j) << o.out;
  EXPECT_EQ(j->Find("ok")->bool_value(), true) << o.out;
  // Reads the settings file in the service's data directory, so the check covers what was stored
  // and not just the reply.
  auto saved = config::Load(data_ + "/settings.json");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Connection.Path, "D:\\");
}

TEST_F(HelmVerbsTest, FailuresAndExitCodes) {
  // The service is not running.
  const Outcome down = Helm({"status"});
  // A verb that fails or is misused ends with 1, a command line whose flags cannot be parsed with
  // 2, and a request for help with 0.
  EXPECT_EQ(down.code, 1);
  EXPECT_THAT(down.err, StartsWith("helm: "));
  EXPECT_EQ(down.out, "");

  const Outcome usage = Helm({"nonsense"});
  EXPECT_EQ(usage.code, 1);
  EXPECT_EQ(usage.err,
            "helm: usage: helm [ui|status|settings|test|start|abort|resume|save FILE]\n");

  const Outcome no_file = Helm({"save"});
  EXPECT_EQ(no_file.code, 1);
  EXPECT_EQ(no_file.err, "helm: save requires a settings JSON file\n");

  const Outcome bad_flag = Helm({"-nope", "status"});
  EXPECT_EQ(bad_flag.code, 2);
  EXPECT_THAT(bad_flag.err, StartsWith("flag provided but not defined: -nope\n"));
  EXPECT_THAT(bad_flag.err, HasSubstr("\"-\" reads it from standard input"));

  // -password takes the next argument as its value, and here none follows.
  const Outcome missing_value = Helm({"-password"});
  EXPECT_EQ(missing_value.code, 2);

  const Outcome help = Helm({"-h"});
  EXPECT_EQ(help.code, 0);
  // The help text goes to standard error although the run counts as a success.
  EXPECT_THAT(help.err, HasSubstr("password for save (CLI only)"));
}

}  // namespace
}  // namespace kv
