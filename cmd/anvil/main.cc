// anvil: backs up one source volume into one repository in a single run, without
// the service, using the keys this PC registered for that repository and machine.
//
// Usage: anvil [-source C:\] [-destination REPOSITORY] [-machine-id ID]

#include <cstdio>
#include <string>
#include <vector>

#include "cmd/anvil/backup_run.h"
#include "cmd/anvil/options.h"
#include "internal/base/core_dump.h"
#include "internal/appdata/paths.h"
#include "internal/flags/flags.h"
#include "internal/version/version.h"

int main(int argc, char** argv) {
  // anvil holds the repository's keys: none of its memory goes into a core file.
  if (auto r = kv::DisableCoreDumps(); !r) {
    std::fprintf(stderr, "anvil: %s\n", r.error().message().c_str());
    return 1;
  }
  kv::version::SetConsoleTitle("KelvoraCore");

  kv::anvil::Options options;
  kv::flags::FlagSet set("anvil");
  kv::anvil::DefineFlags(set, options);
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const auto code = kv::flags::ParseOrExit(set, args, stderr)) return *code;

  const kv::appdata::Paths paths = kv::appdata::Resolve();
  // The keys come from the data directory: one that others may change is not used.
  if (auto r = paths.CheckPrivate(); !r) {
    std::fprintf(stderr, "anvil: %s\n", r.error().message().c_str());
    return 1;
  }
  kv::anvil::ApplySettings(options, paths.Settings);
  auto generation = kv::anvil::Run(options, paths, stdout);
  if (!generation) {
    std::fflush(stdout);
    std::fprintf(stderr, "anvil: %s\n", generation.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", generation->c_str());
  return 0;
}
