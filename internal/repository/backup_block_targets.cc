/*
 * Images whole partitions for a backup, in two passes over disks that are enumerated once at the
 * start. The first pass takes the volumes named by source_roots and reads each from its shadow
 * copy device; the second takes the partitions that unletteredBackupTargets returns and opens them
 * by disk number. Both go through one TargetImaging, which remembers the paths already imaged,
 * writes the image, inserts its file row and advances the caller's counters. The first error ends
 * the run, with the counters showing what was finished before it.
 */
#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/eof.h"
#include "internal/base/unicode.h"
#include "internal/repository/backup_targets.h"
#include "internal/repository/cancel.h"
#include "internal/repository/partition_image_writer.h"
#include "internal/repository/partition_reader.h"
#include "internal/repository/writer.h"

namespace kv::repository {
namespace {

// A ReaderAt over a partition or volume reader of the disk model, whose reads
// answer a count or an error (ErrEOF at the end).
template <typename Reader>
class ModelReaderAt final : public ReaderAt {
 public:
  // Keeps only a reference: the reader must outlive this adapter and is closed by the code that
  // opened it.
  explicit ModelReaderAt(Reader& reader) : reader_(reader) {}

  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    auto n = reader_.ReadAt(out, offset);
    if (!n) return {0, n.error()};
    // A short read is passed on with both its count and the end marker: 40 bytes out of 100 asked
    // for give 40 and ErrEOF.
    if (*n < out.size()) return {*n, Error(ErrEOF)};
    return {*n, std::nullopt};
  }

 private:
  Reader& reader_;
};

// One call of backupBlockTargets: the run's counters and the image paths imaged.
class TargetImaging {
 public:
  TargetImaging(const Writer& writer, const objectstore::Store& store, FileInserter& inserter,
                const ParentFileIndex* parent, DiskLayoutMetadata* layout, BackupMetrics& metrics,
                std::int64_t& done_count, std::uint64_t& done_bytes, std::int64_t total_count,
                std::uint64_t total_bytes)
      : writer_(writer),
        store_(store),
        inserter_(inserter),
        parent_(parent),
        layout_(layout),
        metrics_(metrics),
        done_count_(done_count),
        done_bytes_(done_bytes),
        total_count_(total_count),
        total_bytes_(total_bytes) {}

  // Images `partition` from `source` unless this run imaged its path already.
  Result<> Image(const disklayout::Partition& partition, ReaderAt& source, std::string volume_root,
                 bool is_ntfs) {
    const std::string key = partition.ImageKey();
    const std::string name = partitionProgressName(partition);
    // The path is marked before the image is written. A second call for the same path succeeds
    // without a report or a change to the counters.
    if (!imaged_.insert(key).second) return {};
    if (writer_.Stop.stop_requested() || !writer_.report(Report(kStepReading, name, done_bytes_))) {
      return Error(contextCancelled);
    }
    PartitionImageOptions options;
    options.Size = partition.Size;
    options.VolumeRoot = std::move(volume_root);
    options.IsNTFS = is_ntfs;
    options.Progress = [&](std::string_view step, std::uint64_t done) {
      // done counts from the start of this partition, so the bytes of the finished ones are added.
      // The cap keeps a larger value from running into the next partition's share: 100 finished,
      // size 50 and done 60 give 150.
      return writer_.report(Report(step, name, done_bytes_ + std::min(done, partition.Size)));
    };
    options.Counters = &metrics_;
    if (parent_ != nullptr) {
      auto it = parent_->find(key);
      // A parent row of another kind under the same path is not used, and options.Parent then
      // keeps its default.
      if (it != parent_->end() && it->second.VersionType == kVersionPartitionImage) {
        options.Parent = it->second;
      }
    }
    options.Stop = writer_.Stop;
    options.clock = writer_.clock;
    options.Volumes = &writer_.Platform.volumes();
    partitionReader bounded(&source, partition.Size);
    KV_ASSIGN_OR_RETURN(FileEntry row, writePartitionImage(store_, bounded, key, options));
    // The row goes in before the layout and the counters change, so a failed write or insert
    // leaves both as they were.
    KV_TRY(inserter_.Insert(row));
    setPartitionImagePath(layout_, partition, key);
    ++done_count_;
    done_bytes_ += partition.Size;
    return {};
  }

 private:
  BackupProgress Report(std::string_view step, const std::string& name,
                        std::uint64_t bytes_done) const {
    return {.Phase = kPhaseBackingUp,
            .Step = std::string(step),
            .Current = name,
            .Done = done_count_,
            .Total = total_count_,
            .BytesDone = bytes_done,
            .BytesTotal = total_bytes_};
  }

  const Writer& writer_;
  const objectstore::Store& store_;
  FileInserter& inserter_;
  const ParentFileIndex* parent_;
  DiskLayoutMetadata* layout_;
  BackupMetrics& metrics_;
  // References to the caller's counters, so its values are current after each image and also on an
  // early return.
  std::int64_t& done_count_;
  std::uint64_t& done_bytes_;
  const std::int64_t total_count_;
  const std::uint64_t total_bytes_;
  std::set<std::string> imaged_;
};

Error NotVolume(const std::string& root) {
  return Error(ErrTargetNotVolume, std::string(ErrTargetNotVolume.text) + ": " + root);
}

}  // namespace

// With no callback set the run goes on; a callback that returns false before an image starts makes
// Image return contextCancelled.
bool Writer::report(const BackupProgress& progress) const {
  return Progress ? Progress(progress) : true;
}

Result<> Writer::backupBlockTargets(const objectstore::Store& store, FileInserter& inserter,
                                    const std::vector<MappedSource>& sources,
                                    const std::vector<std::string>& source_roots,
                                    const std::string& system_root, const ParentFileIndex* parent,
                                    DiskLayoutMetadata* layout, BackupMetrics& metrics,
                                    std::int64_t& done_count, std::uint64_t& done_bytes,
                                    std::int64_t total_count, std::uint64_t total_bytes) const {
  platform::DeviceIo& io = Platform.devices();
  auto disks = disklayout::Enumerate({io, Platform.volume_info()});
  if (!disks) return disks.error().Wrap("enumerate disks");

  // Volume name to the shadow copy's device path; a later source of the same
  // volume replaces an earlier one.
  std::map<std::string, std::string> read_roots;
  for (const MappedSource& source : sources) {
    const std::string volume = sourceVolumeName(source.LogicalRoot);
    if (volume.empty()) return NotVolume(source.LogicalRoot);
    std::string device = source.ReadRoot;
    while (device.ends_with('\\')) device.pop_back();
    // Stored without trailing backslashes for opening as a device; Image gets the path with one
    // added back.
    read_roots[volume] = std::move(device);
  }

  TargetImaging imaging(*this, store, inserter, parent, layout, metrics, done_count, done_bytes,
                        total_count, total_bytes);
  for (const std::string& root : source_roots) {
    const std::string volume = sourceVolumeName(root);
    if (volume.empty()) return NotVolume(root);
    auto partition = disklayout::PartitionByDriveLetter(*disks, volume);
    if (!partition) return Error("volume " + volume + " partition not found");
    auto it = read_roots.find(volume);
    // A missing shadow copy is an error; the live volume is not read in its place.
    if (it == read_roots.end()) return Error("VSS snapshot missing for " + volume);
    const std::string& device = it->second;
    auto reader =
        disklayout::OpenVolumeDevice(device, static_cast<std::int64_t>(partition->Size), io);
    if (!reader) {
      return reader.error().Wrap("open VSS volume " + volume + " (" + device + ")");
    }
    ModelReaderAt source(**reader);
    // The result is held until the reader is closed, so an imaging error does not skip Close.
    auto imaged = imaging.Image(*partition, source, device + "\\",
                                EqualFoldAscii(partition->Filesystem, "NTFS"));
    (void)(*reader)->Close();
    KV_TRY(imaged);
  }

  KV_ASSIGN_OR_RETURN(auto others, unletteredBackupTargets(*disks, source_roots, system_root,
                                                           IncludeNonWindows, io));
  for (const disklayout::Partition& partition : others) {
    KV_ASSIGN_OR_RETURN(auto reader,
                        disklayout::OpenPartition(partition.DiskNumber, partition, io));
    ModelReaderAt source(*reader);
    // These partitions have no shadow copy path to pass on, so the volume root is empty and the
    // NTFS flag is off.
    auto imaged = imaging.Image(partition, source, "", false);
    (void)reader->Close();
    KV_TRY(imaged);
  }
  return {};
}

}  // namespace kv::repository
