// A walk through what the repository engine can do so far: a sample disk image is
// imaged in 4 MiB blocks and stored as encrypted, deduplicated objects in a new
// local repository, recorded in an encrypted catalog, listed, and verified block
// by block against the image.
//
// Usage: kv_demo WORK_FOLDER

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/native_file.h"
#include "internal/base/reader_at.h"
#include "internal/base/random.h"
#include "internal/base/time.h"
#include "internal/base/uuid.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/store.h"
#include "internal/repocrypto/keys.h"
#include "internal/repository/backup_metrics.h"
#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_rows.h"
#include "internal/repository/catalog_scan.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/image_path.h"
#include "internal/repository/init.h"
#include "internal/repository/lease.h"
#include "internal/repository/partition_image_writer.h"
#include "internal/repository/tree.h"

namespace kv {
namespace {

constexpr std::size_t kBlock = 4 * 1024 * 1024;
constexpr std::size_t kImageSize = 16 * kBlock;

// A 64 MiB image: random data, text, a repeated block and zeros, so that
// compression, deduplication and holes all show.
Result<Bytes> SampleImage() {
  Bytes image(kImageSize, 0);
  KV_TRY(SecureRandom().Fill(std::span(image).first(3 * kBlock)));
  const std::string line = "Kelvora sample volume: compressible text block.\n";
  for (std::size_t i = 3 * kBlock; i < 8 * kBlock; ++i) image[i] = line[i % line.size()];
  std::memcpy(image.data() + 8 * kBlock, image.data(), kBlock);  // same as block 0
  return image;
}

Result<> WriteSample(const std::string& path, ByteView image) {
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
  KV_TRY(WriteAll(fd.get(), image, path));
  return fd.Close();
}

Result<> Run(const std::string& work) {
  const std::string repo = work + "/repository";
  KV_ASSIGN_OR_RETURN(Bytes image, SampleImage());
  KV_ASSIGN_OR_RETURN(auto info, repository::Init(repo, ""), "open repository");
  std::printf("repository %s at %s\n", info.RepositoryID.c_str(), repo.c_str());
  KV_ASSIGN_OR_RETURN(auto lease, repository::AcquireBackupLease(repo));

  repocrypto::Keys keys;
  KV_TRY(SecureRandom().Fill(keys.Repository));
  KV_TRY(SecureRandom().Fill(keys.Machine));
  const repocrypto::Key32 object_key = repocrypto::ObjectKey(keys.Repository);
  const repocrypto::Key32 metadata_key = repocrypto::MetadataKey(keys.Machine);
  objectstore::Store store{repo, Bytes(object_key.begin(), object_key.end())};

  // Back up: the image file is read in 4 MiB blocks; each non-zero block becomes an
  // object (written once, found again by its keyed ID), zero blocks are holes.
  const std::string image_path = work + "/disk0.img";
  KV_TRY(WriteSample(image_path, image));
  KV_ASSIGN_OR_RETURN(auto source, NativeFileReaderAt::Open(image_path));
  repository::BackupMetrics metrics;
  repository::PartitionImageOptions options;
  options.Size = image.size();
  options.Counters = &metrics;
  KV_ASSIGN_OR_RETURN(repository::FileEntry entry,
                      repository::writePartitionImage(store, source, repository::ImagePath(0, 1),
                                                      options),
                      "back up " + image_path);
  std::printf("backed up %zu MiB: %lld objects written, %lld reused, %zu chunks, %zu holes\n",
              image.size() >> 20, static_cast<long long>(metrics.ObjectsNew),
              static_cast<long long>(metrics.ObjectsReused), entry.Chunks.size(),
              image.size() / kBlock - entry.Chunks.size());

  // Record the image in this generation's encrypted catalog.
  KV_ASSIGN_OR_RETURN(std::string machine_id, NewUuidString());
  KV_ASSIGN_OR_RETURN(std::string suffix, NewUuidString());
  const CivilTime t = entry.ModifiedAt.UTC();
  const std::string generation =
      fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:09}Z-{}", t.year, t.month, t.day, t.hour,
                  t.minute, t.second, t.nanosecond, suffix);
  const std::string gen_dir = repository::GenerationDir(repo, machine_id, generation);
  KV_TRY(MakeDirs(gen_dir, 0700));
  {
    KV_ASSIGN_OR_RETURN(auto db, repository::CreateCatalog(repository::CatalogPath(gen_dir), metadata_key));
    KV_ASSIGN_OR_RETURN(auto inserter, repository::NewFileInserter(db.get()));
    KV_TRY(inserter.Insert(entry));
    KV_TRY(inserter.Commit());
  }

  // List: read the catalog back.
  KV_ASSIGN_OR_RETURN(auto db, repository::OpenCatalog(repository::CatalogPath(gen_dir), metadata_key));
  KV_ASSIGN_OR_RETURN(auto row, repository::LoadFileEntry(db.get(), entry.Path));
  std::printf("machine %s generation %s\n  %s  %lld bytes  %zu chunks\n", machine_id.c_str(),
              generation.c_str(), row.Path.c_str(), static_cast<long long>(row.Size),
              row.Chunks.size());

  // Verify: every chunk decrypts, matches its keyed ID and equals the image.
  std::size_t verified = 0;
  for (const auto& chunk : row.Chunks) {
    KV_ASSIGN_OR_RETURN(auto id, objectstore::ParseID(chunk.ObjectID));
    KV_ASSIGN_OR_RETURN(Bytes content, store.Get(id, true), "verify " + chunk.ObjectID);
    if (content.size() != static_cast<std::size_t>(chunk.LogicalSize) ||
        std::memcmp(content.data(), image.data() + chunk.Offset, content.size()) != 0) {
      return Error("verify " + chunk.ObjectID + ": content differs from the image");
    }
    ++verified;
  }
  std::printf("verified %zu chunks: ok\n", verified);
  return {};
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kv_demo WORK_FOLDER\n");
    return 2;
  }
  auto r = kv::Run(argv[1]);
  if (!r) {
    std::fprintf(stderr, "kv_demo: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
