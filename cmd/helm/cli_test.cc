/*
 * Drives runCLI with a scripted FakePipe and temporary files in place of the standard streams,
 * then compares the exit code, the printed text and the recorded request. The fixture scripts
 * three request types: a connection test that answers with ok false, a save that succeeds and a
 * start that fails. Other types end in FakePipe's "no answer for TYPE" error, which some tests use
 * as their failure.
 */
#include "cmd/helm/cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "cmd/helm/testing_pipe.h"
#include "internal/platform/fs/testing/temp_dir.h"

namespace kv::helm {
namespace {

using ::testing::HasSubstr;

// Flushes first so that text still in the stdio buffer is seen, then reads from the start of the
// file. A second call therefore returns the whole text again, not just what was added since.
std::string Contents(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[512];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

class CliTest : public ::testing::Test {
 protected:
  CliTest() : in_(std::tmpfile()), out_(std::tmpfile()), err_(std::tmpfile()) {
    // The pipe call itself succeeds here and only the record says ok false, which is the case that
    // must still end with exit code 0.
    pipe_.Answer("TestConnection", [](const ipc::Request&) {
      ipc::Response r;
      r.IPCVersion = 1;
      r.Type = "TestConnection";
      r.OK = false;
      r.Message = "unreachable";
      return Result<ipc::Response>(r);
    });
    pipe_.Answer("SaveSettings", [](const ipc::Request&) {
      ipc::Response r;
      r.IPCVersion = 1;
      r.Type = "SaveSettings";
      r.OK = true;
      return Result<ipc::Response>(r);
    });
    // An Error in place of a record is a failed call, so "start" takes the exit code 1 path.
    pipe_.Answer("StartBackupNow", [](const ipc::Request&) {
      return Result<ipc::Response>(Error("a command test is running"));
    });
  }
  ~CliTest() override {
    std::fclose(in_);
    std::fclose(out_);
    std::fclose(err_);
  }

  // The defaults are the state without a -password flag: an empty value that was not given.
  int Run(std::vector<std::string> args, std::string password = "", bool given = false) {
    return runCLI(args, std::move(password), given, pipe_.Caller(), {in_, out_, err_});
  }

  std::string SettingsFile(const std::string& text) {
    const std::string path = dir_.Join("settings.json");
    std::ofstream(path) << text;
    return path;
  }

  platform::testing::TempDir dir_;
  FakePipe pipe_;
  std::FILE* in_;
  std::FILE* out_;
  std::FILE* err_;
};

TEST_F(CliTest, VerbsSendTheirRequestAndPrintTheReply) {
  struct Case {
    const char* verb;
    const char* type;
  };
  const std::vector<Case> cases = {
      {"status", "GetStatus"},     {"settings", "GetSettings"}, {"test", "TestConnection"},
      {"start", "StartBackupNow"}, {"abort", "AbortBackup"},    {"resume", "ResumeBackup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    // The exit code is not checked because types without a script, such as GetStatus, fail. Their
    // request can still be compared, since FakePipe records a call before it looks for an answer.
    Run({c.verb, "ignored"});
    EXPECT_EQ(pipe_.calls().back().request.Type, c.type);
    EXPECT_EQ(pipe_.calls().back().timeout, std::chrono::seconds(30));
    EXPECT_EQ(pipe_.calls().back().request.CurrentPassword, "");
  }
}

TEST_F(CliTest, AFailedConnectionTestIsPrintedWithExitZero) {
  EXPECT_EQ(Run({"test"}), 0);
  // The whole text is compared, which also fixes the key order, the indentation and the final line
  // end.
  EXPECT_EQ(Contents(out_),
            "{\n  \"can_manage_commands\": false,\n  \"ipc_version\": 1,\n  \"type\": "
            "\"TestConnection\",\n  \"ok\": false,\n  \"message\": \"unreachable\"\n}\n");
  EXPECT_EQ(Contents(err_), "");
}

TEST_F(CliTest, FailuresPrintHelmAndExitOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"start"}, "helm: a command test is running\n"},
      {{"frobnicate"},
       "helm: usage: helm [ui|status|settings|test|start|abort|resume|save FILE]\n"},
      {{"save"}, "helm: save requires a settings JSON file\n"},
      {{"status"}, "helm: no answer for GetStatus\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    // Each case gets its own error file, as Contents reads from the start and would return the
    // messages of earlier cases too.
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(runCLI(c.args, "", false, pipe_.Caller(), {in_, out_, err}), 1);
    EXPECT_EQ(Contents(err), c.err);
    std::fclose(err);
  }
  EXPECT_EQ(Contents(out_), "");
}

// "CONNECTION" matches its key in spite of the case and "unknown" is skipped. The words after the
// file are not taken as flags, so "-password x" leaves PasswordProvided false.
TEST_F(CliTest, SaveReadsTheFileLeniently) {
  const std::string path = SettingsFile(
      R"({"CONNECTION": {"unc_or_path": "//nas/share"}, "source_paths": ["d:\\", "c:\\"],)"
      R"( "unknown": 1})");
  EXPECT_EQ(Run({"save", path, "-password", "x"}), 0) << Contents(err_);
  const ipc::Request sent = pipe_.calls().back().request;
  EXPECT_EQ(sent.Type, "SaveSettings");
  // Sent as read: neither normalised nor given a backend from the path.
  EXPECT_EQ(sent.Settings->Connection.Path, "//nas/share");
  EXPECT_EQ(sent.Settings->Connection.Backend, "local");
  EXPECT_THAT(*sent.Settings->SourcePaths, ::testing::ElementsAre("d:\\", "c:\\"));
  EXPECT_FALSE(sent.PasswordProvided);
  EXPECT_EQ(sent.Password, "");
}

TEST_F(CliTest, SavePasswordForms) {
  const std::string path = SettingsFile("{}");
  // A password given as empty is sent as provided, which the service can tell apart from one not
  // given.
  EXPECT_EQ(Run({"save", path}, "", true), 0);
  EXPECT_TRUE(pipe_.calls().back().request.PasswordProvided);
  EXPECT_EQ(pipe_.calls().back().request.Password, "");

  EXPECT_EQ(Run({"save", path}, "given", true), 0);
  EXPECT_EQ(pipe_.calls().back().request.Password, "given");

  std::fputs("from stdin\n", in_);
  // Moves back to the start so that runCLI reads the line just written; C also requires a
  // repositioning between writing and reading one stream.
  std::rewind(in_);
  EXPECT_EQ(Run({"save", path}, "-", true), 0);
  EXPECT_EQ(pipe_.calls().back().request.Password, "from stdin");
  EXPECT_TRUE(pipe_.calls().back().request.PasswordProvided);
}

TEST_F(CliTest, SaveOfABadFile) {
  EXPECT_EQ(Run({"save", dir_.Join("missing.json")}), 1);
  EXPECT_THAT(Contents(err_), ::testing::StartsWith("helm: "));
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(runCLI({"save", SettingsFile(R"({"schedule": {"enabled": "yes"}})")}, "", false,
                   pipe_.Caller(), {in_, out_, err}),
            1);
  // The error names the keys from the outside in: first the record, then its member.
  EXPECT_EQ(Contents(err), "helm: schedule: enabled: json: expected a boolean\n");
  std::fclose(err);
  // Neither call reached the pipe: the file is read and decoded before a request is sent.
  EXPECT_TRUE(pipe_.calls().empty());
}

}  // namespace
}  // namespace kv::helm
