// GET /api/images and /api/image/entries.

#include <chrono>

#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/routes.h"

namespace kv::spyglass::api {

void images(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  const std::string machine = queryValue(req, "machine");
  const std::string generation_id = queryValue(req, "generation");
  // A request without a machine ends here as well: the empty text is no plain path element.
  if (!authorizedMachine(host, machine)) {
    errOut(w, 403, "machine access denied");
    return;
  }
  // Working on a copy lets the catalog be read without holding the host's lock.
  ReaderSnapshot snap(host);
  auto rows = snap.reader.PartitionImages(machine, generation_id);
  if (!rows) {
    errOut(w, 404, rows.error().message());
    return;
  }
  // A generation that cannot be found leaves the manifest empty; the image list is still sent.
  std::optional<repository::Manifest> manifest;
  if (auto g = snap.reader.FindGeneration(machine, generation_id)) manifest = g->Manifest;
  std::vector<repository::FileEntry> kept;
  for (auto& row : *rows) {
    // Rows of other version types are left out; the kept ones are moved, so rows is not used
    // again.
    if (row.VersionType == repository::kVersionPartitionImage) kept.push_back(std::move(row));
  }
  jsonOut(w, host.images->Images(kept, manifest));
}

void imageEntries(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  // Taken before anything else, so the time handed to Entries includes the access check and the
  // snapshot.
  const auto began = std::chrono::steady_clock::now();
  const std::string machine = queryValue(req, "machine");
  if (!authorizedMachine(host, machine)) {
    errOut(w, 403, "machine access denied");
    return;
  }
  // The image is named as the image list gives it, spelled in any form that cleans
  // to it; a NUL would cut the catalog lookup short and is refused.
  const std::string raw_image = queryValue(req, "image");
  if (raw_image.find('\0') != std::string::npos) {
    errOut(w, 415, "invalid partition image path");
    return;
  }
  ReaderSnapshot snap(host);
  // Only the image is cleaned, so "\@partition\d0\p1" is looked up as "@partition/d0/p1". The
  // folder path is passed on as received.
  ImageEntriesReply reply =
      host.images->Entries(snap.reader, machine, queryValue(req, "generation"), cleanRel(raw_image),
                           queryValue(req, "path"), began);
  if (reply.status != 200) {
    errOut(w, reply.status, reply.error);
    return;
  }
  jsonOut(w, reply.body);
}

}  // namespace kv::spyglass::api
