/*
 * Opens the file system inside one partition image and hands it out behind the RestoreVolume
 * interface. restoreVolume checks the image path, looks up its catalog row through the reader,
 * opens the volume with that row and wraps it in an adapter. The adapter forwards listing, opening
 * and batch reads to the volume and moves the results into the API's own types. The first step
 * that fails ends the chain, and the caller gets an error instead of a volume.
 */
#include "internal/spyglass/api/restore_volume.h"

#include "internal/spyglass/api/helpers.h"
#include "internal/spyglass/diskimage/volume.h"
#include "internal/winpath/path.h"

namespace kv::spyglass::api {

namespace {

// A freshly opened partition file system; closed when it goes.
class ImageRestoreVolume final : public RestoreVolume {
 public:
  explicit ImageRestoreVolume(std::unique_ptr<diskimage::Volume> volume)
      : volume_(std::move(volume)) {}
  // A destructor cannot return an error, so the result of Close is dropped.
  ~ImageRestoreVolume() override { (void)volume_->Close(); }

  Result<std::vector<ImageItem>> ListAll(const std::string& path) override {
    KV_ASSIGN_OR_RETURN(std::vector<diskimage::Entry> entries, volume_->ListAll(path));
    std::vector<ImageItem> out;
    out.reserve(entries.size());
    for (auto& e : entries) {
      out.push_back({std::move(e.name), std::move(e.path), e.size, e.is_dir, e.modified_at});
    }
    return out;
  }

  Result<ImageFileContent> Open(const std::string& path) override {
    KV_ASSIGN_OR_RETURN(diskimage::OpenedFile opened, volume_->Open(path));
    return ImageFileContent{std::move(opened.stream), opened.size};
  }

  ImageFileBatch ReadFiles(const std::vector<std::string>& paths) override {
    diskimage::FileBatch batch = volume_->ReadFiles(paths);
    return ImageFileBatch{std::move(batch.buffer), std::move(batch.files)};
  }

  void DropCaches() override { volume_->DropCaches(); }

 private:
  std::unique_ptr<diskimage::Volume> volume_;
};

// The image path as the image list gives it: relative, in normal form, without NUL.
bool normalImagePath(const std::string& image) {
  std::string slashed = image;
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  // cleanRel's result is compared with the slash form, so "@partition\d0\p1" is judged as
  // "@partition/d0/p1".
  return !image.empty() && image.find('\0') == std::string::npos && !winpath::IsAbs(image) &&
         cleanRel(image) == slashed;
}

}  // namespace

Result<std::unique_ptr<RestoreVolume>> restoreVolume(const repository::Reader& reader,
                                                     const std::string& machine,
                                                     const std::string& generation,
                                                     const std::string& image,
                                                     repository::FileEntry* opened_row) {
  if (!normalImagePath(image)) return Error("invalid partition image path");
  KV_ASSIGN_OR_RETURN(repository::FileEntry row, reader.File(machine, generation, image));
  // A row of another version type, such as a single-object file, is answered as not found and is
  // not opened as a volume.
  if (row.VersionType != repository::kVersionPartitionImage) {
    return Error(diskimage::ErrNotFound);
  }
  KV_ASSIGN_OR_RETURN(std::unique_ptr<diskimage::Volume> volume,
                      diskimage::OpenVerified(reader.Root, reader.ObjectKey, row));
  // The row moves out last: OpenVerified needs it intact, and a failed open leaves the caller's
  // opened_row untouched.
  if (opened_row) *opened_row = std::move(row);
  return std::unique_ptr<RestoreVolume>(new ImageRestoreVolume(std::move(volume)));
}

}  // namespace kv::spyglass::api
