#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/reader_at.h"
#include "internal/objectstore/store.h"
#include "internal/platform/disk/volume_io.h"
#include "internal/repository/backup_metrics.h"
#include "internal/repository/catalog_rows.h"

namespace kv::repository {

// The block size of partition images: 4 MiB. Every chunk of an image is at most
// this long; only a block cut by the end of the partition is shorter.
inline constexpr std::uint64_t kPartitionBlockSize = 4194304;

// Progress of one partition image: the stage ("reading", "scanning", "hashing",
// "compressing", "writing") and the bytes of the partition done so far, scaled to
// 0..Size. Returning false cancels the image.
using PartitionProgress = std::function<bool(std::string_view step, std::uint64_t done)>;

// How writePartitionImage reads one partition.
struct PartitionImageOptions {
  // Length of the partition in bytes; nothing at or beyond it is read.
  std::uint64_t Size = 0;
  // Root of the volume whose cluster bitmap describes the partition (a
  // shadow-copy device root ending in "\"); empty when there is none.
  std::string VolumeRoot;
  // The partition holds NTFS: with a VolumeRoot, only the blocks that touch used
  // clusters are read, and free clusters read as zero.
  bool IsNTFS = false;
  // Progress reports; absent: always continue.
  PartitionProgress Progress;
  // Where stage times and counts are added; null: a private record whose figures
  // are lost.
  BackupMetrics* Counters = nullptr;
  // The same partition's row in the parent generation, or an empty row.
  FileEntry Parent;
  // A requested stop cancels the image at its next report, as a false answer does.
  std::stop_token Stop;
  // Time of the returned row; null: the system clock.
  Clock* clock = nullptr;
  // The volume calls that read the cluster bitmap; null: the process-wide ones.
  platform::VolumeIo* Volumes = nullptr;
  // Threads for the per-block work: 0 is one per core of the machine but the one
  // left to the caller and the publishers; 1 does all of it on the caller's thread, block
  // after block.
  std::size_t Workers = 0;
};

// Turns one partition, read from `source`, into a partition image in `store`:
// the partition is read in blocks of kPartitionBlockSize with positioned reads
// into one buffer; every block that is not all zero becomes one object (found by
// its keyed ID and written only when it does not exist yet), and all-zero blocks
// are holes without a chunk. On an NTFS partition with a VolumeRoot only the
// blocks that touch used clusters are read and free clusters are zeroed first;
// when the used ranges cannot be read or do not fit, the partition is read whole.
//
// Returns the catalog row: Path = `image_path`, Size, Mode 0, ModifiedAt now (UTC),
// Attributes 0, VersionType "partition_image", no ObjectID, and one chunk per
// stored block in block order (Ordinal = the block's position in the block list,
// so holes leave gaps; Offset = the block's start). When the Parent is a
// partition image with an equal chunk list, the parent's row comes back instead
// with the new Size and ModifiedAt, and FilesUnchanged grows by 1.
//
// Errors: contextCancelled ("backup cancelled") when a report is answered false
// or Stop is requested; a read error other than the end of the input, unchanged;
// a short read as "partition read at offset %d: got %d of %d bytes: unexpected EOF"
// with ErrUnexpectedEOF as the cause; the store's errors, unchanged. Objects
// published before a failure stay; they are whole objects.
//
// With more than one worker the blocks are claimed in order by a pool of threads,
// each of which reads its block and does the per-block work (zeroing, zero test,
// object ID, existence check, compression, sealing) and the publication (write and
// flush) on threads of its own, a bounded number of blocks ahead of the caller;
// the blocks in flight hold buffers from one pool of fixed size, so memory does
// not grow with the number of cores (an object waiting for its flush no longer
// holds one). A block is taken back only once its object
// is durable, and an object is published only when every block before it was
// read. The caller's thread takes the results back in
// block order and makes every report, counts and decides the row there, so the
// reports, chunks, counters and errors are the ones the one-thread writer gives;
// only objects of blocks after a failure or cancellation may have been published
// as well (whole objects, like every other). A stop or failure ends the pool
// within about one block's work; no thread outlives the call. Counters are written
// on the caller's thread only, without synchronization.
Result<FileEntry> writePartitionImage(const objectstore::Store& store, ReaderAt& source,
                                      const std::string& image_path,
                                      const PartitionImageOptions& options);

// True when every byte is 0 (also for no bytes).
bool isAllZero(std::span<const std::uint8_t> bytes);

// True when both lists have the same length and the chunks at each position have
// equal Ordinal, ObjectID, LogicalSize and Offset.
bool partitionChunksEqual(const std::vector<ChunkRef>& a, const std::vector<ChunkRef>& b);

// `t` of `sum` mapped onto `size`: size when sum is 0 or t is not below sum,
// otherwise t * size / sum rounded down, computed exactly.
std::uint64_t scaleUint64(std::uint64_t t, std::uint64_t size, std::uint64_t sum);

}  // namespace kv::repository
