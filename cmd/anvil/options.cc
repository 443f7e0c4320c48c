/*
 * Settles what a run works on, in an order that matters: flags are parsed into Options, the
 * settings file fills the gaps, and only then is a source or destination that is still empty
 * rejected.
 */
#include "cmd/anvil/options.h"

#include "internal/config/file.h"
#include "internal/identity/identity.h"

namespace kv::anvil {

// `set` receives pointers to the members of `options`, so `options` has to stay alive until
// parsing is done.
void DefineFlags(flags::FlagSet& set, Options& options) {
  set.String("source", &options.Source, "source directory");
  set.String("destination", &options.Destination, "repository path");
  set.String("machine-id", &options.MachineID, "machine id (optional)");
}

void ApplySettings(Options& options, const std::string& settings_path) {
  if (!options.Source.empty() && !options.Destination.empty()) return;
  auto loaded = config::Load(settings_path);
  if (!loaded) return;
  config::Settings settings = std::move(*loaded);
  settings.NormalizeSources();
  // The list may be absent or present but empty; front() needs both ruled out.
  if (options.Source.empty() && settings.SourcePaths && !settings.SourcePaths->empty()) {
    options.Source = settings.SourcePaths->front();
  }
  if (options.Destination.empty()) options.Destination = settings.Connection.Path;
}

Result<> RequireSourceAndDestination(const Options& options) {
  if (options.Source.empty() || options.Destination.empty()) {
    return ErrSourceAndDestinationRequired;
  }
  return {};
}

Result<std::string> ResolveMachineID(const Options& options, const std::string& machine_id_path) {
  if (!options.MachineID.empty()) return options.MachineID;
  return identity::Ensure(machine_id_path);
}

}  // namespace kv::anvil
