// A test fixture: backs up drive C: of the PC that KELVORA_MACHINE describes into a
// new local repository whose machine key slot is protected by a backup password, as
// a PC's first backup leaves it. Page and host tests browse and restore from it.
//
// Usage: kv_sample_repo REPOSITORY_FOLDER BACKUP_PASSWORD

#include <cstdio>
#include <string>
#include <vector>

#include "internal/appdata/paths.h"
#include "internal/identity/identity.h"
#include "internal/repocrypto/keys.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/init.h"
#include "internal/repository/mapped_source.h"
#include "internal/repository/writer.h"
#include "internal/vss/vss.h"

namespace kv {
namespace {

Result<> Run(const std::string& repo, const std::string& password) {
  const appdata::Paths paths = appdata::Resolve();
  KV_TRY(paths.Ensure());
  KV_ASSIGN_OR_RETURN(std::string machine_id, identity::Ensure(paths.MachineID), "machine id");
  KV_ASSIGN_OR_RETURN(repository::Info info, repository::Init(repo, ""), "repository");
  KV_ASSIGN_OR_RETURN(repocrypto::SlotAndKeys made,
                      repocrypto::New(info.RepositoryID, machine_id, password, nullptr),
                      "key slot");
  KV_TRY_CTX(repocrypto::Save(repo, made.slot), "save key slot");
  const repocrypto::Key32 object_key = repocrypto::ObjectKey(made.keys.Repository);
  const repocrypto::Key32 metadata_key = repocrypto::MetadataKey(made.keys.Machine);

  KV_ASSIGN_OR_RETURN(vss::Snapshot snapshot, vss::Create("C:\\"), "shadow copy of C:");
  repository::Writer writer;
  writer.Root = repo;
  writer.MachineID = machine_id;
  writer.ObjectKey = SecretBytes(Bytes(object_key.begin(), object_key.end()));
  writer.MetadataKey = SecretBytes(Bytes(metadata_key.begin(), metadata_key.end()));
  std::vector<repository::MappedSource> sources = {{"C:\\", snapshot.DevicePath}};
  repository::BackupResult run = writer.BackupSources(sources, "", "");
  (void)snapshot.Close();
  KV_TRY_CTX(run.Status, "backup");
  std::printf("machine %s generation %s\n", machine_id.c_str(), run.Manifest.GenerationID.c_str());
  return {};
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kv_sample_repo REPOSITORY_FOLDER BACKUP_PASSWORD\n");
    return 2;
  }
  auto r = kv::Run(argv[1], argv[2]);
  if (!r) {
    std::fprintf(stderr, "kv_sample_repo: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
