// Lists this PC's generations in a repository and verifies the newest in full,
// with the keys that this PC has registered (as the service left them), for
// scripts and tests.
//
// Usage: kv_repocheck REPOSITORY_FOLDER
// The data directory is KELVORA_DATA_DIR's (as for the service). Prints one line
// per generation (newest first: ID, kind, parent), the partition images of the
// newest, and "verified N objects in full: ok"; exit 0 when the verification
// passed, 1 otherwise.

#include <cstdio>
#include <stop_token>
#include <string>

#include "internal/appdata/paths.h"
#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/encryptionstore/encryptionstore.h"
#include "internal/repocrypto/keys.h"
#include "internal/repository/info.h"
#include "internal/repository/reader.h"
#include "internal/retention/verify.h"

namespace kv {
namespace {

Result<> Run(const std::string& repo) {
  const appdata::Paths paths = appdata::Resolve();
  KV_ASSIGN_OR_RETURN(Bytes id_bytes, ReadWholeFile(paths.MachineID), "machine id");
  const std::string machine_id(TrimSpace(AsString(id_bytes)));
  KV_ASSIGN_OR_RETURN(const repository::Info info, repository::LoadInfo(repo), "repository");
  KV_ASSIGN_OR_RETURN(repocrypto::Keys keys,
                      encryptionstore::Load(paths.Root, info.RepositoryID, machine_id),
                      "registered keys");
  const repocrypto::Key32 object_key = repocrypto::ObjectKey(keys.Repository);
  const repocrypto::Key32 metadata_key = repocrypto::MetadataKey(keys.Machine);
  keys.Wipe();
  const repository::Reader reader{repo, Bytes(object_key.begin(), object_key.end()),
                                  Bytes(metadata_key.begin(), metadata_key.end())};

  KV_ASSIGN_OR_RETURN(auto generations, reader.Generations(machine_id), "list generations");
  std::printf("machine %s: %zu generation(s)\n", machine_id.c_str(), generations.size());
  for (const auto& g : generations) {
    std::printf("  %s %s%s%s\n", g.Manifest.GenerationID.c_str(), g.Manifest.BackupKind.c_str(),
                g.Manifest.ParentGenerationID.empty() ? "" : " of ",
                g.Manifest.ParentGenerationID.c_str());
  }
  if (generations.empty()) return Error("no generation");
  const std::string newest = generations.front().Manifest.GenerationID;
  KV_ASSIGN_OR_RETURN(auto rows, reader.Files(machine_id, newest), "list images");
  for (const auto& row : rows) {
    std::printf("    %-18s %10lld bytes %4zu chunks\n", row.Path.c_str(),
                static_cast<long long>(row.Size), row.Chunks.size());
  }

  retention::VerifyResult verified = retention::VerifyGenerationReaderWithProgressContext(
      std::stop_token(), reader, machine_id, newest, "full", nullptr);
  for (const std::string& e : verified.Errors) std::printf("  verify: %s\n", e.c_str());
  if (!verified.Passed()) return Error("verification of " + newest + " failed");
  std::printf("verified %lld objects in full: ok\n", static_cast<long long>(verified.ObjectCount));
  return {};
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kv_repocheck REPOSITORY_FOLDER\n");
    return 2;
  }
  auto r = kv::Run(argv[1]);
  if (!r) {
    std::fprintf(stderr, "kv_repocheck: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
