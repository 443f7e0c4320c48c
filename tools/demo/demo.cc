// The main job: backs up drive C: of the PC that the machine description
// (KELVORA_MACHINE) describes into a local repository through a shadow copy, then
// lists the repository and verifies the new generation in full.
//
// Usage: kv_demo REPOSITORY_FOLDER

#include <cstdio>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/appdata/paths.h"
#include "internal/base/random.h"
#include "internal/identity/identity.h"
#include "internal/repocrypto/keys.h"
#include "internal/repository/backup_progress.h"
#include "internal/repository/backup_metrics.h"
#include "internal/repository/mapped_source.h"
#include "internal/repository/reader.h"
#include "internal/repository/writer.h"
#include "internal/retention/verify.h"
#include "internal/vss/vss.h"

namespace kv {
namespace {

// Works as one straight sequence in which each KV_ macro returns early on failure, so a later step
// can rely on the earlier ones. The writer and the reader share nothing but the repository folder,
// the machine ID and the two derived keys. An empty result means that the backup, both listings
// and the verification succeeded.
Result<> Run(const std::string& repo) {
  const appdata::Paths paths = appdata::Resolve();
  KV_TRY(paths.Ensure());
  KV_ASSIGN_OR_RETURN(std::string machine_id, identity::Ensure(paths.MachineID), "machine id");

  // Both keys are filled with new random bytes on each run and this function does not save them,
  // so the read-back below has to happen in the same run.
  repocrypto::Keys keys;
  KV_TRY(SecureRandom().Fill(keys.Repository));
  KV_TRY(SecureRandom().Fill(keys.Machine));
  // Object data and metadata get separate keys from separate roots; the writer and the reader must
  // be given the same pair.
  const repocrypto::Key32 object_key = repocrypto::ObjectKey(keys.Repository);
  const repocrypto::Key32 metadata_key = repocrypto::MetadataKey(keys.Machine);

  KV_ASSIGN_OR_RETURN(vss::Snapshot snapshot, vss::Create("C:\\"), "shadow copy of C:");
  std::printf("shadow copy of C:\\ at %s\n", snapshot.DevicePath.c_str());

  repository::Writer writer;
  writer.Root = repo;
  writer.MachineID = machine_id;
  writer.ObjectKey = SecretBytes(Bytes(object_key.begin(), object_key.end()));
  writer.MetadataKey = SecretBytes(Bytes(metadata_key.begin(), metadata_key.end()));
  std::string last_phase;
  // Prints only when the phase or the current item changes. Two reports that differ just in
  // BytesDone give one line, with the counts of the first. The lambda holds last_phase by
  // reference, so that string must outlive the backup.
  writer.Progress = [&last_phase](const repository::BackupProgress& p) {
    const std::string phase = p.Phase + " " + p.Current;
    if (phase != last_phase) {
      std::printf("  %s (%lld/%lld partitions, %llu/%llu bytes)\n", phase.c_str(),
                  static_cast<long long>(p.Done), static_cast<long long>(p.Total),
                  static_cast<unsigned long long>(p.BytesDone),
                  static_cast<unsigned long long>(p.BytesTotal));
      last_phase = phase;
    }
    return true;
  };
  repository::BackupMetrics metrics;
  // Each call overwrites the copy, so the totals printed later are those of the last report.
  writer.Performance = [&metrics](const repository::BackupMetrics& m) { metrics = m; };

  std::vector<repository::MappedSource> sources = {{"C:\\", snapshot.DevicePath}};
  repository::BackupResult run = writer.BackupSources(sources, "", "");
  (void)snapshot.Close();
  // Checked only after the snapshot is closed, since a failed backup returns here and would skip
  // that call.
  KV_TRY_CTX(run.Status, "backup");
  const std::string generation = run.Manifest.GenerationID;
  std::printf("backed up generation %s: %lld objects written, %lld reused\n", generation.c_str(),
              static_cast<long long>(metrics.ObjectsNew),
              static_cast<long long>(metrics.ObjectsReused));

  const repository::Reader reader{repo, Bytes(object_key.begin(), object_key.end()),
                                  Bytes(metadata_key.begin(), metadata_key.end())};
  KV_ASSIGN_OR_RETURN(auto generations, reader.Generations(machine_id), "list generations");
  std::printf("machine %s: %zu generation(s)\n", machine_id.c_str(), generations.size());
  for (const auto& g : generations) {
    std::printf("  %s\n", g.Manifest.GenerationID.c_str());
  }
  KV_ASSIGN_OR_RETURN(auto rows, reader.Files(machine_id, generation), "list images");
  for (const auto& row : rows) {
    std::printf("    %-18s %10lld bytes %4zu chunks\n", row.Path.c_str(),
                static_cast<long long>(row.Size), row.Chunks.size());
  }

  // A default stop_token has no stop source, so this verification cannot be cancelled through it.
  retention::VerifyResult verified = retention::VerifyGenerationReaderWithProgressContext(
      std::stop_token(), reader, machine_id, generation, "full", nullptr);
  // The details go out first because the error returned next carries only a general message.
  for (const std::string& e : verified.Errors) std::printf("  verify: %s\n", e.c_str());
  if (!verified.Passed()) return Error("verification failed");
  std::printf("verified %lld objects in full: ok\n", static_cast<long long>(verified.ObjectCount));
  return {};
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
  // argc counts the program name, so 2 means exactly one argument. Exit code 2 marks wrong usage,
  // 1 a failed run.
  if (argc != 2) {
    std::fprintf(stderr, "usage: kv_demo REPOSITORY_FOLDER\n");
    return 2;
  }
  auto r = kv::Run(argv[1]);
  if (!r) {
    std::fprintf(stderr, "kv_demo: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
