// The partition-image browser over the NTFS and FAT readers.

#include <algorithm>
#include <memory>

#include "internal/repository/catalog_rows.h"
#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/api/images.h"
#include "internal/spyglass/diskimage/title.h"
#include "internal/spyglass/diskimage/volume.h"
#include "internal/spyglass/diskimage/volume_cache.h"

namespace kv::spyglass::api {

namespace {

// A file inside a volume that the file keeps open until it goes.
class VolumeFile final : public ReaderAt {
 public:
  // Takes over an open volume and a stream opened from it; the destructor calls through both
  // pointers, so neither may be null.
  VolumeFile(std::unique_ptr<diskimage::Volume> volume, std::unique_ptr<diskimage::FileStream> file)
      : volume_(std::move(volume)), file_(std::move(file)) {}
  // The stream is closed before the volume it reads from. A destructor has no way to report a
  // failed close, so both results are dropped.
  ~VolumeFile() override {
    (void)file_->Close();
    (void)volume_->Close();
  }
  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    return file_->ReadAt(out, offset);
  }

 private:
  // Declared before file_, so it is destroyed after it: members go in reverse order, and the
  // stream must not outlive its volume.
  std::unique_ptr<diskimage::Volume> volume_;
  std::unique_ptr<diskimage::FileStream> file_;
};

class DiskImageBrowser final : public ImageBrowser {
 public:
  OrderedJson Images(const std::vector<repository::FileEntry>& rows,
                     const std::optional<repository::Manifest>& manifest) override {
    // Stays empty when there is no manifest, and the rows are then described without a disk
    // layout.
    std::optional<repository::DiskLayoutMetadata> layout;
    if (manifest) layout = manifest->DiskLayout;
    std::vector<diskimage::partitionInfo> infos;
    infos.reserve(rows.size());
    for (const auto& row : rows) infos.push_back(diskimage::describePartition(layout, row));
    return diskimage::ImagesJson(infos);
  }

  ImageEntriesReply Entries(const repository::Reader& reader, const std::string& machine,
                            const std::string& generation, const std::string& image,
                            const std::string& path,
                            std::chrono::steady_clock::time_point began) override {
    diskimage::ImageEntriesReply r =
        cache_.imageEntries(reader, machine, generation, image, path, began);
    return {r.status, std::move(r.body), std::move(r.error)};
  }

  Result<ImageFile> OpenFile(const repository::Reader& reader, const std::string& machine,
                             const std::string& generation, const std::string& image,
                             const std::string& path) override {
    // Used only for the comparison below; the lookup keeps the caller's spelling. For "a\b" the
    // cleaned path is compared with "a/b", so separators alone do not cause a refusal.
    std::string slashed = image;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    // The empty test must come first, because front() on an empty string is undefined.
    if (image.empty() || slashed.front() == '/' || image.find('\0') != std::string::npos ||
        cleanRel(image) != slashed) {
      return Error("invalid partition image path");
    }
    KV_ASSIGN_OR_RETURN(repository::FileEntry row, reader.File(machine, generation, image));
    // A row of another version type gets the same answer as a missing file, so an ordinary file is
    // never opened as a volume.
    if (row.VersionType != repository::kVersionPartitionImage) {
      return Error(std::make_error_code(std::errc::no_such_file_or_directory),
                   "file does not exist");
    }
    KV_ASSIGN_OR_RETURN(std::unique_ptr<diskimage::Volume> volume,
                        diskimage::OpenVerified(reader.Root, reader.ObjectKey, row));
    auto opened = volume->Open(path);
    // No VolumeFile owns the volume yet, so this path has to close it itself.
    if (!opened) {
      (void)volume->Close();
      return opened.error();
    }
    ImageFile out;
    out.size = opened->size;
    // From here the content owns volume and stream together, and both are closed when the caller
    // drops it.
    out.content = std::make_unique<VolumeFile>(std::move(volume), std::move(opened->stream));
    return out;
  }

  void CloseCached() override { cache_.closeCachedVolume(); }

 private:
  diskimage::VolumeCache cache_;
};

}  // namespace

std::shared_ptr<ImageBrowser> DefaultImageBrowser() { return std::make_shared<DiskImageBrowser>(); }

}  // namespace kv::spyglass::api
