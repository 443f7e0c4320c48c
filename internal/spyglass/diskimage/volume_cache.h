#pragma once

// The browse-and-restore host's one cached browse volume and the image folder
// listing built on it.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/repository/reader.h"
#include "internal/spyglass/diskimage/volume.h"

namespace kv::spyglass::diskimage {

// The answer of an image folder listing: 200 with the reply body, 415 when the
// volume cannot be opened, 404 when the folder cannot be listed (`error` holds
// the text then).
struct ImageEntriesReply {
  int status = 200;
  OrderedJson body;
  std::string error;
};

// At most one open browse volume, keyed by machine, generation and image path.
// Thread-safe: the volume lock (the host's volumeMu) is held from the lookup
// through the listing, so that no other request closes the volume in use. Lock
// order: this lock, then the volume's own, then the host's reader lock.
class VolumeCache {
 public:
  VolumeCache() = default;
  VolumeCache(const VolumeCache&) = delete;
  VolumeCache& operator=(const VolumeCache&) = delete;
  ~VolumeCache() { closeCachedVolume(); }

  // The volume lock.
  std::unique_lock<std::mutex> Lock() { return std::unique_lock(mu_); }

  // The cached volume of that image, opened on demand through `reader` (a
  // snapshot of the host's reader: lazy partition reader, keyed identities not
  // recomputed) after closing the volume it replaces. Call with Lock() held; the
  // volume stays valid while it is held. A failed open caches nothing.
  Result<Volume*> browseVolume(const std::unique_lock<std::mutex>& held,
                               const repository::Reader& reader, const std::string& machine,
                               const std::string& generation, const std::string& image);

  // Closes and forgets the cached volume, if any (takes the lock).
  void closeCachedVolume();

  // GET /api/image/entries after the machine was admitted: browseVolume, List,
  // Type and Metrics under the lock; "elapsed_ms" counts from `began`.
  ImageEntriesReply imageEntries(const repository::Reader& reader, const std::string& machine,
                                 const std::string& generation, const std::string& image,
                                 const std::string& path,
                                 std::chrono::steady_clock::time_point began);

 private:
  std::mutex mu_;  // Guards key_ and vol_.
  std::string key_;
  std::unique_ptr<Volume> vol_;
};

}  // namespace kv::spyglass::diskimage
