// The real anvil binary backing up a sample PC (a GPT disk image with an NTFS C:)
// into a repository whose keys this PC has registered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/wait_until.h"
#include "internal/encryptionstore/encryptionstore.h"
#include "internal/identity/identity.h"
#include "internal/repocrypto/keys.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/init.h"
#include "internal/repository/reader.h"
#include "tests/integration/child_process.h"
#include "internal/platform/disk/testing/sample_pc.h"

namespace kv {
namespace {

using integration::ChildFiles;
using integration::Outcome;
using integration::ReadText;
using ::testing::HasSubstr;

// A sample PC shared by the tests: the disk image and the machine description
// take a moment to make, so they are made once. Each test has its own data
// directory and repository.
class AnvilTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pc_ = new kv::testing::TempDir();
    const std::string work = pc_->path();
    ASSERT_TRUE(platform::testing::MakeSampleDisk(work));
    std::filesystem::create_directories(work + "/d");
    std::ofstream(work + "/machine.json") << platform::testing::SampleMachineJSON(
        work, "kelvora-anvil", ",\n    {\"letter\": \"D\", \"root\": \"" + work + "/d\"}",
        ",\n  \"shadow_folder\": \"" + work + "/shadow\",\n  \"machine_key_file\": \"" + work +
            "/machine.key\"");
    // The registration is protected for this machine, as anvil will read it.
    ::setenv("KELVORA_MACHINE", (work + "/machine.json").c_str(), 1);
  }

  static void TearDownTestSuite() {
    delete pc_;
    pc_ = nullptr;
  }

  // Each test's repository is its own folder on D:, named by the test.
  void SetUp() override {
    data_ = dir_.Join("data");
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    repo_ = "D:\\" + name;
    repo_native_ = pc_->path() + "/d/" + name;
    std::filesystem::remove_all(repo_native_);
    cwd_ = dir_.Join("cwd");
    std::filesystem::create_directories(cwd_);
  }

  // Creates the repository and registers fresh keys for it and this PC's machine
  // ID in the data directory, as the service does when it prepares a run.
  void Register() {
    auto info = repository::Init(repo_native_, "append_only");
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
    reader_ = {repo_native_, Bytes(object.begin(), object.end()),
               Bytes(metadata.begin(), metadata.end())};
  }

  // Starts `program` with `args`, this PC's environment (KELVORA_MACHINE set to
  // `machine`, the PC's description by default) and its output in the test's
  // folder; returns its pid, or -1.
  pid_t Spawn(const char* program, const std::vector<std::string>& args,
              const std::string& machine = "") {
    std::vector<std::string> words = {std::filesystem::path(program).filename().string()};
    words.insert(words.end(), args.begin(), args.end());
    return integration::SpawnChild(
        program, std::move(words),
        integration::ChildEnvironment(
            {"KELVORA_DATA_DIR=" + data_,
             "KELVORA_MACHINE=" + (machine.empty() ? pc_->path() + "/machine.json" : machine),
             "SystemDrive=C:"}),
        Files());
  }

  ChildFiles Files() {
    return {.out = dir_.Join("stdout"), .err = dir_.Join("stderr"), .cwd = cwd_};
  }

  Outcome RunAnvil(const std::vector<std::string>& args) {
    return integration::WaitOutcome(Spawn(KV_ANVIL_BINARY, args), Files());
  }

  static kv::testing::TempDir* pc_;
  kv::testing::TempDir dir_;
  // repo_ is the destination as users give it, repo_native_ its folder.
  std::string data_, repo_, repo_native_, cwd_, machine_id_;
  repository::Reader reader_;
};

kv::testing::TempDir* AnvilTest::pc_ = nullptr;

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
  // Everything went into D:'s folder; nothing into the working folder.
  EXPECT_TRUE(std::filesystem::is_empty(cwd_));
}

// A destination written as a drive path lands in that drive's folder and nowhere
// else: not in a folder named after the Windows path under the working folder.
TEST_F(AnvilTest, DrivePathDestinationIsTheDrivesFolder) {
  const Outcome run = RunAnvil({"-source", "C:\\", "-destination", "D:\\Repo"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err,
            "anvil: encrypted backup keys are not registered for this PC: "
            "暗号化設定がこのPCに登録されていません\n");
  EXPECT_TRUE(repository::LoadInfo(pc_->path() + "/d/Repo"));
  EXPECT_TRUE(std::filesystem::is_empty(cwd_));
  std::filesystem::remove_all(pc_->path() + "/d/Repo");

  // A drive that the machine does not have is refused before anything is made.
  const Outcome unknown = RunAnvil({"-source", "C:\\", "-destination", "Q:\\Repo"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_THAT(unknown.err, ::testing::StartsWith("anvil: open repository: "));
  EXPECT_TRUE(std::filesystem::is_empty(cwd_));
}

// The files of the PC's shadow folder.
std::vector<std::string> ShadowFiles(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

// A backup killed at any point leaves its shadow copy behind; the next shadow
// copy (the next run) and the service's start remove what a dead run left.
TEST_F(AnvilTest, KilledRunsLeaveNoShadowCopyAfterTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(Register());
  const std::string shadow = pc_->path() + "/shadow";
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(RunAnvil({"-source", "C:\\", "-destination", repo_}).code, 0);
  const auto run_time = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  EXPECT_THAT(ShadowFiles(shadow), ::testing::IsEmpty());

  std::mt19937 random(std::random_device{}());
  int left_behind = 0;
  for (int i = 0; i < 10; ++i) {
    const pid_t pid = Spawn(KV_ANVIL_BINARY, {"-source", "C:\\", "-destination", repo_});
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(
        std::uniform_int_distribution<std::int64_t>(0, run_time.count())(random)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    // Each run removes the dead ones' copies before it makes its own, so at most
    // two copies are there: the killed run's and, when it was killed before its
    // sweep, the one before it. Nothing piles up.
    const auto files = ShadowFiles(shadow);
    if (!files.empty()) ++left_behind;
    const auto owners = std::count_if(files.begin(), files.end(),
                                      [](const std::string& f) { return f.ends_with(".owner"); });
    EXPECT_LE(owners, 2) << ::testing::PrintToString(files);
  }
  std::printf("%d of 10 killed runs left a shadow copy behind\n", left_behind);
  EXPECT_GT(left_behind, 0);  // the kills did land while a copy existed

  // The service's start sweeps the folder.
  const std::string machine = dir_.Join("vigil-machine.json");
  std::string description = ReadText(pc_->path() + "/machine.json");
  description.insert(description.find('{') + 1,
                     "\n  \"pipe_folder\": \"" + dir_.Join("pipes") + "\",");
  std::ofstream(machine) << description;
  ASSERT_EQ(::mkdir(dir_.Join("pipes").c_str(), 0755), 0);
  const pid_t vigil = Spawn(KV_VIGIL_BINARY, {}, machine);
  ASSERT_GT(vigil, 0);
  const std::string log = data_ + "/logs/vigil.log";
  kv::testing::WaitUntil(
      [&] { return ReadText(log).find("abandoned shadow copies removed") != std::string::npos; },
      std::chrono::seconds(10));
  EXPECT_THAT(ShadowFiles(shadow), ::testing::IsEmpty());
  ::kill(vigil, SIGTERM);
  ASSERT_EQ(::waitpid(vigil, nullptr, 0), vigil);
  EXPECT_THAT(ReadText(log), HasSubstr("abandoned shadow copies removed"));

  // And a run after all that backs up and leaves nothing.
  ASSERT_EQ(RunAnvil({"-source", "C:\\", "-destination", repo_}).code, 0);
  EXPECT_THAT(ShadowFiles(shadow), ::testing::IsEmpty());
}

TEST_F(AnvilTest, FailsWithoutARegistration) {
  const Outcome run = RunAnvil({"-source", "C:\\", "-destination", repo_});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "anvil: encrypted backup keys are not registered for this PC: "
            "暗号化設定がこのPCに登録されていません\n");
  // The new repository stays, and so does the new machine ID.
  EXPECT_TRUE(repository::LoadInfo(repo_native_));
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
