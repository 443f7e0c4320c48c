/*
 * Keeps one browse volume open between requests and answers folder listings from it. imageEntries
 * takes the lock, gets the volume from browseVolume, copies what the reply needs and releases the
 * lock before building the JSON. key_ and vol_ change together under mu_, so a filled key always
 * belongs to the open volume.
 */
#include "internal/spyglass/diskimage/volume_cache.h"

#include <cassert>

namespace kv::spyglass::diskimage {

Result<Volume*> VolumeCache::browseVolume(const std::unique_lock<std::mutex>& held,
                                          const repository::Reader& reader,
                                          const std::string& machine, const std::string& generation,
                                          const std::string& image) {
  assert(held.owns_lock() && held.mutex() == &mu_);
  (void)held;
  // The zero bytes keep the parts apart: without them "ab" + "c" and "a" + "bc" would give the
  // same key.
  std::string key = machine;
  key += '\0';
  key += generation;
  key += '\0';
  key += image;
  if (vol_ && key_ == key) return vol_.get();
  // The old volume goes before the new one is opened, so two are never open at once, and a failure
  // below leaves the cache empty.
  if (vol_) (void)vol_->Close();
  vol_.reset();
  key_.clear();
  KV_ASSIGN_OR_RETURN(auto opened, reader.OpenPartitionReaderAtBrowse(machine, generation, image));
  std::shared_ptr<repository::PartitionReaderAt> partition(std::move(opened.first));
  auto vol =
      OpenReader(ImageSource::Of(partition), opened.second.Size, imageBaseName(opened.second.Path));
  if (!vol) {
    partition->Flush();
    return vol.error();
  }
  vol_ = std::move(*vol);
  key_ = std::move(key);
  return vol_.get();
}

// Locks mu_ itself, so a thread that still holds Lock() must not call it.
void VolumeCache::closeCachedVolume() {
  std::lock_guard lock(mu_);
  if (vol_) (void)vol_->Close();
  vol_.reset();
  key_.clear();
}

ImageEntriesReply VolumeCache::imageEntries(const repository::Reader& reader,
                                            const std::string& machine,
                                            const std::string& generation, const std::string& image,
                                            const std::string& path,
                                            std::chrono::steady_clock::time_point began) {
  auto lock = Lock();
  auto vol = browseVolume(lock, reader, machine, generation, image);
  if (!vol) return {415, nullptr, vol.error().message()};
  auto listing = (*vol)->List(path);
  if (!listing) return {404, nullptr, listing.error().message()};
  const std::string type = (*vol)->Type();
  const Metrics metrics = (*vol)->Metrics();
  // After this another request may close the volume; type, listing and metrics are already copies.
  lock.unlock();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - began);
  return {200, ImageEntriesJson(type, *listing, elapsed.count(), metrics), {}};
}

}  // namespace kv::spyglass::diskimage
