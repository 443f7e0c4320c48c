/*
 * Finds machines and their backup generations under a repository root and opens the manifests.
 * Listing goes through one shared routine that either stops at the first manifest it cannot open
 * or counts and skips it. Lookup by ID checks the text before a path is built from it, then the
 * marker files, and last the ID inside the manifest.
 */
#include "internal/repository/reader.h"

#include <algorithm>
#include <system_error>

#include "internal/base/quote.h"
#include "internal/base/unicode.h"
#include "internal/repository/sealed_metadata.h"
#include "internal/repository/tree.h"

namespace kv::repository {
namespace {

Error NotExist(const std::string& what) {
  return Error(std::make_error_code(std::errc::no_such_file_or_directory),
               "generation " + Quote(what) + " does not exist");
}

Result<Manifest> OpenManifest(const std::string& folder, ByteView metadata_key) {
  KV_ASSIGN_OR_RETURN(Bytes plain, readMetadata(ManifestPath(folder), metadata_key));
  return decodeManifestPlaintext(plain);
}

}  // namespace

Result<Manifest> decodeManifestPlaintext(ByteView plaintext) {
  auto m = DecodeManifest(AsString(plaintext));
  if (m) return m;
  std::string message(ErrManifestUnparsable.text);
  // Adds the first four bytes, quoted, to show what kind of data was found; shorter input is
  // reported without them.
  if (plaintext.size() >= 4) message += " head=" + Quote(AsString(plaintext.first(4)));
  return Error(ErrManifestUnparsable, message + ": " + m.error().message(), m.error());
}

Result<std::vector<std::string>> Reader::Machines() const {
  auto names = listFolderNames(MachinesDir(Root));
  // A repository without a machines folder has no machines yet, so this is an empty list; other
  // errors are passed on.
  if (!names && IsNotFound(names.error())) return std::vector<std::string>{};
  return names;
}

Result<std::pair<std::vector<Generation>, int>> Reader::collectGenerations(
    const std::string& machine_id, bool strict) const {
  KV_ASSIGN_OR_RETURN(std::vector<std::string> folders, generationFolders(Root, machine_id));
  std::vector<Generation> out;
  int skipped = 0;
  for (const std::string& folder : folders) {
    auto manifest = OpenManifest(folder, MetadataKey);
    if (!manifest) {
      if (strict) return manifest.error();
      ++skipped;
      continue;
    }
    out.push_back(Generation{std::move(*manifest), folder});
  }
  // Newest first. The sort is stable, so generations with equal times keep the order of the folder
  // listing.
  std::stable_sort(out.begin(), out.end(), [](const Generation& a, const Generation& b) {
    return a.Manifest.CreatedAt > b.Manifest.CreatedAt;
  });
  return std::pair{std::move(out), skipped};
}

Result<std::vector<Generation>> Reader::Generations(const std::string& machine_id) const {
  KV_ASSIGN_OR_RETURN(auto result, collectGenerations(machine_id, true));
  return std::move(result.first);
}

Result<std::pair<std::vector<Generation>, int>> Reader::ReadableGenerations(
    const std::string& machine_id) const {
  return collectGenerations(machine_id, false);
}

Result<Generation> Reader::generation(const std::string& machine_id,
                                      const std::string& generation_id) const {
  const std::string id(TrimSpace(generation_id));
  // The length 3 is given because the set contains a NUL, at which a plain C string would end.
  if (id.empty() || id.find("..") != std::string::npos ||
      id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
      !isMachineIDComponent(machine_id)) {
    return NotExist(id);
  }
  const std::string folder = GenerationDir(Root, machine_id, id);
  // An unfinished or deleted generation gives the same error as an unknown one.
  if (!pathExists(CompleteMarkerPath(folder)) || pathExists(TombstonePath(folder))) {
    return NotExist(id);
  }
  KV_ASSIGN_OR_RETURN(Manifest manifest, OpenManifest(folder, MetadataKey));
  // A manifest without an ID takes the requested one; a different ID counts as not found.
  if (manifest.GenerationID.empty()) manifest.GenerationID = id;
  if (manifest.GenerationID != id) return NotExist(id);
  return Generation{std::move(manifest), folder};
}

Result<Generation> Reader::FindGeneration(const std::string& machine_id,
                                          const std::string& generation_id) const {
  return generation(machine_id, generation_id);
}

objectstore::Store Reader::ObjectStoreForVerification() const {
  objectstore::Store store;
  store.Root = Root;
  store.Key = ObjectKey;
  return store;
}

}  // namespace kv::repository
