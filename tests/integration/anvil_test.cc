// The real anvil binary backing up a sample PC (a GPT disk image with an NTFS C:)
// into a repository whose keys this PC has registered.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "internal/encryptionstore/encryptionstore.h"
#include "internal/identity/identity.h"
#include "internal/platform/testing/temp_dir.h"
#include "internal/repocrypto/keys.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/init.h"
#include "internal/repository/reader.h"
#include "tests/integration/sample_pc.h"

extern char** environ;

namespace kv {
namespace {

using ::testing::HasSubstr;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// A sample PC shared by the tests: the disk image and the machine description
// take a moment to make, so they are made once. Each test has its own data
// directory and repository.
class AnvilTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pc_ = new platform::testing::TempDir();
    const std::string work = pc_->path();
    ASSERT_TRUE(integration::MakeSampleDisk(work));
    std::ofstream(work + "/machine.json") << integration::SampleMachineJSON(
        work, "kelvora-anvil", "",
        ",\n  \"shadow_folder\": \"" + work + "/shadow\",\n  \"machine_key_file\": \"" + work +
            "/machine.key\"");
    // The registration is protected for this machine, as anvil will read it.
    ::setenv("KELVORA_MACHINE", (work + "/machine.json").c_str(), 1);
  }

  static void TearDownTestSuite() {
    delete pc_;
    pc_ = nullptr;
  }

  void SetUp() override {
    data_ = dir_.Join("data");
    repo_ = dir_.Join("repository");
  }

  // Creates the repository and registers fresh keys for it and this PC's machine
  // ID in the data directory, as the service does when it prepares a run.
  void Register() {
    auto info = repository::Init(repo_, "append_only");
    ASSERT_TRUE(info) << info.error().message();
    auto machine_id = identity::Ensure(data_ + "/machine_id");
    ASSERT_TRUE(machine_id) << machine_id.error().message();
    machine_id_ = *machine_id;
    auto made = repocrypto::New(info->RepositoryID, machine_id_, "", nullptr);
    ASSERT_TRUE(made) << made.error().message();
    ASSERT_TRUE(encryptionstore::Save(data_, made->slot, made->keys));
    // Protected under the key file the machine description names, not the host's.
    ASSERT_TRUE(std::filesystem::exists(pc_->path() + "/machine.key"));
    const repocrypto::Key32 object = repocrypto::ObjectKey(made->keys.Repository);
    const repocrypto::Key32 metadata = repocrypto::MetadataKey(made->keys.Machine);
    reader_ = {repo_, Bytes(object.begin(), object.end()), Bytes(metadata.begin(), metadata.end())};
  }

  Outcome RunAnvil(const std::vector<std::string>& args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string v = *e;
      if (v.starts_with("KELVORA_") || v.starts_with("SystemDrive=")) continue;
      env.push_back(v);
    }
    env.push_back("KELVORA_DATA_DIR=" + data_);
    env.push_back("KELVORA_MACHINE=" + pc_->path() + "/machine.json");
    env.push_back("SystemDrive=C:");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<std::string> words = {"anvil"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    const std::string out = dir_.Join("stdout"), err = dir_.Join("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    Outcome outcome;
    const int spawned = posix_spawn(&pid, KV_ANVIL_BINARY, &actions, nullptr, argv.data(),
                                    envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return outcome;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) outcome.code = WEXITSTATUS(status);
    outcome.out = ReadText(out);
    outcome.err = ReadText(err);
    return outcome;
  }

  static platform::testing::TempDir* pc_;
  platform::testing::TempDir dir_;
  std::string data_, repo_, machine_id_;
  repository::Reader reader_;
};

platform::testing::TempDir* AnvilTest::pc_ = nullptr;

// The generation ID: the last line of standard output.
std::string LastLine(const std::string& out) {
  if (out.empty() || out.back() != '\n') return "";
  const std::size_t start = out.rfind('\n', out.size() - 2);
  return out.substr(start == std::string::npos ? 0 : start + 1, out.size() - 2 - start);
}

TEST_F(AnvilTest, BacksUpABaseGenerationWithTheRegisteredKeys) {
  ASSERT_NO_FATAL_FAILURE(Register());
  const Outcome first = RunAnvil({"-source", "C:\\", "-destination=" + repo_});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_THAT(first.out, ::testing::StartsWith("\r"));
  EXPECT_THAT(first.out, HasSubstr("\ridle "));
  const std::string id = LastLine(first.out);
  ASSERT_FALSE(id.empty()) << first.out;
  // The progress line ends before the ID's own line.
  EXPECT_TRUE(first.out.ends_with("\n" + id + "\n")) << first.out;

  // A second run writes another base generation.
  const Outcome second = RunAnvil({"-source", "C:\\", "-destination", repo_});
  ASSERT_EQ(second.code, 0) << second.err;
  const std::string id2 = LastLine(second.out);
  EXPECT_NE(id2, id);

  auto generations = reader_.Generations(machine_id_);
  ASSERT_TRUE(generations) << generations.error().message();
  std::vector<std::string> listed;
  for (const auto& g : *generations) {
    listed.push_back(g.Manifest.GenerationID);
    EXPECT_EQ(g.Manifest.BackupKind, "base");
  }
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre(id, id2));
}

TEST_F(AnvilTest, FailsWithoutARegistration) {
  const Outcome run = RunAnvil({"-source", "C:\\", "-destination", repo_});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "anvil: encrypted backup keys are not registered for this PC: "
            "暗号化設定がこのPCに登録されていません\n");
  // The new repository stays, and so does the new machine ID.
  EXPECT_TRUE(repository::LoadInfo(repo_));
  EXPECT_TRUE(identity::Ensure(data_ + "/machine_id"));

  // A -machine-id that is not a UUID is refused by the registration lookup.
  const Outcome bad_id =
      RunAnvil({"-source", "C:\\", "-destination", repo_, "-machine-id", "not-a-uuid"});
  EXPECT_EQ(bad_id.code, 1);
  EXPECT_EQ(bad_id.err,
            "anvil: encrypted backup keys are not registered for this PC: invalid machine ID\n");
}

TEST_F(AnvilTest, RefusesASourceBelowTheVolumeRoot) {
  ASSERT_NO_FATAL_FAILURE(Register());
  const Outcome run = RunAnvil({"-source", "C:\\Users", "-destination", repo_});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "\n");
  EXPECT_THAT(run.err, ::testing::StartsWith("anvil: "));
  EXPECT_THAT(run.err, HasSubstr("C:\\Users"));
  // The shadow copy made for the run is gone again.
  const std::string shadows = pc_->path() + "/shadow";
  if (std::filesystem::exists(shadows)) {
    EXPECT_TRUE(std::filesystem::is_empty(shadows));
  }
}

TEST_F(AnvilTest, CommandLineMisuseAndMissingArguments) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{}, 1, "anvil: -source and -destination are required\n"},
      // Parsing stops at the bare source, so -destination is ignored.
      {{"C:\\", "-destination", "R"}, 1, "anvil: -source and -destination are required\n"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of anvil:\n"},
      {{"-source"}, 2, "flag needs an argument: -source\nUsage of anvil:\n"},
      {{"-h"}, 0, "Usage of anvil:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err_start);
    const Outcome run = RunAnvil(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, ::testing::StartsWith(c.err_start));
    if (c.code != 1) {
      EXPECT_THAT(run.err, HasSubstr("machine id (optional)"));
    } else {
      EXPECT_EQ(run.err, c.err_start);
    }
  }
}

}  // namespace
}  // namespace kv
