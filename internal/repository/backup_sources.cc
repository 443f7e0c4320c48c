/*
 * Carries out one backup run: opens the repository, takes the backup lease, counts the partitions
 * to image, gathers machine facts into the manifest, images the partitions into a new generation,
 * and seals the manifest. The public method times the run, hands the metrics to a callback and
 * decides whether the manifest goes back to the caller. Catalog, manifest and completion marker
 * are written in that order, as each vouches for what came before. Trouble with the host name,
 * disk layout or parent generation does not stop a run.
 */
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/base/scope_exit.h"
#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/bitlocker/bitlocker.h"
#include "internal/disklayout/disklayout.h"
#include "internal/base/beneath.h"
#include "internal/repository/catalog_integrity.h"
#include "internal/repository/backup_targets.h"
#include "internal/repository/boot_style.h"
#include "internal/repository/cancel.h"
#include "internal/repository/catalog_inserter.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/generation.h"
#include "internal/repository/generation_listing.h"
#include "internal/repository/hostname_file.h"
#include "internal/repository/init.h"
#include "internal/repository/lease.h"
#include "internal/repository/new_file.h"
#include "internal/repository/parent_index.h"
#include "internal/repository/sealed_metadata.h"
#include "internal/repository/tree.h"
#include "internal/repository/writer.h"
#include "internal/winpath/shadow.h"

namespace kv::repository {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr char kCountedMessage[] = "バックアップ対象を確認しました";
constexpr char kPreparingMessage[] = "バックアップを準備しています";
// This and the next text are prefixes; the message of the underlying error is appended.
constexpr char kDiskLayoutWarning[] = "ディスク構成を記録できませんでした: ";
constexpr char kParentWarning[] = "親世代を参照できないため全ブロックを再読取します: ";

std::chrono::nanoseconds Since(SteadyClock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start);
}

// The checks of a run's arguments after the repository is open; cleans the roots
// of `sources` in place.
Result<std::string> CheckArguments(const Writer& writer, std::vector<MappedSource>& sources,
                                   std::string_view backup_kind) {
  if (writer.ObjectKey.size() != 32 || writer.MetadataKey.size() != 32) {
    return std::unexpected(Error(ErrKeysRequired));
  }
  // An empty kind counts as a base backup, and the result is what goes into the manifest.
  std::string kind = backup_kind.empty() ? std::string(kBackupKindBase) : std::string(backup_kind);
  if (kind != kBackupKindBase && kind != kBackupKindIncremental) {
    return std::unexpected(Error(ErrInvalidBackupKind));
  }
  if (writer.MachineID.empty()) return std::unexpected(Error(ErrMachineIDRequired));
  // The ID becomes a directory name under the repository root, so it has to be a single path
  // component.
  if (!isMachineIDComponent(writer.MachineID)) return std::unexpected(Error(ErrInvalidMachineID));
  if (sources.empty()) return std::unexpected(Error(ErrSourceRequired));
  for (MappedSource& source : sources) {
    if (TrimSpace(source.LogicalRoot).empty()) {
      return std::unexpected(Error(ErrLogicalRootRequired));
    }
    KV_TRY(ValidateVolumeRoot(source.LogicalRoot));
    if (TrimSpace(source.ReadRoot).empty()) {
      return std::unexpected(Error("VSS read root is required for " + source.LogicalRoot));
    }
    // Cleaned only after validation, and in the caller's own vector. If a later source fails its
    // check, the earlier ones stay changed.
    source.LogicalRoot = cleanVolumePath(source.LogicalRoot);
    source.ReadRoot = winpath::KeepVSSRoot(source.ReadRoot);
  }
  return kind;
}

// The body of BackupSources from Init to the report after the commit. The
// manifest is filled as the run goes; `catalog_reached` tells the caller that the
// run got to the catalog step, from which a failure returns what was gathered.
// The lease, the catalog and its inserter are released before it returns.
Result<> Run(const Writer& writer, std::vector<MappedSource>& sources, std::string_view backup_kind,
             const std::string& parent_generation_id, BackupMetrics& metrics, Manifest& manifest,
             bool& catalog_reached) {
  Clock& clock = writer.clock ? *writer.clock : SystemClock();
  RandomSource& random = writer.random ? *writer.random : SecureRandom();
  const hostenv::CaptureSources default_host;
  const hostenv::CaptureSources& host = writer.Host ? *writer.Host : default_host;
  // The defaults are locals of this function because the references beside them may point at them
  // until it returns. The local lookup is skipped when the writer brings its own sources.
  const SystemRootSources default_roots =
      writer.SystemRoots ? SystemRootSources{} : LocalSystemRootSources();
  const SystemRootSources& system_roots = writer.SystemRoots ? *writer.SystemRoots : default_roots;
  platform::Com& com = writer.Com ? *writer.Com : platform::LocalCom();
  platform::DeviceIo& io = writer.Platform.devices();
  const disklayout::Sources disk_sources{io, writer.Platform.volume_info()};

  KV_TRY(Init(writer.Root, kWriteModeAppendOnly, clock, random));
  // Taken before the arguments are checked and held until this function returns, so the catalog,
  // manifest and marker are written under it.
  KV_ASSIGN_OR_RETURN(Lease lease, AcquireBackupLease(writer.Root));

  KV_ASSIGN_OR_RETURN(std::string kind, CheckArguments(writer, sources, backup_kind));
  std::vector<std::string> roots;
  roots.reserve(sources.size());
  for (const MappedSource& source : sources) roots.push_back(source.LogicalRoot);
  const std::string system_root = disasterRecoverySystemRoot(roots, system_roots);

  const auto counting_start = SteadyClock::now();
  KV_ASSIGN_OR_RETURN(
      BackupTargetCount count,
      countBlockBackupTargets(roots, system_root, writer.IncludeNonWindows, writer.Platform));
  metrics.Counting += Since(counting_start);

  // A requested stop is tested first, so no report goes out through here after it. A false answer
  // from the report counts the same as a stop.
  const auto proceed = [&writer](const BackupProgress& progress) {
    return !writer.Stop.stop_requested() && writer.report(progress);
  };
  // Both reports come before the generation directory is made, so a run cancelled here leaves none
  // behind.
  if (!proceed({kPhaseCounting, "", kCountedMessage, 0, count.Count, 0, count.Bytes}) ||
      !proceed(
          {kPhaseBackingUp, kStepPreparing, kPreparingMessage, 0, count.Count, 0, count.Bytes})) {
    return std::unexpected(Error(contextCancelled));
  }

  KV_ASSIGN_OR_RETURN(std::string generation_id, NewGenerationID(clock.Now(), random));
  const std::string generation_dir = GenerationDir(writer.Root, writer.MachineID, generation_id);
  // Nothing below the root is followed when it is a link, so that a planted link
  // cannot steer what this run writes.
  KV_TRY(MakeDirsBeneath(writer.Root,
                         std::string(kMachinesDir) + "/" + writer.MachineID + "/" +
                             std::string(kGenerationsDir) + "/" + generation_id,
                         0700));

  const std::string host_name = physicalHostName(host.host);
  if (!host_name.empty()) (void)writeHostnameFile(writer.Root, writer.MachineID, host_name);

  manifest.GenerationID = generation_id;
  manifest.MachineID = writer.MachineID;
  manifest.MachineName = host_name;
  manifest.CreatedAt = clock.Now();
  manifest.BackupKind = kind;
  manifest.ParentGenerationID = parent_generation_id;
  manifest.Warnings.clear();
  manifest.SourceRoots = roots;

  if (!system_root.empty()) {
    DisasterRecoveryMetadata block;
    block.SystemRoot = system_root;
    block.Layout = kLayoutExactGPT;
    // When the disks or the system partition cannot be found, the block still goes into the
    // manifest, with TargetDisk at its default.
    if (auto disks = disklayout::Enumerate(disk_sources)) {
      if (auto partition = systemPartitionOnSourceDisks(roots, system_root, *disks, io)) {
        block.TargetDisk = partition->DiskNumber;
      }
    }
    manifest.DisasterRecovery = std::move(block);
  }

  // InspectMounts never fails: volumes it cannot read are left out.
  if (auto volumes = bitlocker::InspectMounts(roots, com)) {
    manifest.EncryptionVolumes = std::move(*volumes);
  }
  for (std::string& warning : bitlocker::BackupWarnings(manifest.EncryptionVolumes)) {
    manifest.Warnings.push_back(std::move(warning));
  }

  manifest.SourceEnvironment = hostenv::Capture(host);

  // Unlike the lookup above, a failure here is recorded as a warning. Imaging then gets a null
  // layout, with no place to record image paths.
  if (auto disks = disklayout::Enumerate(disk_sources); !disks) {
    manifest.Warnings.push_back(kDiskLayoutWarning + disks.error().message());
  } else {
    manifest.DiskLayout = disksToLayoutMetadata(*disks);
  }

  if (manifest.DisasterRecovery && manifest.DiskLayout) {
    applyMBRBootStyle(*manifest.DisasterRecovery, *manifest.DiskLayout, manifest.SourceEnvironment,
                      manifest.Warnings, io);
  }

  std::optional<ParentFileIndex> parent;
  // A parent that does not load leaves parent unset: imaging gets a null index and the run goes on
  // with a warning.
  if (auto loaded = loadParentFileIndex(writer.Root, writer.MachineID, parent_generation_id,
                                        writer.ObjectKey.view(), writer.MetadataKey.view());
      !loaded) {
    manifest.Warnings.push_back(kParentWarning + loaded.error().message());
  } else {
    parent = std::move(*loaded);
  }

  // From here on a failure still gives the caller the manifest gathered so far, warnings included.
  catalog_reached = true;
  const std::string catalog_path = CatalogPath(generation_dir);
  KV_ASSIGN_OR_RETURN(sqlitecrypto::Database db,
                      CreateCatalog(catalog_path, writer.MetadataKey.view()));
  KV_ASSIGN_OR_RETURN(FileInserter inserter, NewFileInserter(db.get()));

  std::int64_t done_count = 0;
  std::uint64_t done_bytes = 0;
  objectstore::Store store = writer.objectStore();
  // The store holds its own copy of the object key, which is wiped on every return below,
  // including a catalog or sync error.
  const ScopeExit wipe_store_key{[&] { Wipe(store.Key); }};
  // The result is kept instead of returned at once, so that the rollback and the close below run
  // on failure too. Imaging also writes image paths into manifest.DiskLayout, one reason the
  // manifest is encoded only later.
  Result<> imaged = writer.backupBlockTargets(
      store, inserter, sources, roots, system_root, parent ? &*parent : nullptr,
      manifest.DiskLayout ? &*manifest.DiskLayout : nullptr, metrics, done_count, done_bytes,
      count.Count, count.Bytes);
  Result<> committed;
  if (imaged) {
    const auto commit_start = SteadyClock::now();
    committed = inserter.Commit();
    metrics.Metadata += Since(commit_start);
  }
  inserter.Rollback();
  db.Close();
  KV_TRY(imaged);
  KV_TRY(committed);
  // The file is synced and hashed only after the database is closed, so the hash covers its final
  // bytes; a later write to the catalog would make the two differ.
  KV_TRY(syncFile(catalog_path));
  // Readers and verification check the catalog against this before they use it.
  KV_ASSIGN_OR_RETURN(manifest.CatalogSHA256, catalogSHA256(catalog_path));

  const std::string plaintext = EncodeManifest(manifest);
  KV_ASSIGN_OR_RETURN(Bytes sealed,
                      sealMetadata(writer.MetadataKey.view(), AsBytes(plaintext), random));
  KV_TRY(writeNewFile(ManifestPath(generation_dir), sealed, 0600));
  // Comes last, so a generation gets the marker only once its catalog and manifest are written.
  KV_TRY(writeCompleteMarker(generation_dir, manifest, clock, system_roots));

  (void)writer.report({kPhaseIdle, "", "", count.Count, count.Count, count.Bytes, count.Bytes});
  return {};
}

}  // namespace

// Copies the key into the returned store, so whoever asks for a store has to wipe store.Key when
// done. clock and random are passed on as they are, even when null.
objectstore::Store Writer::objectStore() const {
  objectstore::Store store;
  store.Root = Root;
  store.Key = Bytes(ObjectKey.view().begin(), ObjectKey.view().end());
  store.clock = clock;
  store.random = random;
  return store;
}

BackupResult Writer::BackupSources(std::vector<MappedSource>& sources, std::string_view backup_kind,
                                   const std::string& parent_generation_id) const {
  const auto start = SteadyClock::now();
  BackupMetrics metrics;
  Manifest manifest;
  bool catalog_reached = false;
  Result<> status =
      Run(*this, sources, backup_kind, parent_generation_id, metrics, manifest, catalog_reached);
  // Set before the callback, which is called for failed runs as well and sees the whole time.
  metrics.Elapsed = Since(start);
  if (Performance) Performance(metrics);
  BackupResult result;
  // A run that fails before the catalog step returns an empty manifest with its error; from that
  // step on the partial one goes along.
  if (status || catalog_reached) result.Manifest = std::move(manifest);
  result.Status = std::move(status);
  return result;
}

}  // namespace kv::repository
