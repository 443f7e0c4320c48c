/*
 * Keeps one repository path in a JSON file between runs, turning every read failure into empty
 * text so that a missing or damaged file does not stop Server::New.
 */
#include "internal/spyglass/api/state_file.h"

#include "internal/appdata/files.h"
#include "internal/base/json.h"
#include "internal/base/native_file.h"

namespace kv::spyglass::api {

std::string statePath(const appdata::Paths& paths) {
  return appdata::JoinPath(paths.Root, "spyglass.json");
}

std::string loadRepository(const appdata::Paths& paths) {
  auto bytes = ReadWholeFile(statePath(paths));
  if (!bytes) return "";
  auto value = ParseJson(AsString(*bytes));
  if (!value || !value->is_object()) return "";
  std::string repository;
  if (!ReadField(*value, "repository", repository)) return "";
  return repository;
}

void saveRepository(const appdata::Paths& paths, const std::string& path) {
  // The object is built from scratch, so a save drops whatever other fields the file held.
  OrderedJson state = OrderedJson::object();
  state["repository"] = path;
  (void)appdata::AtomicWrite(statePath(paths), AsBytes(JsonCompact(state)), 0600);
}

}  // namespace kv::spyglass::api
