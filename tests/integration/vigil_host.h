#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/native_file.h"
#include "internal/base/testing/wait_until.h"
#include "internal/config/file.h"
#include "internal/ipc/client.h"
#include "internal/platform/disk/testing/sample_pc.h"
#include "internal/platform/pipe/named_pipe.h"
#include "tests/integration/child_process.h"

// The sample PC and the pipe calls of the tests that drive the real vigil and the
// browse-and-restore host it serves.
namespace kv::integration {

// A fill step of the sample disk that mounts the volume at "$mnt" with ntfs-3g,
// runs `body` and unmounts it: nested folders and attributes, which ntfscp cannot
// make.
inline std::string MountedFill(const std::string& body) {
  return R"SH(
mnt=$work/mnt
mkdir -p "$mnt"
ntfs-3g "$volume" "$mnt"
trap 'umount "$mnt" 2>/dev/null || true' EXIT
)SH" + body +
         R"SH(
umount "$mnt"
trap - EXIT
rmdir "$mnt"
)SH";
}

// Makes the sample PC in `work`: the disk with `fill`, the folders "pipes" and
// "d" (drive D:), the installation file and "machine.json" for `computer_name`
// with its shadow folder, machine key, pipe folder and installation file there.
inline void MakeHostPC(const std::string& work, const std::string& computer_name,
                       const std::string& fill) {
  ASSERT_TRUE(platform::testing::MakeSampleDisk(work, fill));
  ASSERT_TRUE(MakeDirs(work + "/pipes", 0755));
  ASSERT_TRUE(MakeDirs(work + "/d", 0755));
  ASSERT_TRUE(platform::testing::WriteSampleInstallation(work + "/installation.json", '\021', 'w'));
  std::ofstream(work + "/machine.json") << platform::testing::SampleMachineJSON(
      work, computer_name, ",\n    {\"letter\": \"D\", \"root\": \"" + work + "/d\"}",
      ",\n  \"shadow_folder\": \"" + work + "/shadow\",\n  \"machine_key_file\": \"" + work +
          "/machine.key\",\n  \"pipe_folder\": \"" + work +
          "/pipes\",\n  \"installation_file\": \"" + work + "/installation.json\"");
}

// Starts the real vigil for the sample PC in `pc` with the data folder `data`,
// whose settings it first saves: the destination D:\repository, tested, and the
// source C:\. Its standard streams go to `logs`/vigil.out and vigil.err. Its pid,
// or -1 after a test failure.
inline pid_t StartVigil(const std::string& pc, const std::string& data, const std::string& logs) {
  config::Settings s = config::Defaults();
  s.Connection.Path = "D:\\repository";
  s.Connection.ConnectionOK = true;
  s.SourcePaths = std::vector<std::string>{"C:\\"};
  if (!config::Save(data + "/settings.json", s)) {
    ADD_FAILURE() << "cannot save the settings in " << data;
    return -1;
  }
  const pid_t pid =
      SpawnChild(KV_VIGIL_BINARY, {"vigil"},
                 ChildEnvironment({"KELVORA_DATA_DIR=" + data,
                                   "KELVORA_MACHINE=" + pc + "/machine.json", "SystemDrive=C:"}),
                 {.out = logs + "/vigil.out", .err = logs + "/vigil.err"});
  EXPECT_GT(pid, 0) << "cannot start " << KV_VIGIL_BINARY;
  return pid;
}

// Ends the vigil `pid` with SIGTERM and waits for it; nothing when it is -1.
inline void StopVigil(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// One pipe request through `pipes`; tried again while the service is starting
// (10 s at most). A request that never gets an answer is a test failure and an
// empty response.
inline ipc::Response CallPipe(platform::NamedPipes* pipes, const ipc::Request& req) {
  Result<ipc::Response> r = Error("not called");
  const bool answered = kv::testing::WaitUntil(
      [&] {
        ipc::CallOptions o = ipc::CallOptions::Timeout(std::chrono::seconds(60));
        o.pipes = pipes;
        return (r = ipc::Call({}, req, o)).has_value();
      },
      std::chrono::seconds(10), std::chrono::milliseconds(20));
  if (answered) return *r;
  ADD_FAILURE() << r.error().message();
  return {};
}

// StartBackupNow with the backup `password`, then GetStatus until the job ended
// (120 s at most), which must leave the service idle.
inline void BackUpNow(platform::NamedPipes* pipes, const std::string& password) {
  ipc::Request start;
  start.Type = "StartBackupNow";
  start.CurrentPassword = password;
  ipc::Response accepted = CallPipe(pipes, start);
  ASSERT_EQ(accepted.Type, "BackupAccepted") << accepted.Error;
  ipc::Request get_status;
  get_status.Type = "GetStatus";
  ipc::Response status;
  ASSERT_TRUE(kv::testing::WaitUntil(
      [&] {
        status = CallPipe(pipes, get_status);
        return !status.Status || !status.Status->JobRunning;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100)));
  ASSERT_TRUE(status.Status);
  ASSERT_EQ(status.Status->JobPhase, "idle") << status.Status->LastError;
}

}  // namespace kv::integration
