/*
 * Presents a FAT file system through the Volume interface. openFat builds the reader stack and
 * wraps it in a fatVolume, whose path methods normalise the path, check that the volume is still
 * open, and then ask the FatFileSystem. Closing drops that file system, after which listing and
 * opening return an error.
 */
#include "internal/spyglass/diskimage/fat_volume.h"

#include "internal/spyglass/diskimage/fat_reader.h"
#include "internal/spyglass/diskimage/path_names.h"

namespace kv::spyglass::diskimage {
namespace {

class fatVolume final : public Volume {
 public:
  fatVolume(std::shared_ptr<FatFileSystem> fs, std::string kind,
            std::shared_ptr<repository::PartitionReaderAt> partition)
      : fs_(std::move(fs)), kind_(std::move(kind)), partition_(std::move(partition)) {}
  ~fatVolume() override { (void)Close(); }

  std::string Type() const override { return kind_; }

  // Can be called repeatedly: once `fs_` is reset, later calls, including the destructor's,
  // succeed without doing anything. The close result is held back so that the partition is flushed
  // even when closing failed.
  Result<> Close() override {
    if (!fs_) return {};
    Result<> closed = fs_->Close();
    fs_.reset();
    if (partition_) partition_->Flush();
    return closed;
  }

  // The return type is qualified because inside the class the plain name refers to this method.
  diskimage::Metrics Metrics() override { return {}; }

  void DropCaches() override {
    if (partition_) partition_->DropCache();
  }

  // Leaves out hidden and system entries, which ListAll keeps. Folders are given size 0.
  Result<Listing> List(const std::string& path) override {
    KV_ASSIGN_OR_RETURN(const std::string p, clean(path));
    KV_TRY(Usable());
    KV_ASSIGN_OR_RETURN(const std::vector<FatDirEntry> dir, fs_->ReadDir(p));
    std::vector<Entry> entries;
    for (const FatDirEntry& d : dir) {
      if (skipImageEntryName(d.name) || fatEntryHiddenOrSystem(d)) continue;
      entries.push_back({d.name, childPath(p, d.name),
                         d.is_dir() ? 0 : static_cast<std::int64_t>(d.size), d.is_dir(),
                         d.modified_at});
    }
    sortImageEntries(entries);
    return Listing(std::move(entries));
  }

  Result<std::vector<Entry>> ListAll(const std::string& path) override {
    KV_ASSIGN_OR_RETURN(const std::string p, clean(path));
    KV_TRY(Usable());
    KV_ASSIGN_OR_RETURN(const std::vector<FatDirEntry> dir, fs_->ReadDir(p));
    std::vector<Entry> entries;
    for (const FatDirEntry& d : dir) {
      // The name filter is told whether this is the root folder, which has the cleaned path ".".
      // Volume labels are stored as folder entries but name no file, so they are dropped here.
      if (skipRestoreEntryName(d.name, p == ".") || (d.attributes & kFatAttrVolumeLabel) != 0) {
        continue;
      }
      entries.push_back({d.name, childPath(p, d.name),
                         d.is_dir() ? 0 : static_cast<std::int64_t>(d.size), d.is_dir(),
                         d.modified_at});
    }
    sortImageEntries(entries);
    return entries;
  }

  Result<OpenedFile> Open(const std::string& path) override {
    KV_ASSIGN_OR_RETURN(const std::string p, clean(path));
    KV_TRY(Usable());
    KV_ASSIGN_OR_RETURN(const FatDirEntry entry, fs_->Stat(p));
    if (entry.is_dir()) return Error(ErrIsDirectory);
    KV_ASSIGN_OR_RETURN(std::unique_ptr<FileStream> stream, fs_->OpenFile(entry));
    return OpenedFile{std::move(stream), static_cast<std::int64_t>(entry.size)};
  }

 private:
  // Guards against using the null `fs_` left by Close. Callers clean the path first, so a path
  // that fails there reports its own error even on a closed volume.
  Result<> Usable() const {
    if (!fs_) return Error("FAT volume is closed");
    return {};
  }

  std::shared_ptr<FatFileSystem> fs_;
  const std::string kind_;
  std::shared_ptr<repository::PartitionReaderAt> partition_;
};

}  // namespace

Result<std::unique_ptr<Volume>> openFat(ImageSource source, std::int64_t size,
                                        const std::string& name, const std::string& kind) {
  if (size < 512) return Error("open FAT image: image is smaller than one sector");
  readerBackend backend(source.reader.get(), size, name);
  // The backend receives only a raw pointer, so the shared pointer to the same reader is passed
  // along with it.
  auto fs = FatFileSystem::Open(std::move(backend), source.reader);
  if (!fs) return fs.error().Wrap("open FAT filesystem");
  return std::unique_ptr<Volume>(new fatVolume(std::move(*fs), kind, source.partition));
}

}  // namespace kv::spyglass::diskimage
