/*
 * Picks a file system driver from the signature text in the first 512 bytes, then hands the image
 * source over to openNtfs or openFat, whose volume or error goes back to the caller.
 */
#include <cstring>

#include "internal/base/eof.h"
#include "internal/spyglass/diskimage/fat_volume.h"
#include "internal/spyglass/diskimage/ntfs_volume.h"
#include "internal/spyglass/diskimage/volume.h"

namespace kv::spyglass::diskimage {

Result<std::unique_ptr<Volume>> OpenReader(ImageSource source, std::int64_t size,
                                           const std::string& name) {
  // Zero-filled because a source shorter than 512 bytes is not an error here: the unread tail then
  // matches none of the signatures below.
  std::uint8_t boot[512] = {};
  ReadAtResult r = source.reader->ReadAt(boot, 0);
  if (r.error && !r.eof()) return *r.error;
  auto at = [&](std::size_t offset, const char* text) {
    return std::memcmp(boot + offset, text, std::strlen(text)) == 0;
  };
  if (at(3, "NTFS    ")) {
    auto vol = openNtfs(std::move(source), size);
    if (!vol) return vol.error().Wrap("open NTFS");
    return vol;
  }
  std::string kind;
  if (boot[510] == 0x55 && boot[511] == 0xAA) {
    if (at(82, "FAT32   ")) {
      kind = "fat32";
    } else if (at(54, "FAT16   ")) {
      kind = "fat16";
    } else if (at(54, "FAT12   ")) {
      kind = "fat12";
    }
  }
  if (kind.empty()) return Error(ErrUnsupportedFilesystem);
  return openFat(std::move(source), size, name, kind);
}

}  // namespace kv::spyglass::diskimage
