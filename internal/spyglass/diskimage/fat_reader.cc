/*
 * Reads files and folders out of a FAT volume. Open turns the boot sector into the offsets and
 * counts that the other methods rely on. A path goes through Stat, which loads one folder per
 * component with ReadFolder; on a cache miss that gathers the folder's clusters and indexes the
 * decoded entries by name. OpenFile walks a file's chain once, up front, and hands the result to a
 * stream that reads the volume without the FAT. Next and ReadFolder change their caches without a
 * lock, so concurrent calls on one file system need outside locking.
 */
#include "internal/spyglass/diskimage/fat_reader.h"

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "internal/base/eof.h"
#include "internal/base/unicode.h"
#include "internal/spyglass/diskimage/path_names.h"

namespace kv::spyglass::diskimage {
namespace {

Error Corrupt(const std::string& what) { return Error(ErrCorrupt, "corrupt FAT " + what); }

// Subtracting 1 flips the lowest set bit and those below it, so only a single-bit value ands to 0:
// 8 & 7 is 0, but 12 & 11 is 8.
bool PowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

Result<std::shared_ptr<FatFileSystem>> FatFileSystem::Open(readerBackend backend,
                                                           std::shared_ptr<const void> owner) {
  // A shared_ptr must own the object from the start because OpenFile calls shared_from_this;
  // make_shared could not reach the private constructor.
  std::shared_ptr<FatFileSystem> fs(new FatFileSystem(std::move(backend)));
  fs->owner_ = std::move(owner);
  std::uint8_t b[512];
  KV_TRY(fs->ReadExact(b, 0));
  const std::uint32_t bps = GetLE16(b + 11);
  const std::uint32_t spc = b[13];
  const std::uint32_t reserved = GetLE16(b + 14);
  const std::uint32_t nfats = b[16];
  const std::uint32_t root_entries = GetLE16(b + 17);
  const std::uint32_t total16 = GetLE16(b + 19);
  const std::uint32_t fat16 = GetLE16(b + 22);
  const std::uint32_t total32 = GetLE32(b + 32);
  const std::uint32_t fat32 = GetLE32(b + 36);
  if (bps < 512 || bps > 4096 || !PowerOfTwo(bps)) return Corrupt("boot sector: bad sector size");
  if (spc == 0 || !PowerOfTwo(spc)) return Corrupt("boot sector: bad cluster size");
  if (reserved == 0 || nfats == 0) return Corrupt("boot sector: bad reserved sectors or FAT count");
  // The 16-bit fields win when set; zero there means the 32-bit field holds the value.
  const std::uint64_t total = total16 != 0 ? total16 : total32;
  const std::uint64_t fat_sectors = fat16 != 0 ? fat16 : fat32;
  if (total == 0 || fat_sectors == 0) return Corrupt("boot sector: empty volume or FAT");
  fs->bytes_per_sector_ = bps;
  fs->cluster_bytes_ = static_cast<std::uint64_t>(bps) * spc;
  // Rounds the 32-byte root entries up to whole sectors: 512 entries in 512-byte sectors take 32.
  // A count of 0 gives 0.
  const std::uint64_t root_sectors =
      (static_cast<std::uint64_t>(root_entries) * 32 + bps - 1) / bps;
  const std::uint64_t data_sector = reserved + nfats * fat_sectors + root_sectors;
  // Must precede the unsigned subtraction below, which would otherwise wrap to a huge cluster
  // count.
  if (data_sector >= total) return Corrupt("boot sector: no data area");
  std::uint64_t clusters = (total - data_sector) / spc;
  // A zero 16-bit FAT size alone selects FAT32. Otherwise the cluster count decides, taken before
  // the caps below: 4084 is FAT12 and 4085 is FAT16.
  fs->type_ = fat16 == 0 ? FatType::kFat32 : clusters < 4085 ? FatType::kFat12 : FatType::kFat16;
  // Mirroring off (bit 7 of the FAT32 flags): the active FAT is the one numbered in bits 0-3.
  std::uint32_t active = 0;
  if (fs->type_ == FatType::kFat32 && (GetLE16(b + 40) & 0x80) != 0)
    active = GetLE16(b + 40) & 0x0F;
  if (active >= nfats) return Corrupt("boot sector: bad active FAT");
  fs->fat_offset_ = (reserved + active * fat_sectors) * bps;
  fs->fat_bytes_ = fat_sectors * bps;
  const std::uint64_t bits = fs->type_ == FatType::kFat12   ? 12
                             : fs->type_ == FatType::kFat16 ? 16
                                                            : 32;
  // The FAT must have an entry for each cluster, and its first two entries describe none. A FAT12
  // table of 9 sectors of 512 bytes holds 4608 * 8 / 12 = 3072 entries, hence at most 3070
  // clusters.
  clusters = std::min<std::uint64_t>(clusters, fs->fat_bytes_ * 8 / bits - 2);
  // Numbers start at 2, so this makes 0x0FFFFFF6 the highest valid one, just below the FAT32
  // bad-cluster mark.
  clusters = std::min<std::uint64_t>(clusters, 0x0FFFFFF5);
  if (clusters == 0) return Corrupt("boot sector: no clusters");
  fs->cluster_count_ = static_cast<std::uint32_t>(clusters);
  fs->data_offset_ = data_sector * bps;
  if (fs->type_ == FatType::kFat32) {
    fs->root_cluster_ = GetLE32(b + 44);
    if (!fs->ValidCluster(fs->root_cluster_)) return Corrupt("boot sector: bad root cluster");
  } else {
    if (root_entries == 0) return Corrupt("boot sector: no root folder");
    // The fixed root lies between the last FAT and the data area, so no cluster number reaches it.
    fs->root_offset_ = (reserved + nfats * fat_sectors) * bps;
    fs->root_bytes_ = static_cast<std::uint64_t>(root_entries) * 32;
  }
  return fs;
}

Result<> FatFileSystem::ReadExact(std::span<std::uint8_t> out, std::uint64_t offset) const {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return Corrupt("offset outside the volume");
  ReadAtResult r = backend_.ReadAt(out, static_cast<std::int64_t>(offset));
  // A full count is success even if the source reports end of file with it. A short read passes on
  // a real error and turns a plain end of file into ErrUnexpectedEOF.
  if (r.count == out.size()) return {};
  if (r.error && !r.eof()) return *r.error;
  return Error(ErrUnexpectedEOF,
               "read FAT volume at " + std::to_string(offset) + ": unexpected EOF");
}

bool FatFileSystem::EndOfChain(std::uint32_t v) const {
  switch (type_) {
    case FatType::kFat12:
      // The FAT12 bad-cluster mark 0xFF7 is not an end; callers that go on with it fail at
      // ValidCluster.
      return v >= 0xFF8;
    case FatType::kFat16:
      return v >= 0xFFF8;
    case FatType::kFat32:
      return v >= 0x0FFFFFF8;
  }
  return true;
}

Result<std::uint32_t> FatFileSystem::Next(std::uint32_t cluster) {
  if (!ValidCluster(cluster)) return Corrupt("chain: cluster out of range");
  std::uint64_t at = 0;
  switch (type_) {
    case FatType::kFat12:
      // FAT12 entries take one and a half bytes: cluster 4 starts at byte 6, and cluster 5 at byte
      // 7, halfway through its entry's shared byte.
      at = cluster + cluster / 2;
      break;
    case FatType::kFat16:
      at = static_cast<std::uint64_t>(cluster) * 2;
      break;
    case FatType::kFat32:
      at = static_cast<std::uint64_t>(cluster) * 4;
      break;
  }
  const std::size_t width = type_ == FatType::kFat32 ? 4 : 2;
  if (at + width > fat_bytes_) return Corrupt("chain: entry outside the FAT");
  std::uint8_t v[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < width; ++i) {
    const std::uint64_t pos = at + i;
    // For FAT16, cluster 40000 is at byte 80000, which is piece 1, offset 14464.
    const std::uint64_t piece = pos / kFatPiece;
    auto it = fat_cache_.find(piece);
    if (it == fat_cache_.end()) {
      if (fat_cache_.size() >= kFatCachePieces) {
        // Evicts the piece loaded longest ago, however recently it was used. If the read below
        // fails, the map and the order list still agree, one piece shorter.
        fat_cache_.erase(fat_order_.front());
        fat_order_.pop_front();
      }
      const std::uint64_t start = piece * kFatPiece;
      // The last piece is cut at the FAT's end so that the read does not run into what follows it.
      Bytes bytes(static_cast<std::size_t>(std::min<std::uint64_t>(kFatPiece, fat_bytes_ - start)));
      KV_TRY(ReadExact(bytes, fat_offset_ + start));
      it = fat_cache_.emplace(piece, std::move(bytes)).first;
      fat_order_.push_back(piece);
    }
    v[i] = it->second[static_cast<std::size_t>(pos % kFatPiece)];
  }
  switch (type_) {
    case FatType::kFat12: {
      const std::uint32_t w = GetLE16(v);
      // Two neighbours share the middle byte, so an odd cluster takes the upper 12 bits and an
      // even one the lower. From 0x1234, odd gives 0x123 and even gives 0x234.
      return (cluster & 1) ? w >> 4 : w & 0x0FFF;
    }
    case FatType::kFat16:
      return GetLE16(v);
    case FatType::kFat32:
      return GetLE32(v) & 0x0FFFFFFF;
  }
  return 0u;
}

Result<Bytes> FatFileSystem::ReadDirectory(std::uint32_t first_cluster) {
  // Zero stands for the root: one read of the fixed region on FAT12/16, an ordinary chain from
  // root_cluster_ on FAT32.
  if (first_cluster == 0) {
    if (type_ != FatType::kFat32) {
      Bytes root(static_cast<std::size_t>(root_bytes_));
      KV_TRY(ReadExact(root, root_offset_));
      return root;
    }
    first_cluster = root_cluster_;
  }
  Bytes out;
  std::unordered_set<std::uint32_t> seen;
  std::uint32_t c = first_cluster;
  while (true) {
    if (!ValidCluster(c)) return Corrupt("folder: cluster out of range");
    if (!seen.insert(c).second) return Corrupt("folder: cluster chain loops");
    // Cluster sizes are powers of two up to 512 KiB, so the buffer reaches the 2 MiB cap exactly
    // and never passes it.
    if (out.size() >= kFatMaxDirBytes) {
      return Corrupt("folder: too large");
    }
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(cluster_bytes_));
    KV_TRY(ReadExact(std::span(out).subspan(at), ClusterOffset(c)));
    // Stop at the end marker without following the rest of the chain.
    bool ended = false;
    for (std::size_t e = at; e < out.size(); e += 32) {
      if (out[e] == 0) {
        ended = true;
        break;
      }
    }
    if (ended) break;
    KV_ASSIGN_OR_RETURN(const std::uint32_t next, Next(c));
    // Tested before the next round's range check, which would reject an end marker as corrupt. A
    // link of 0 is no end marker and does fail there.
    if (EndOfChain(next)) break;
    c = next;
  }
  return out;
}

Result<const FatFileSystem::Folder*> FatFileSystem::ReadFolder(std::uint32_t first_cluster) {
  if (auto it = folders_.find(first_cluster); it != folders_.end()) return &it->second;
  KV_ASSIGN_OR_RETURN(const Bytes raw, ReadDirectory(first_cluster));
  Folder folder;
  folder.entries = fatDecodeDirectory(raw);
  for (std::size_t i = 0; i < folder.entries.size(); ++i) {
    const FatDirEntry& e = folder.entries[i];
    // Volume labels stay in entries but get no name key, so a path cannot resolve to one.
    if ((e.attributes & kFatAttrVolumeLabel) != 0 && !e.is_dir()) continue;
    folder.by_name.emplace(FoldCase(e.name), i);
    folder.by_name.emplace(FoldCase(e.short_name), i);
  }
  // Evicting only after the folder has been read leaves the cache untouched on failure. The
  // eviction is also what invalidates a pointer returned earlier.
  if (folder_order_.size() >= kFolderCache) {
    folders_.erase(folder_order_.front());
    folder_order_.pop_front();
  }
  folder_order_.push_back(first_cluster);
  return &folders_.emplace(first_cluster, std::move(folder)).first->second;
}

Result<FatDirEntry> FatFileSystem::Stat(const std::string& p) {
  if (closed_) return Error("FAT file system is closed");
  // The root has no entry of its own, so the walk starts from a made-up folder whose first cluster
  // is 0.
  FatDirEntry cur;
  cur.attributes = kFatAttrDirectory;
  cur.name = ".";
  std::string prefix;
  for (const std::string& part : splitPath(p)) {
    // Keeps the path walked so far for the error: if "b" is missing in "a/b/c", it names "a/b".
    prefix = prefix.empty() ? part : prefix + "/" + part;
    if (!cur.is_dir()) return Error(ErrNotDirectory);
    KV_ASSIGN_OR_RETURN(const Folder* folder, ReadFolder(cur.first_cluster));
    auto it = folder->by_name.find(FoldCase(part));
    if (it == folder->by_name.end()) return NotFoundError(prefix);
    // Copied, because the next ReadFolder may evict the folder that holds it.
    cur = folder->entries[it->second];
    // ReadFolder would take cluster 0 for the root and list the root's entries under this folder.
    if (cur.is_dir() && cur.first_cluster == 0) return Corrupt("folder: no first cluster");
  }
  return cur;
}

Result<std::vector<FatDirEntry>> FatFileSystem::ReadDir(const std::string& p) {
  KV_ASSIGN_OR_RETURN(const FatDirEntry dir, Stat(p));
  if (!dir.is_dir()) return Error(ErrNotDirectory);
  KV_ASSIGN_OR_RETURN(const Folder* folder, ReadFolder(dir.first_cluster));
  // Nothing is filtered here: hidden, system and volume-label entries are included.
  return folder->entries;
}

namespace {

// A file's content over its cluster chain, kept as runs of consecutive clusters.
class FatFileStream final : public FileStream {
 public:
  // Clusters 5, 6, 7, 20 become the runs {0, 5, 3} and {3, 20, 1}.
  struct Run {
    std::uint64_t first_index;  // index of the run's first cluster within the file
    std::uint32_t cluster;
    std::uint32_t length;
  };

  FatFileStream(std::shared_ptr<const FatFileSystem> fs, std::vector<Run> runs, std::uint64_t size)
      : fs_(std::move(fs)), runs_(std::move(runs)), size_(size) {}

  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    if (offset < 0)
      return {0, Error(std::make_error_code(std::errc::invalid_argument), "negative offset")};
    if (fs_ == nullptr) return {0, Error("read: file is closed")};
    const auto off = static_cast<std::uint64_t>(offset);
    // Also keeps an empty file, which has no runs, away from the search below.
    if (off >= size_) return {0, Error(ErrEOF)};
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - off));
    const std::uint64_t cb = fs_->cluster_bytes();
    std::size_t done = 0;
    while (done < want) {
      const std::uint64_t pos = off + done;
      const std::uint64_t index = pos / cb;
      // Finds the first run that starts after index; the one before it holds the cluster. With
      // runs starting at 0 and 3, index 2 finds the second and steps back to the first.
      auto it = std::upper_bound(runs_.begin(), runs_.end(), index,
                                 [](std::uint64_t i, const Run& r) { return i < r.first_index; });
      --it;  // runs_ starts at index 0 and covers the whole size
      const std::uint64_t run_end = (it->first_index + it->length) * cb;
      const std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(want - done, run_end - pos));
      const std::uint64_t at = fs_->ClusterOffset(it->cluster) + (pos - it->first_index * cb);
      // On failure the count covers only the pieces read in full before this one.
      if (auto r = fs_->ReadExact(out.subspan(done, n), at); !r) return {done, r.error()};
      done += n;
    }
    if (done < out.size()) return {done, Error(ErrEOF)};
    return {done, std::nullopt};
  }

  Result<> Close() override {
    // Drops this stream's hold on the file system; later reads report a closed file.
    fs_.reset();
    return {};
  }

 private:
  std::shared_ptr<const FatFileSystem> fs_;
  std::vector<Run> runs_;
  const std::uint64_t size_;
};

}  // namespace

Result<std::unique_ptr<FileStream>> FatFileSystem::OpenFile(const FatDirEntry& entry) {
  if (closed_) return Error("FAT file system is closed");
  std::vector<FatFileStream::Run> runs;
  // Rounds up, so 4097 bytes in 4096-byte clusters need 2, and an empty file needs none and its
  // first cluster is not checked.
  const std::uint64_t need = (entry.size + cluster_bytes_ - 1) / cluster_bytes_;
  // Bounds the walk below, and so the number of runs, before the chain is followed.
  if (need > cluster_count_) return Corrupt("file: larger than the volume");
  std::uint32_t c = entry.first_cluster;
  for (std::uint64_t i = 0; i < need; ++i) {
    if (!ValidCluster(c)) return Corrupt("file: cluster chain ends before the file's size");
    if (!runs.empty() && runs.back().cluster + runs.back().length == c &&
        runs.back().length < UINT32_MAX) {
      ++runs.back().length;
    } else {
      runs.push_back({i, c, 1});
    }
    // The last cluster's link is not read, so a chain longer than the size requires is accepted.
    if (i + 1 == need) break;
    KV_ASSIGN_OR_RETURN(c, Next(c));
  }
  return std::unique_ptr<FileStream>(
      new FatFileStream(shared_from_this(), std::move(runs), entry.size));
}

Result<> FatFileSystem::Close() {
  // Stops new lookups and opens. Streams already open go on reading, since ReadExact does not test
  // this flag and their runs need no cache.
  closed_ = true;
  fat_cache_.clear();
  fat_order_.clear();
  folders_.clear();
  folder_order_.clear();
  return backend_.Close();
}

}  // namespace kv::spyglass::diskimage
