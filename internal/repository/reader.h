#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/objectstore/store.h"
#include "internal/repository/browse.h"
#include "internal/repository/catalog_rows.h"
#include "internal/repository/file_read.h"
#include "internal/repository/generation.h"
#include "internal/repository/manifest.h"
#include "internal/repository/restore_entry.h"

namespace kv::repository {

class PartitionReaderAt;  // partition_image_reader.h

// A manifest that opens but does not decode. The error's text carries a head
// part and the decoder's error after this text; the decoder's error stays the
// cause.
inline constexpr Sentinel ErrManifestUnparsable{"manifest.json を解析できません"};

// The way into one repository with one machine's keys. A plain value that holds
// no open file or database: every operation opens what it needs and closes it
// before it returns, so copies may be used by any number of threads at once.
// The metadata key opens the manifests and catalogs of its own machine only;
// given another machine's ID the generations are found but fail to open
// (ErrMetadataAuthentication). A machine ID is one path component: one that is
// empty, "." or "..", or holds "/", "\" or a NUL names no machine (no
// generations; lookups give the not-exist error).
struct Reader {
  // The repository root (native, joined with "/").
  std::string Root;
  // The repository's 32-byte object key; empty in a keyless reader.
  Bytes ObjectKey;
  // The 32-byte metadata key of the machine read; empty in a keyless reader.
  Bytes MetadataKey;

  // The machine IDs: the names of the folders directly under machines/, in
  // ascending byte order; files there are ignored. No machines folder gives an
  // empty list; another failure to read it is returned.
  Result<std::vector<std::string>> Machines() const;

  // The machine's committed, not deleted generations with their manifests,
  // newest first (later "created_at" first; equal times in no fixed order). The
  // first generation whose manifest cannot be read or opened fails the call with
  // that error unchanged; one that does not decode with "manifest.json
  // を解析できません head=\"....\": cause" (no " head=" part for a plaintext
  // shorter than 4 bytes).
  Result<std::vector<Generation>> Generations(const std::string& machine_id) const;

  // As Generations, but a generation that fails is left out and counted; the
  // second result is that count. Fails only when the generations folder cannot
  // be read.
  Result<std::pair<std::vector<Generation>, int>> ReadableGenerations(
      const std::string& machine_id) const;

  // One committed, not deleted generation. The ID is trimmed of white space; an
  // empty ID or one containing "..", "/" or "\" gives the not-exist error
  // (IsNotFound) without touching the disk, as do a missing marker, a tombstone
  // and a manifest whose "generation_id" is another (an empty one takes the ID).
  // Manifest read and open failures are returned unchanged, decoding failures as
  // in Generations.
  Result<Generation> FindGeneration(const std::string& machine_id,
                                    const std::string& generation_id) const;

  // The object store of the repository under the reader's object key.
  objectstore::Store ObjectStoreForVerification() const;

  // Catalog reads. Each looks the generation up with FindGeneration first (and
  // fails with its errors), opens the generation's catalog read-only (failing
  // with OpenCatalog's errors), runs its queries and closes the catalog before
  // it returns. SQL failures are returned unchanged.

  // Every files row in path order, without chunks.
  Result<std::vector<FileEntry>> ListFiles(const std::string& machine_id,
                                           const std::string& generation_id) const;
  // Every files row in path order, each with its chunks in ordinal order; chunk
  // rows whose path has no files row are dropped.
  Result<std::vector<FileEntry>> Files(const std::string& machine_id,
                                       const std::string& generation_id) const;
  // The row stored under `path` cleaned lexically ("." and "..", doubled
  // separators) with "/" separators, with its chunks. No such row gives the
  // not-exist error (IsNotFound).
  Result<FileEntry> File(const std::string& machine_id, const std::string& generation_id,
                         const std::string& path) const;
  // The "partition_image" rows in path order, without chunks.
  Result<std::vector<FileEntry>> PartitionImages(const std::string& machine_id,
                                                 const std::string& generation_id) const;
  // The children of `folder` ("", "/" and "\" name the top; "a", "/a/" and "a\"
  // are the same folder): from the browse table when the catalog has one, else
  // derived from the files rows (browseChildrenLegacy).
  Result<std::vector<BrowseEntry>> BrowseChildren(const std::string& machine_id,
                                                  const std::string& generation_id,
                                                  const std::string& folder) const;

  // Content reads and restores. Objects are read through the object store of
  // Root and ObjectKey: one object in memory at a time, in the entry's chunk
  // list order, joined back to back ("single_object" entries: the one object of
  // ObjectID). Chunk offsets are not consulted, so these serve file rows, not
  // partition images with holes. Object ID texts that do not parse fail with
  // objectstore::ErrInvalidID, object reads with the errors of Store::Get
  // (IsNotFound for a missing object), unchanged; a chunk whose object is not
  // LogicalSize bytes long fails with ErrChunkLogicalSizeMismatch.

  // The first `limit` bytes of the content of the row at `path` (found as File
  // finds it, with its errors); a limit of 0 or less means the entry's Size.
  // Objects past the limit are not read. Truncated is set exactly when the
  // limit is below Size or bytes of the objects read were left out; content
  // exactly as long as the limit is not truncated. A "metadata_only" row fails
  // with ErrCannotReadDirectory. `verify` turns on the keyed-ID check of each
  // object.
  Result<FileContent> ReadFile(bool verify, const std::string& machine_id,
                               const std::string& generation_id, const std::string& path,
                               std::int64_t limit) const;

  // Writes `request.Entry` to the new path `request.Target` (restoreEntry with
  // no folder set).
  Result<> RestoreEntry(const RestoreRequest& request) const;

  // The body of RestoreEntry. A stop of request.Context before the start, before
  // a chunk or before the flush gives contextCancelled.
  //   - "metadata_only": creates Target with its missing parents (permission
  //     bits 0777 of Mode), records it in `created` (may be null) and sets its
  //     Windows attributes; a failure of the attributes is ignored and the
  //     folder's time is left as it is.
  //   - otherwise: ensureDir(created, parent of Target, 0700), then creates
  //     Target exclusively (an existing path fails with the create error and is
  //     left untouched) with the permission bits 0777 of Mode, writes the content,
  //     flushes it when request.Sync is set and closes it. Any failure up to
  //     the successful close removes Target again. Then sets its access and
  //     modification times to ModifiedAt and its Windows attributes; a failure
  //     of either is returned and the complete file stays.
  // The length of the content is not compared with the entry's Size. `fs`
  // performs the file and attribute operations.
  Result<> restoreEntry(CreatedFolders* created, const RestoreRequest& request,
                        platform::FileSystem& fs = platform::LocalFileSystem()) const;

  // A random-access reader over the partition image stored under `image_path`
  // (cleaned, "\" read as "/") and that image's row. Catalogs with chunk offsets
  // give a lazy reader that keeps the catalog open until its Flush and loads chunk
  // rows as reads reach them; older catalogs (no chunks_path_offset index, or a
  // chunk after the first stored with offset 0) give a full reader. Never
  // recomputes keyed object IDs. No such row is the not-exist error; a row that is
  // not "partition_image" or has a negative size is ErrNotPartitionImage; a full
  // reader's validation errors (partition_image_reader.h) are returned.
  Result<std::pair<std::unique_ptr<PartitionReaderAt>, FileEntry>> OpenPartitionReaderAtBrowse(
      const std::string& machine_id, const std::string& generation_id,
      const std::string& image_path) const;

  // The generation lookup behind FindGeneration and every catalog read.
  Result<Generation> generation(const std::string& machine_id,
                                const std::string& generation_id) const;
  // The body of ListFiles (`with_chunks` false) and Files (true).
  Result<std::vector<FileEntry>> listFiles(bool with_chunks, const std::string& machine_id,
                                           const std::string& generation_id) const;
  // The body of File.
  Result<FileEntry> fileEntry(const std::string& machine_id, const std::string& generation_id,
                              const std::string& path) const;
  // The body of Generations (`strict`) and ReadableGenerations.
  Result<std::pair<std::vector<Generation>, int>> collectGenerations(const std::string& machine_id,
                                                                     bool strict) const;
};

// Decodes the plaintext of a manifest.json, failing with "manifest.json
// を解析できません head=\"....\": cause" (the first four bytes quoted; no head
// part for fewer than four bytes) with the decoder's error as the cause.
Result<Manifest> decodeManifestPlaintext(ByteView plaintext);

}  // namespace kv::repository
