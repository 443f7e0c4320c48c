#pragma once

// A read-only FAT12/16/32 reader over a storage back end. Every structure is
// checked against the volume: cluster numbers, chain lengths and directory sizes
// are bounded, and a chain that loops ends with ErrCorrupt.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/spyglass/diskimage/fat_backend.h"
#include "internal/spyglass/diskimage/volume.h"

namespace kv::spyglass::diskimage {

inline constexpr std::uint8_t kFatAttrReadOnly = 0x01;
inline constexpr std::uint8_t kFatAttrHidden = 0x02;
inline constexpr std::uint8_t kFatAttrSystem = 0x04;
inline constexpr std::uint8_t kFatAttrVolumeLabel = 0x08;
inline constexpr std::uint8_t kFatAttrDirectory = 0x10;
inline constexpr std::uint8_t kFatAttrLongName = 0x0F;
// A folder holds at most 65,536 directory entries (2 MiB).
inline constexpr std::size_t kFatMaxDirBytes = 65536 * 32;

enum class FatType { kFat12, kFat16, kFat32 };

// One directory entry: the long name when a valid one precedes it (else the
// short name), its attributes, first cluster, size and modification time.
struct FatDirEntry {
  std::string name;
  std::string short_name;
  std::uint8_t attributes = 0;
  std::uint32_t first_cluster = 0;
  std::uint32_t size = 0;
  Time modified_at;

  bool is_dir() const { return (attributes & kFatAttrDirectory) != 0; }
};

// True when the entry has its hidden, system or volume-label attribute.
bool fatEntryHiddenOrSystem(const FatDirEntry& entry);

// The checksum of an 11-byte short name that its long-name entries carry.
std::uint8_t fatShortNameChecksum(const std::uint8_t* short_name);

// Decodes the 32-byte entries of one folder in order, with their long names;
// stops at the end marker. Deleted entries are left out.
std::vector<FatDirEntry> fatDecodeDirectory(ByteView raw);

class FatFileSystem : public std::enable_shared_from_this<FatFileSystem> {
 public:
  // Reads and checks the boot sector's parameters. `owner` keeps the back end's
  // source alive for as long as the file system or any of its files lives.
  static Result<std::shared_ptr<FatFileSystem>> Open(readerBackend backend,
                                                     std::shared_ptr<const void> owner = nullptr);

  FatType type() const { return type_; }

  // The entries of the folder at normalised path `p` ("." is the root).
  Result<std::vector<FatDirEntry>> ReadDir(const std::string& p);
  // The entry at normalised path `p`; the root has the folder attribute.
  Result<FatDirEntry> Stat(const std::string& p);
  // A stream over the content of the file `entry`; it keeps the file system alive.
  Result<std::unique_ptr<FileStream>> OpenFile(const FatDirEntry& entry);
  Result<> Close();

  std::uint64_t cluster_bytes() const { return cluster_bytes_; }
  std::uint32_t cluster_count() const { return cluster_count_; }

  // The FAT entry of `cluster` (masked to the FAT's width).
  Result<std::uint32_t> Next(std::uint32_t cluster);
  // The byte offset of `cluster`'s data in the volume.
  std::uint64_t ClusterOffset(std::uint32_t cluster) const {
    return data_offset_ + static_cast<std::uint64_t>(cluster - 2) * cluster_bytes_;
  }
  // True for a cluster number that addresses the data area.
  bool ValidCluster(std::uint32_t c) const { return c >= 2 && c - 2 < cluster_count_; }
  // True for an end-of-chain marker.
  bool EndOfChain(std::uint32_t v) const;
  Result<> ReadExact(std::span<std::uint8_t> out, std::uint64_t offset) const;

 private:
  explicit FatFileSystem(readerBackend backend) : backend_(std::move(backend)) {}
  Result<Bytes> ReadDirectory(std::uint32_t first_cluster);

  // A decoded folder with its entries by folded long and short name (the first
  // entry wins), kept for the last few folders read.
  struct Folder {
    std::vector<FatDirEntry> entries;
    std::unordered_map<std::string, std::size_t> by_name;
  };
  // The folder whose first cluster is `first_cluster` (0: the root). The pointer
  // is valid until the next call.
  Result<const Folder*> ReadFolder(std::uint32_t first_cluster);

  readerBackend backend_;
  std::shared_ptr<const void> owner_;
  FatType type_ = FatType::kFat16;
  std::uint32_t bytes_per_sector_ = 512;
  std::uint64_t cluster_bytes_ = 0;
  std::uint64_t fat_offset_ = 0;
  std::uint64_t fat_bytes_ = 0;
  std::uint64_t root_offset_ = 0;  // FAT12/16: the fixed root region
  std::uint64_t root_bytes_ = 0;
  std::uint32_t root_cluster_ = 0;  // FAT32
  std::uint64_t data_offset_ = 0;
  std::uint32_t cluster_count_ = 0;
  bool closed_ = false;

  // FAT pieces read so far (64 KiB each), at most kFatCachePieces, oldest out first.
  static constexpr std::size_t kFatPiece = 65536;
  static constexpr std::size_t kFatCachePieces = 64;
  std::unordered_map<std::uint64_t, Bytes> fat_cache_;
  std::list<std::uint64_t> fat_order_;
  // Folders read lately (at most kFolderCache of them), oldest out first.
  static constexpr std::size_t kFolderCache = 8;
  std::unordered_map<std::uint32_t, Folder> folders_;
  std::list<std::uint32_t> folder_order_;
};

}  // namespace kv::spyglass::diskimage
