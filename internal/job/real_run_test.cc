// One real job over a sample PC: a GPT disk image with an NTFS C: described by a
// machine description, backed up through a shadow copy into a local repository.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/job/pipeline.h"
#include "internal/platform/disk/testing/sample_pc.h"
#include "internal/repository/reader.h"

namespace kv::job {
namespace {

bool HaveTools() {
  return std::system(
             "command -v sfdisk >/dev/null && command -v mkntfs >/dev/null && "
             "command -v ntfscp >/dev/null") == 0;
}

// Builds the disk image and the machine description in `w`.
void MakeSamplePC(const std::string& w) {
  ASSERT_TRUE(platform::testing::MakeSampleDisk(w));
  ASSERT_TRUE(MakeDirs(w + "/d", 0755));
  std::ofstream(w + "/machine.json") << platform::testing::SampleMachineJSON(
      w, "kelvora-job", ",\n    {\"letter\": \"D\", \"root\": \"" + w + "/d\"}",
      ",\n  \"shadow_folder\": \"" + w + "/shadow\",\n  \"machine_key_file\": \"" + w +
          "/machine.key\"");
}

TEST(RealRunTest, SamplePCEndsIdleWithACommittedGeneration) {
  if (!HaveTools()) GTEST_SKIP() << "sfdisk, mkntfs or ntfscp missing";
  kv::testing::TempDir dir;
  ASSERT_NO_FATAL_FAILURE(MakeSamplePC(dir.path()));
  setenv("KELVORA_MACHINE", dir.Join("machine.json").c_str(), 1);
  setenv("SystemDrive", "C:", 1);

  RunFunc run = MakeRunner(RealPipelineDeps());
  std::promise<void> done;
  Manager manager(logx::Logger(), "info", [&](Manager& m, RunArgs args) {
    run(m, std::move(args));
    done.set_value();
  });
  manager.SetLogsDir(dir.Join("logs"));
  int activity = 0;
  manager.SetOnActivity([&activity] { ++activity; });
  config::Settings settings;
  settings.Connection.Path = "D:\\Repository";
  settings.SourcePaths = std::vector<std::string>{"C:\\"};
  settings.VerifyAfterBackup = true;
  Bytes object_key(32, 7), metadata_key(32, 9);
  ASSERT_TRUE(manager.Start("machine-1", nullptr, "manual", object_key, settings, metadata_key));
  done.get_future().wait();

  const ipc::Status s = manager.Status(false);
  EXPECT_EQ(s.JobPhase, "idle") << s.LastError;
  EXPECT_EQ(s.LastResult, "バックアップが完了しました。整合性検証が完了しました");
  EXPECT_EQ(s.VerificationStatus, "passed");
  EXPECT_EQ(activity, 1);
  const repository::Reader reader{dir.Join("d/Repository"), object_key, metadata_key};
  auto generations = reader.Generations("machine-1");
  ASSERT_TRUE(generations) << generations.error().message();
  ASSERT_EQ(generations->size(), 1u);
  EXPECT_EQ(s.LastJob.rfind(generations->front().Manifest.GenerationID + " (", 0), 0u);
  // Result commands are told the PC's name that the manifest carries, the computer
  // name of the machine description, not the Linux host name.
  const auto& environment = generations->front().Manifest.SourceEnvironment;
  ASSERT_TRUE(environment.has_value());
  EXPECT_EQ(environment->Hostname, "kelvora-job");
  EXPECT_EQ(RealPipelineDeps().HostName(), "kelvora-job");
  auto logs = joblog::List(dir.Join("logs"));
  ASSERT_TRUE(logs && logs->size() == 1);
  auto text = joblog::Read(dir.Join("logs"), logs->front().Name);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("msg=\"backup performance\""), std::string::npos) << *text;
  EXPECT_NE(text->find("result=\"completed\""), std::string::npos) << *text;
}

}  // namespace
}  // namespace kv::job
