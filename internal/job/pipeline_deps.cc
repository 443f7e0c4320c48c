/*
 * Binds each outside step of the backup job to the library that performs it: privilege, shadow
 * copies, SMB, the repository engine, verification and commands. Most bindings only forward. Those
 * that hand out a resource also return a function that ends it, and that function keeps the
 * resource alive until then.
 */
#include <memory>

#include "internal/job/pipeline.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/disk/shadow_copy.h"
#include "internal/platform/sys/host_info.h"
#include "internal/repository/hostname_file.h"
#include "internal/repository/lease.h"
#include "internal/repository/volume_root.h"
#include "internal/transport/transport.h"
#include "internal/vss/vss.h"
#include "internal/winpriv/winpriv.h"

namespace kv::job {

// A new field in PipelineDeps needs a binding here. The pipeline checks only HostName, NativePath
// and the clock for being unset; calling another empty std::function would throw.
PipelineDeps RealPipelineDeps() {
  PipelineDeps d;
  d.EnableBackupPrivilege = [] { return winpriv::EnableBackupPrivilege(); };
  d.ValidateVolumeRoot = [](const std::string& path) {
    return repository::ValidateVolumeRoot(path);
  };
  d.CreateShadow = [](const std::string& volume) -> Result<ShadowCopy> {
    KV_ASSIGN_OR_RETURN(vss::Snapshot snap, vss::Create(volume));
    // std::function needs a copyable target, so the snapshot sits behind a shared_ptr that the
    // Close lambda holds.
    auto owned = std::make_shared<vss::Snapshot>(std::move(snap));
    return ShadowCopy{owned->DevicePath, platform::ShadowCopyMethod(owned->DevicePath),
                      [owned]() { return owned->Close(); }};
  };
  d.ConnectSMB = [](const SMBAuth& auth) -> Result<SMBConnected> {
    KV_ASSIGN_OR_RETURN(
        transport::SMBConnection conn,
        transport::ConnectSMB(auth.Path, auth.Domain, auth.Username, auth.Password));
    // Copied out because conn ends with this function, while the cleanup runs when the pipeline
    // disconnects.
    transport::Cleanup cleanup = conn.cleanup;
    return SMBConnected{conn.native_path, [cleanup] { cleanup(); }};
  };
  d.Probe = [](const std::string& path) { return transport::Probe(path); };
  d.NativePath = [](std::string_view path) { return platform::NativePath(path); };
  d.ReadableGenerations =
      [](const repository::Reader& reader,
         const std::string& machine_id) -> Result<std::pair<std::vector<std::string>, int>> {
    KV_ASSIGN_OR_RETURN(auto listed, reader.ReadableGenerations(machine_id));
    std::vector<std::string> ids;
    // Keeps the order of the reader's list, since the pipeline takes the first ID as the parent.
    for (const auto& g : listed.first) ids.push_back(g.Manifest.GenerationID);
    return std::pair{std::move(ids), listed.second};
  };
  d.BackupSources = [](const repository::Writer& writer,
                       std::vector<repository::MappedSource>& sources, const std::string& kind,
                       const std::string& parent) {
    return writer.BackupSources(sources, kind, parent);
  };
  d.AcquireLease = [](const std::string& root) -> Result<std::function<void()>> {
    KV_ASSIGN_OR_RETURN(repository::Lease lease, repository::AcquireBackupLease(root));
    // Shared for the same reason as the snapshot above; the returned function releases the lease.
    auto owned = std::make_shared<repository::Lease>(std::move(lease));
    return std::function<void()>([owned] { owned->Release(); });
  };
  d.Verify = retention::VerifyGenerationReaderWithProgressContext;
  d.RunCommands = [](const joblog::Writer& log, const std::function<void()>& hook,
                     const std::array<config::Command, 2>& commands, const commandrun::Env& env) {
    // A default stop_token can never be stopped, so an abort does not reach the commands through
    // it, and they can still run for a cancelled job.
    return commandrun::Matching(std::stop_token(), log, hook, commands, env);
  };
  // The same name as the manifest and the recovery file carry: the computer name
  // of the machine description, else the system's host name.
  d.HostName = [] { return repository::physicalHostName(platform::LocalHostInfo()); };
  d.clock = &SystemClock();
  return d;
}

}  // namespace kv::job
