#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/commandrun/commandrun.h"
#include "internal/config/settings.h"
#include "internal/job/manager.h"
#include "internal/joblog/runlog.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/fs/file_system.h"
#include "internal/repository/mapped_source.h"
#include "internal/repository/reader.h"
#include "internal/repository/writer.h"
#include "internal/retention/verify.h"

// The body of one backup job: run log, backup privilege, shadow copies, the SMB
// destination, the engine with a base or incremental run, verification and the
// result commands, ending in Manager::Finish.
namespace kv::job {

// One shadow copy of a source volume, owned by the pipeline until Close.
struct ShadowCopy {
  // The copy's device path without a trailing backslash.
  std::string DevicePath;
  // How the copy was made ("in-place", "reflink", "copy", "device"), for the run
  // log; empty when unknown.
  std::string Method;
  // Deletes the copy; called at most once by the pipeline.
  std::function<Result<>()> Close;
};

// A connected SMB destination: the native folder through which the engine reaches
// the destination (the path to use from now on) and the operation that
// disconnects the share.
struct SMBConnected {
  std::string NativeRoot;
  std::function<void()> Disconnect;
};

// Everything the pipeline reaches outside the process, so that tests can replace
// each piece. RealPipelineDeps fills all of them.
struct PipelineDeps {
  std::function<Result<>()> EnableBackupPrivilege;
  // Checks that a source is a volume root (the engine's rule).
  std::function<Result<>(const std::string& path)> ValidateVolumeRoot;
  // Creates a shadow copy of `volume` ("C:\").
  std::function<Result<ShadowCopy>(const std::string& volume)> CreateShadow;
  // Connects the share of auth.Path and returns the native folder of auth.Path.
  // Errors are raw.
  std::function<Result<SMBConnected>(const SMBAuth& auth)> ConnectSMB;
  std::function<Result<>(const std::string& path)> Probe;
  // Readable generation IDs of the machine, newest first, and how many were skipped.
  std::function<Result<std::pair<std::vector<std::string>, int>>(const repository::Reader& reader,
                                                                 const std::string& machine_id)>
      ReadableGenerations;
  std::function<repository::BackupResult(const repository::Writer& writer,
                                         std::vector<repository::MappedSource>& sources,
                                         const std::string& kind, const std::string& parent)>
      BackupSources;
  // Takes the shared activity lease of a repository; the result releases it.
  std::function<Result<std::function<void()>>(const std::string& root)> AcquireLease;
  std::function<retention::VerifyResult(std::stop_token stop, const repository::Reader& reader,
                                        const std::string& machine_id,
                                        const std::string& generation_id, const std::string& mode,
                                        const retention::VerifyProgress& progress)>
      Verify;
  // The result commands (commandrun::Matching).
  std::function<std::string(const joblog::Writer& log, const std::function<void()>& hook,
                            const std::array<config::Command, 2>& commands,
                            const commandrun::Env& env)>
      RunCommands;
  // The native folder of a local destination's Windows path ("D:\Backup",
  // platform::NativePath); unset leaves the path as it is. A share's folder is
  // the one ConnectSMB returns.
  std::function<Result<std::string>(std::string_view windows_path)> NativePath;
  // The computer's host name, empty when it cannot be read.
  std::function<std::string()> HostName;
  // The clock of run logs and schedule occurrences; must outlive the pipeline.
  Clock* clock = nullptr;
};

// The process's own privilege, shadow copies, SMB client, engine and commands.
PipelineDeps RealPipelineDeps();

// The job body for Manager::SetRunner: runs every step, always ends the job
// through Finish. The destination is mapped to its native folder once per
// connection (NativePath for a local one, the folder ConnectSMB returns for a
// share, again after a reconnect), and the engine, the lease and the
// verification all use that folder. It then deletes leftover shadow copies, closes the run log with
// "failed", "cancelled" or "completed" and disconnects the share.
RunFunc MakeRunner(PipelineDeps deps);

// The checks before a job is accepted: "restore_pending: resume backup first"
// when the native file `restore_pending_path` exists; then ValidateForSave of the
// settings with normalised sources, its error unchanged; then "source volume is
// not accessible: <path>" for the first source that has no native path in
// `machine` (null: the process's machine description) or that cannot be looked up
// through `fs` or is not a folder.
Result<> ValidateStart(const std::string& restore_pending_path, const config::Settings& settings,
                       platform::FileSystem& fs = platform::LocalFileSystem(),
                       const platform::MachineDescription* machine = nullptr);

// The marker content that records which occurrence of `schedule` ran its failure
// commands: compact JSON {"Schedule":...,"Occurrence":"<local RFC 3339>"}.
std::string ScheduleFailureMarker(const config::Schedule& schedule, Time occurrence);

// Whether a failed scheduled job may run its failure commands for the current
// occurrence: true when `notify_root` is blank or the marker there differs (and
// then the marker is rewritten; a failed write still answers true).
bool ClaimScheduleFailure(const std::string& notify_root, const config::Settings& settings,
                          Time now);

}  // namespace kv::job
