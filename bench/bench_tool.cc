// The repository steps of bench/side_by_side.sh that anvil has no command for.
//
// Usage (KELVORA_DATA_DIR names the data directory, as for anvil):
//   kv_bench_tool register REPOSITORY   creates the repository and registers fresh
//                                       keys for it and this PC; prints the machine ID
//   kv_bench_tool verify REPOSITORY     verifies this PC's newest generation in
//                                       full; prints the counts

#include <cstdio>
#include <stop_token>
#include <string>

#include "internal/appdata/paths.h"
#include "internal/encryptionstore/encryptionstore.h"
#include "internal/identity/identity.h"
#include "internal/repocrypto/keys.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/info.h"
#include "internal/repository/init.h"
#include "internal/repository/reader.h"
#include "internal/retention/verify.h"

namespace kv {
namespace {

Result<> Register(const std::string& repo) {
  const appdata::Paths paths = appdata::Resolve();
  KV_TRY(paths.Ensure());
  KV_ASSIGN_OR_RETURN(repository::Info info, repository::Init(repo, "append_only"), "init");
  KV_ASSIGN_OR_RETURN(std::string machine_id, identity::Ensure(paths.MachineID), "machine id");
  KV_ASSIGN_OR_RETURN(auto made, repocrypto::New(info.RepositoryID, machine_id, "", nullptr),
                      "new keys");
  KV_TRY_CTX(encryptionstore::Save(paths.Root, made.slot, made.keys), "save keys");
  std::printf("%s\n", machine_id.c_str());
  return {};
}

Result<> Verify(const std::string& repo) {
  const appdata::Paths paths = appdata::Resolve();
  KV_ASSIGN_OR_RETURN(repository::Info info, repository::Init(repo, "append_only"), "open");
  KV_ASSIGN_OR_RETURN(std::string machine_id, identity::Ensure(paths.MachineID), "machine id");
  KV_ASSIGN_OR_RETURN(repocrypto::Keys keys,
                      encryptionstore::Load(paths.Root, info.RepositoryID, machine_id), "keys");
  const repocrypto::Key32 object = repocrypto::ObjectKey(keys.Repository);
  const repocrypto::Key32 metadata = repocrypto::MetadataKey(keys.Machine);
  const repository::Reader reader{repo, Bytes(object.begin(), object.end()),
                                  Bytes(metadata.begin(), metadata.end())};
  KV_ASSIGN_OR_RETURN(auto generations, reader.Generations(machine_id), "generations");
  if (generations.empty()) return Error("no generation to verify");
  const std::string generation = generations.back().Manifest.GenerationID;
  retention::VerifyResult r = retention::VerifyGenerationReaderWithProgressContext(
      std::stop_token(), reader, machine_id, generation, "full", nullptr);
  for (const std::string& e : r.Errors) std::fprintf(stderr, "verify: %s\n", e.c_str());
  std::printf("generation %s: %lld objects, %lld bytes, %zu errors\n", generation.c_str(),
              static_cast<long long>(r.ObjectCount), static_cast<long long>(r.ByteCount),
              r.Errors.size());
  if (!r.Errors.empty()) return Error("verification failed");
  return {};
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kv_bench_tool register|verify REPOSITORY\n");
    return 2;
  }
  const std::string command = argv[1];
  kv::Result<> r = command == "register" ? kv::Register(argv[2])
                   : command == "verify" ? kv::Verify(argv[2])
                                         : kv::Result<>(kv::Error("unknown command " + command));
  if (!r) {
    std::fprintf(stderr, "kv_bench_tool: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
