/*
 * Reads settings.json into a record and writes it back. Loading decodes the text over the
 * defaults, may reset the schedule, then normalises the sources and checks the shape; saving
 * normalises and validates a copy before anything is written.
 */
#include "internal/config/file.h"

#include "internal/appdata/files.h"
#include "internal/base/json.h"
#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/config/codec.h"
#include "internal/config/settings_internal.h"

namespace kv::config {
namespace {

// Whether some top-level "schedule" object holds a member named exactly
// "weekdays". Repeated "schedule" objects add up; a null one forgets the earlier.
bool HasExactWeekdays(const JsonValue& root) {
  if (!root.is_object()) return false;
  bool found = false;
  for (const auto& m : root.members()) {
    if (m.key != "schedule" && FoldCase(m.key) != FoldCase("schedule")) continue;
    if (!m.value.is_object()) {
      // FromJson has already accepted the document by now, so a value that is not an object can
      // only be null.
      found = false;
      continue;
    }
    for (const auto& member : m.value.members()) {
      if (member.key == "weekdays") found = true;
    }
  }
  return found;
}

}  // namespace

Result<> Load(const std::string& path, Settings& out) {
  out = Defaults();
  auto text = ReadWholeFile(path);
  if (!text) {
    if (IsNotFound(text.error())) return {};
    return text.error();
  }
  KV_ASSIGN_OR_RETURN(JsonValue root, ParseJson(AsString(*text)));
  KV_TRY(FromJson(root, out));
  // Comes before the shape check, so a bad time in a schedule without weekdays is dropped instead
  // of failing the load.
  if (!HasExactWeekdays(root)) out.Schedule = Schedule{};
  out.NormalizeSources();
  return internal::ValidateShape(out);
}

Result<Settings> Load(const std::string& path) {
  Settings s;
  KV_TRY(Load(path, s));
  return s;
}

std::string Encode(const Settings& settings) { return JsonIndent(ToJson(settings)); }

Result<> Save(const std::string& path, const Settings& settings) {
  Settings copy = settings;
  copy.NormalizeSources();
  KV_TRY(copy.ValidateForSave());
  const std::string text = Encode(copy);
  return appdata::AtomicWrite(path, AsBytes(text), 0600);
}

}  // namespace kv::config
