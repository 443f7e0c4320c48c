// One real job over a sample PC: a GPT disk image with an NTFS C: described by a
// machine description, backed up through a shadow copy into a local repository.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "internal/job/pipeline.h"
#include "internal/platform/testing/temp_dir.h"
#include "internal/repository/reader.h"

namespace kv::job {
namespace {

bool HaveTools() {
  return std::system("command -v sfdisk >/dev/null && command -v mkntfs >/dev/null && "
                     "command -v ntfscp >/dev/null") == 0;
}

// Builds the disk image and the machine description in `w`.
bool MakeSamplePC(const std::string& w) {
  std::ofstream(w + "/make.sh") << R"(set -e
cd "$1"
truncate -s 64M disk0.img
sfdisk -q --no-reread --no-tell-kernel disk0.img >/dev/null <<'TABLE'
label: gpt
unit: sectors
start=2048, size=2048, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B, name="EFI system partition"
start=4096, size=122880, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="Basic data partition"
TABLE
truncate -s 60M c.img
mkntfs -F -Q -f -L Windows c.img >/dev/null 2>&1
head -c 1M < <(yes "Kelvora sample volume: compressible text.") >notes.txt
ntfscp -f c.img notes.txt notes.txt >/dev/null
dd if=c.img of=disk0.img bs=512 seek=4096 conv=notrunc status=none
rm -f c.img notes.txt
mkdir -p c/Windows d
cat >machine.json <<JSON
{
  "computer_name": "kelvora-job",
  "drives": [{"path": "$PWD/disk0.img", "vendor": "Kelvora", "product": "Sample disk", "bus": "sata"}],
  "letters": [{"letter": "C", "root": "$PWD/c", "disk": 0, "partition": 2,
               "label": "Windows", "file_system": "NTFS"},
              {"letter": "D", "root": "$PWD/d"}],
  "firmware": {"type": "uefi"},
  "shadow_folder": "$PWD/shadow",
  "machine_key_file": "$PWD/machine.key"
}
JSON
)";
  return std::system(("bash " + w + "/make.sh " + w).c_str()) == 0;
}

TEST(RealRunTest, SamplePCEndsIdleWithACommittedGeneration) {
  if (!HaveTools()) GTEST_SKIP() << "sfdisk, mkntfs or ntfscp missing";
  platform::testing::TempDir dir;
  ASSERT_TRUE(MakeSamplePC(dir.path()));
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
  auto logs = joblog::List(dir.Join("logs"));
  ASSERT_TRUE(logs && logs->size() == 1);
  auto text = joblog::Read(dir.Join("logs"), logs->front().Name);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("msg=\"backup performance\""), std::string::npos) << *text;
  EXPECT_NE(text->find("result=\"completed\""), std::string::npos) << *text;
}

}  // namespace
}  // namespace kv::job
