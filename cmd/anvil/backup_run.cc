/*
 * Carries one backup through from checked options to a generation ID, stopping at the first step
 * that fails. Each step feeds the next: opening the repository yields its ID, that ID and the
 * machine ID select the keys, and the writer gets both derived keys before it is handed the
 * snapshot's read path. Cleanup leans on declaration order, since C++ destroys later locals first.
 */
#include "cmd/anvil/backup_run.h"

#include <vector>

#include "cmd/anvil/progress_line.h"
#include "internal/base/scope_exit.h"
#include "internal/base/wipe.h"
#include "internal/encryptionstore/encryptionstore.h"
#include "internal/platform/core/native_path.h"
#include "internal/repocrypto/keys.h"
#include "internal/repository/info.h"
#include "internal/repository/init.h"
#include "internal/repository/mapped_source.h"
#include "internal/repository/writer.h"
#include "internal/vss/vss.h"
#include "internal/winpriv/winpriv.h"

namespace kv::anvil {
namespace {

// Takes `key` by reference so that the caller's array can be zeroed once its bytes are copied. The
// array cannot be used a second time.
SecretBytes ToSecret(repocrypto::Key32& key) {
  SecretBytes secret(Bytes(key.begin(), key.end()));
  Wipe(key);
  return secret;
}

}  // namespace

Result<std::string> Run(const Options& options, const appdata::Paths& paths, std::FILE* out) {
  KV_TRY(RequireSourceAndDestination(options));
  KV_ASSIGN_OR_RETURN(const std::string machine_id, ResolveMachineID(options, paths.MachineID));
  KV_TRY_CTX(winpriv::EnableBackupPrivilege(), "enable backup privilege");
  // The destination is a Windows path; the engine works on the native folder.
  KV_ASSIGN_OR_RETURN(const std::string root, platform::NativePath(options.Destination),
                      "open repository");
  KV_ASSIGN_OR_RETURN(const repository::Info info,
                      repository::Init(root, repository::kWriteModeAppendOnly), "open repository");
  KV_ASSIGN_OR_RETURN(repocrypto::Keys keys,
                      encryptionstore::Load(paths.Root, info.RepositoryID, machine_id),
                      "encrypted backup keys are not registered for this PC");
  // Declared before the snapshot, so that the shadow copy goes first.
  const ScopeExit wiper{[&] { keys.Wipe(); }};

  // Named locals, because ToSecret needs arrays it can overwrite.
  repocrypto::Key32 object_key = repocrypto::ObjectKey(keys.Repository);
  repocrypto::Key32 metadata_key = repocrypto::MetadataKey(keys.Machine);
  repository::Writer writer;
  writer.Root = root;
  writer.MachineID = machine_id;
  writer.ObjectKey = ToSecret(object_key);
  writer.MetadataKey = ToSecret(metadata_key);
  writer.Progress = [out](const repository::BackupProgress& progress) {
    const std::string line = ProgressLine(progress);
    std::fwrite(line.data(), 1, line.size(), out);
    std::fflush(out);
    return true;
  };

  KV_ASSIGN_OR_RETURN(vss::Snapshot snapshot, vss::Create(options.Source), "create VSS snapshot");
  std::vector<repository::MappedSource> sources = {{options.Source, snapshot.ReadPath}};
  repository::BackupResult result = writer.BackupSources(sources, "base", "");
  std::fputc('\n', out);
  std::fflush(out);
  (void)snapshot.Close();
  // Looked at only after the line end and the snapshot's close, so a failed backup goes through
  // both as well. The close's own result is dropped and cannot turn a written generation into an
  // error.
  KV_TRY(result.Status);
  return result.Manifest.GenerationID;
}

}  // namespace kv::anvil
