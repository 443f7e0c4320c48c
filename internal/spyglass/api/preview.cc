// GET /api/preview.

#include <algorithm>

#include "internal/base/unicode.h"
#include "internal/repository/file_read.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/picture.h"
#include "internal/spyglass/api/routes.h"

namespace kv::spyglass::api {

namespace {

// 12 * 1048576 = 12582912 bytes. The 413 message in preview names this limit too, so the two must
// change together.
constexpr std::int64_t kPreviewReadBytes = 12 << 20;
constexpr std::size_t kTextPreviewBytes = 1 << 20;
constexpr char kPartitionImageNoPreview[] = "partition image has no preview";

}  // namespace

void preview(HostState& host, const httpx::Request& req, httpx::ResponseWriter& w) {
  const std::string machine = queryValue(req, "machine");
  if (!authorizedMachine(host, machine)) {
    errOut(w, 403, "machine access denied");
    return;
  }
  // Both the partition check and the read use this cleaned form, so a path written with
  // backslashes meets the same refusal.
  const std::string path = cleanRel(queryValue(req, "path"));
  const std::string generation = queryValue(req, "generation");
  Result<repository::FileContent> read = Error("");
  {
    // The snapshot lasts for this block alone; read is declared outside so that the reply is made
    // after the snapshot is gone.
    ReaderSnapshot snap(host);
    // A partition image is no file that can be read from its start: its rows keep
    // holes out of their chunk lists, so it has no preview.
    auto images = snap.reader.PartitionImages(machine, generation);
    if (!images) {
      read = images.error();
    } else if (std::any_of(images->begin(), images->end(),
                           [&](const repository::FileEntry& row) { return row.Path == path; })) {
      read = Error(kPartitionImageNoPreview);
    } else {
      read = snap.reader.ReadFile(false, machine, generation, path, kPreviewReadBytes);
    }
  }
  if (!read) {
    errOut(w, 404, read.error().message());
    return;
  }
  Bytes& data = read->Data;
  bool truncated = read->Truncated;
  if (isTextPreview(data)) {
    std::string_view text = AsString(data);
    if (text.size() > kTextPreviewBytes) {
      // The cut may split a character. As the whole text was valid UTF-8, at most three bytes then
      // have to go: if one byte of a three-byte character fits, that byte is dropped and 1048575
      // remain.
      text = text.substr(0, kTextPreviewBytes);
      while (!text.empty() && !IsValidUtf8(text)) text.remove_suffix(1);
      truncated = true;
    }
    (void)w.Reply(200,
                  {{"Content-Type", "text/plain; charset=utf-8"},
                   {"Cache-Control", "no-store"},
                   {"X-Preview-Truncated", truncated ? "true" : "false"}},
                  text);
    return;
  }
  // Checked before the format is looked at, since a picture cut short cannot be decoded whole.
  // Other long data that is not text gets the same reply.
  if (read->Truncated) {
    errOut(w, 413, "image preview exceeds 12 MiB limit");
    return;
  }
  auto png = previewImagePNG(data);
  if (!png) {
    errOut(w, 415, png.error().message());
    return;
  }
  (void)w.Reply(200,
                {{"Content-Type", "image/png"},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"}},
                AsString(*png));
}

}  // namespace kv::spyglass::api
