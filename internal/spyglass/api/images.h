#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/reader_at.h"
#include "internal/repository/catalog_rows.h"
#include "internal/repository/manifest.h"
#include "internal/repository/reader.h"

namespace kv::spyglass::api {

// A file inside a partition image, opened for reading.
struct ImageFile {
  std::unique_ptr<ReaderAt> content;
  std::int64_t size = 0;
};

// The answer of an image folder listing: 200 with `body`, or another status with
// `error` as the text.
struct ImageEntriesReply {
  int status = 200;
  OrderedJson body;
  std::string error;
};

// Where the host's routes meet the file systems inside partition images. The host
// checks the session and the machine before it calls; the browser owns the one
// cached browse volume (and its lock). Thread-safe.
class ImageBrowser {
 public:
  virtual ~ImageBrowser() = default;

  // {"images": [...]}: the partition-image rows of a generation, in row order,
  // described with the generation's manifest when it could be read.
  virtual OrderedJson Images(const std::vector<repository::FileEntry>& rows,
                             const std::optional<repository::Manifest>& manifest) = 0;

  // The folder `path` inside image `image` of the generation, read through `reader`
  // (a snapshot of the host's reader) with the cached browse volume: 200 with
  // {"filesystem", "entries", "elapsed_ms", "metrics"}, 415 when the volume cannot
  // be opened, 404 when the folder cannot be listed. "elapsed_ms" counts from
  // `began`.
  virtual ImageEntriesReply Entries(const repository::Reader& reader, const std::string& machine,
                                    const std::string& generation, const std::string& image,
                                    const std::string& path,
                                    std::chrono::steady_clock::time_point began) = 0;

  // The file `path` inside image `image`, read from a fresh volume that verifies
  // every object it loads (the caller owns the result).
  virtual Result<ImageFile> OpenFile(const repository::Reader& reader, const std::string& machine,
                                     const std::string& generation, const std::string& image,
                                     const std::string& path) = 0;

  // Closes and forgets the cached browse volume, if any.
  virtual void CloseCached() = 0;
};

// The partition-image browser of this build.
std::shared_ptr<ImageBrowser> DefaultImageBrowser();

}  // namespace kv::spyglass::api
