/*
 * Decides whether settings may be saved, returning the first failure: destination, then sources,
 * then commands, schema version, schedule and backend.
 */
#include "internal/base/unicode.h"
#include "internal/config/errors.h"
#include "internal/config/settings.h"
#include "internal/config/settings_internal.h"

namespace kv::config {
namespace internal {

Result<> ValidateShape(const Settings& settings) {
  for (const Command& c : settings.Commands) KV_TRY(c.Validate(false));
  if (settings.SchemaVersion != 1) return ErrUnsupportedSchemaVersion;
  KV_TRY(settings.Schedule.Validate());
  const std::string& backend = settings.Connection.Backend;
  if (backend != "local" && backend != "smb") return ErrInvalidBackend;
  return {};
}

}  // namespace internal

Result<> Settings::ValidateForSave() const {
  Settings s = *this;
  s.NormalizeSources();
  if (TrimSpace(s.Connection.Path).empty()) return ErrDestinationRequired;
  if (!s.SourcePaths || s.SourcePaths->empty()) return ErrSourceRequired;
  for (const std::string& source : *s.SourcePaths) {
    KV_TRY(internal::ValidateVolumeRootShape(source));
  }
  return internal::ValidateShape(s);
}

}  // namespace kv::config
