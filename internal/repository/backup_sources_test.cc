/*
 * Runs Writer::BackupSources end to end against a small disk image in a temporary folder and
 * checks what it commits, reports and refuses. The fixture builds the image, takes a shadow copy
 * and wires a Writer to it; the tests call the writer and read the outcome back through Reader,
 * the listing functions and the folders on disk. The writer's callbacks append to vectors in the
 * fixture, which the tests inspect, and can cancel a run at a chosen phase and step. Order matters
 * in the setup, because the live boot sector may change only once the shadow copy exists. The
 * argument tests use a bare Writer instead and need no disk tools.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/hostenv/capture.h"
#include "internal/objectstore/id.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/testing/disk_image.h"
#include "internal/platform/disk/testing/ntfs_image.h"
#include "internal/platform/disk/volume_information.h"
#include "internal/platform/disk/volume_io.h"
#include "internal/platform/sys/host_info.h"
#include "internal/platform/sys/testing/fake_host_info.h"
#include "internal/platform/sys/testing/fake_registry.h"
#include "internal/platform/wmi/wmi.h"
#include "internal/repository/cancel.h"
#include "internal/repository/catalog_integrity.h"
#include "internal/repository/generation.h"
#include "internal/repository/generation_listing.h"
#include "internal/repository/image_writer_testing.h"
#include "internal/repository/info.h"
#include "internal/repository/lease.h"
#include "internal/repository/reader.h"
#include "internal/repository/tree.h"
#include "internal/repository/writer.h"
#include "internal/vss/vss.h"

namespace kv::repository {
namespace {

using platform::testing::FindTool;
using testing::MiB;
using testing::PatternBytes;

// These values have to agree with the table MakeGptImage writes, since the tests expect partition
// 1 to read back as the bytes placed at kEfiOffset. The partitions touch: 1 MiB + 1 MiB = 2 MiB,
// so EFI content longer than kEfiSize would run into C:.
constexpr std::uint64_t kEfiOffset = 1 * MiB;  // partition 1 of the GPT image
constexpr std::uint64_t kEfiSize = 1 * MiB;
constexpr std::uint64_t kDataOffset = 2 * MiB;  // partition 2, C:
constexpr std::uint64_t kDataSize = 3 * MiB;
constexpr char kMachine[] = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";

// Changes bytes in place; O_WRONLY alone neither creates nor truncates, so the rest of the image
// stays as it was. An ASSERT here returns from this helper only: the test is marked failed, but
// the caller carries on.
void WriteAt(const std::string& path, std::uint64_t offset, const Bytes& bytes) {
  auto fd = OpenFile(path, O_WRONLY);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  // A short write counts as a failure too, because the returned count must equal the full size.
  ASSERT_EQ(::pwrite(fd->get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
}

// A file that cannot be read gives empty bytes, so the problem shows up as a failed comparison in
// the test.
Bytes ReadFile(const std::string& path) {
  auto all = ReadWholeFile(path);
  return all ? *all : Bytes{};
}

std::string ReadText(const std::string& path) {
  Bytes b = ReadFile(path);
  return std::string(b.begin(), b.end());
}

// A PC with one GPT disk image, described by a machine file the test writes:
// partition 1 is the EFI system partition, partition 2 is C:, a small NTFS
// volume with a Windows folder. C: has a shadow copy made through the shadow-copy
// package while the disk is held open for writing (so the copy is a real copy);
// the live partition's boot sector is overwritten afterwards, so an image that
// still holds the NTFS boot sector was read through the shadow copy.
class BackupSourcesTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: partition table, partition contents, machine description, platform
  // objects, shadow copy, and the writer last, as it takes pointers to what came before.
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so a host without
    // these tools reports skipped tests, not failed ones.
    for (const char* tool : {"sfdisk", "mkntfs"}) {
      if (FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    const std::string gpt = dir_.Join("gpt.img");
    ASSERT_TRUE(platform::testing::MakeGptImage(gpt).has_value());
    // The first 512 KiB are pattern and resize fills the other 512 KiB with zeros. ImageBytes also
    // starts from zeros, so the tail compares equal whether or not the row lists chunks for it.
    efi_ = PatternBytes(0, kEfiSize / 2, 21);
    efi_.resize(kEfiSize);
    WriteAt(gpt, kEfiOffset, efi_);
    const std::string ntfs = dir_.Join("ntfs.img");
    ASSERT_TRUE(platform::testing::MakeNtfsImage(ntfs, kDataSize, 4096).has_value());
    const Bytes volume = ReadFile(ntfs);
    // Kept from the freshly formatted volume, because the copy on the live partition is
    // overwritten below.
    boot_sector_.assign(volume.begin(), volume.begin() + 512);
    WriteAt(gpt, kDataOffset, volume);
    ASSERT_TRUE(MakeDirs(dir_.Join("c/Windows"), 0700).has_value());

    // The computer name has spaces around it and a domain suffix, and the tests expect it to come
    // out as plain kelvora-pc. The paths are pasted into the JSON without escaping, so they must
    // not contain quotes or backslashes.
    const std::string description = R"({"computer_name": " kelvora-pc.example ",
        "drives": [{"path": ")" + gpt +
                                    R"(", "vendor": "Kelvora", "product": "Test GPT",
                    "serial": "GPT-0001", "bus": "sata"}],
        "letters": [{"letter": "C", "root": ")" +
                                    dir_.Join("c") +
                                    R"(", "disk": 0, "partition": 2,
                     "label": "Windows", "file_system": "NTFS"}],
        "firmware": {"type": "uefi", "secure_boot": true},
        "shadow_folder": ")" + dir_.Join("shadow") +
                                    R"("})";
    auto machine = platform::ParseMachineDescription(description);
    ASSERT_TRUE(machine.has_value()) << machine.error().message();
    machine_ = *machine;

    // Order counts here: the disk lister is built on io_, and host_ on host_info_, registry_ and
    // the lister.
    io_ = platform::NewMachineDeviceIo(machine_);
    volume_info_ = platform::NewMachineVolumeInformation(machine_);
    volumes_ = platform::NewLinuxVolumeIo(machine_);
    com_ = platform::NewLocalCom(machine_);
    host_info_ = platform::NewLinuxHostInfo(machine_);
    disk_lister_ = hostenv::NewDeviceDiskLister(*io_);
    host_.emplace(hostenv::CaptureSources{*host_info_, registry_, *disk_lister_});

    gpt_ = gpt;
    // This descriptor has to stay open across Create. With no writer the shadow copy would be read
    // in place, sharing its bytes with the image that is overwritten below.
    const int writer = ::open(gpt.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    auto snapshot = vss::Create("C:\\", *com_, machine_);
    ::close(writer);
    // Checked after the close, so that a failed Create does not leave the image open for writing.
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
    snapshot_ = std::move(*snapshot);
    // The 0xEE filler differs from an NTFS boot sector, which lets a test tell from the first 512
    // bytes whether an image came from the live partition or from the copy.
    live_boot_sector_ = Bytes(512, 0xEE);
    WriteAt(gpt, kDataOffset, live_boot_sector_);

    // SystemDrive answers C: and C:\Windows is the one path that counts as a folder, which
    // together give the run the system root C:\. Other names get an empty string.
    system_roots_ = {[](const std::string& name) { return name == "SystemDrive" ? "C:" : ""; },
                     [](const std::string& path) { return path == "C:\\Windows"; }};
    writer_ = MakeWriter(Bytes(32, 0x5a));
  }

  // The result holds raw pointers into the fixture and callbacks that capture it, so it must not
  // outlive the fixture. Call it after the platform objects exist, or the pointers it copies are
  // null.
  Writer MakeWriter(Bytes object_key) {
    Writer w;
    w.Root = dir_.Join("repo");
    w.MachineID = kMachine;
    w.ObjectKey = SecretBytes(std::move(object_key));
    w.MetadataKey = SecretBytes(Bytes(32, 0x33));
    // Records the report first, so the one that cancels is kept as well, then answers false to
    // cancel. With cancel_at_ set to backing_up and reading, a backing_up/preparing report still
    // gets true and the first backing_up/reading report gets false.
    w.Progress = [this](const BackupProgress& p) {
      reports_.push_back(p);
      return !cancel_at_ || !(p.Phase == cancel_at_->first && p.Step == cancel_at_->second);
    };
    w.Performance = [this](const BackupMetrics& m) {
      performance_.push_back(m);
      // The run's shared lease is gone by now: maintenance could start.
      lease_free_.push_back(AcquireMaintenanceLease(dir_.Join("repo")).has_value());
    };
    w.Platform = {
        .Devices = io_.get(), .VolumeInfo = volume_info_.get(), .Volumes = volumes_.get()};
    w.clock = &clock_;
    w.random = &random_;
    w.Com = com_.get();
    w.Host = host_ ? &*host_ : nullptr;
    w.SystemRoots = &system_roots_;
    return w;
  }

  // Gives the volume as c:, in lower case and without a backslash, so a run has to normalise it.
  // BackupSources rewrites the vector it is given, hence a new one for callers that want the raw
  // spelling.
  std::vector<MappedSource> Sources() { return {{"c:", snapshot_.DevicePath}}; }

  // The two keys repeat those SetUp gives to the writer, object key first; change them together or
  // the reader will not match the repository.
  Reader MakeReader() const { return {dir_.Join("repo"), Bytes(32, 0x5a), Bytes(32, 0x33)}; }

  // The bytes of the image row `row` describes, read from the store.
  Bytes ImageBytes(const FileEntry& row) {
    // Starts as zeros, so a range that no chunk covers reads back as zeros.
    Bytes bytes(static_cast<std::size_t>(row.Size));
    const objectstore::Store store = writer_.objectStore();
    for (const ChunkRef& chunk : row.Chunks) {
      auto id = objectstore::ParseID(chunk.ObjectID);
      EXPECT_TRUE(id.has_value());
      auto content = store.Get(*id, true);
      EXPECT_TRUE(content.has_value()) << content.error().message();
      // A chunk that is missing or would end past the row's size is left out, which keeps the copy
      // inside the buffer. In a 1 MiB row, 512 KiB of content at offset 768 KiB would end at 1.25
      // MiB and is dropped.
      if (!content || chunk.Offset + content->size() > bytes.size()) continue;
      std::copy(content->begin(), content->end(), bytes.begin() + chunk.Offset);
    }
    return bytes;
  }

  // Lists what is on disk whether or not it was committed, unlike Reader::Generations. A folder
  // that cannot be listed counts as empty, so this can be called before the first run.
  std::vector<std::string> GenerationFolderNames() {
    auto names = listFolderNames(GenerationsDir(dir_.Join("repo"), kMachine));
    return names ? *names : std::vector<std::string>{};
  }

  // The record of how the shadow copy of `device` was made.
  std::string ShadowMethod(const std::string& device) {
    auto native = platform::NativePath(device, machine_);
    if (!native) return "";
    const std::string meta = ReadText(*native + ".meta");
    const std::size_t at = meta.find("Method\t");
    // The value lies between the 7 characters of the key with its tab and the end of the line.
    // With the key at 10 and the newline at 25, it starts at 17 and is 25 - 10 - 7 = 8 long, as
    // for in-place. If no newline follows, substr takes the rest of the text.
    return at == std::string::npos ? "" : meta.substr(at + 7, meta.find('\n', at) - at - 7);
  }

  // Declared first and therefore destroyed last, so the folder is still there while the members
  // below are torn down.
  kv::testing::TempDir dir_;
  std::string gpt_;
  Bytes efi_, boot_sector_, live_boot_sector_;
  platform::MachineDescription machine_;
  // Must stay above disk_lister_, which is built from it; members are destroyed in reverse order,
  // so the lister goes first.
  std::unique_ptr<platform::DeviceIo> io_;
  std::unique_ptr<platform::VolumeInformationQuery> volume_info_;
  std::unique_ptr<platform::VolumeIo> volumes_;
  std::unique_ptr<platform::Com> com_;
  std::unique_ptr<platform::HostInfo> host_info_;
  platform::testing::FakeRegistry registry_;
  std::unique_ptr<hostenv::DiskLister> disk_lister_;
  std::optional<hostenv::CaptureSources> host_;
  // Declared after com_ and machine_, from which it was made, so it is destroyed before them.
  vss::Snapshot snapshot_;
  SystemRootSources system_roots_;
  // Generation IDs begin with this time. Tests advance it by a minute between runs, so that a
  // later run also gets a later ID.
  FakeClock clock_{Time::FromUnix(1735689600)};
  FixedRandom random_{1};
  Writer writer_;
  // Grows over all runs of a test; clear it before looking at the reports of a second run by
  // index.
  std::vector<BackupProgress> reports_;
  std::vector<BackupMetrics> performance_;
  std::vector<bool> lease_free_;
  // The phase and step at which the Progress callback answers false. While it is empty, no run is
  // cancelled.
  std::optional<std::pair<std::string, std::string>> cancel_at_;
};

TEST_F(BackupSourcesTest, CommitsAGenerationThatReadersListThenAnIncrementalOne) {
  std::vector<MappedSource> sources = Sources();
  // Empty kind and empty parent are accepted and give a base generation, as the manifest checks
  // below show.
  BackupResult base = writer_.BackupSources(sources, "", "");
  ASSERT_TRUE(base.Status.has_value()) << base.Status.error().message();
  EXPECT_EQ(sources[0].LogicalRoot, "C:\\");
  EXPECT_EQ(sources[0].ReadRoot, snapshot_.DevicePath + "\\");

  // Both partitions are imaged although only C: was named, because the system root brings the EFI
  // partition with it. The totals are therefore 2 items and 1 MiB + 3 MiB = 4 MiB.
  const std::uint64_t bytes = kEfiSize + kDataSize;
  // Fatal on purpose of indexing: the lines below read elements 0 and 1 and the last one.
  ASSERT_GE(reports_.size(), 3u);
  EXPECT_EQ(reports_[0],
            (BackupProgress{"counting", "", "バックアップ対象を確認しました", 0, 2, 0, bytes}));
  EXPECT_EQ(reports_[1], (BackupProgress{"backing_up", "preparing", "バックアップを準備しています",
                                         0, 2, 0, bytes}));
  EXPECT_EQ(reports_.back(), (BackupProgress{"idle", "", "", 2, 2, bytes, bytes}));
  ASSERT_EQ(performance_.size(), 1u);
  EXPECT_EQ(lease_free_, std::vector<bool>{true});
  EXPECT_GT(performance_[0].Elapsed.count(), 0);
  // The repository began empty, so every object of this run is expected to be new.
  EXPECT_EQ(performance_[0].ObjectsReused, 0);
  EXPECT_GT(performance_[0].ObjectsNew, 0);

  const Manifest& m = base.Manifest;
  // The time prefix checked below is 27 characters with its dash, which leaves 36 for the part
  // that tells apart generations of the same instant.
  EXPECT_EQ(m.GenerationID.size(), 63u);
  EXPECT_TRUE(m.GenerationID.starts_with("20250101T000000.000000000Z-")) << m.GenerationID;
  EXPECT_EQ(m.MachineID, kMachine);
  // The spaces are trimmed and the name is cut at the dot before it reaches the manifest.
  EXPECT_EQ(m.MachineName, "kelvora-pc");
  EXPECT_EQ(m.BackupKind, "base");
  EXPECT_EQ(m.ParentGenerationID, "");
  EXPECT_EQ(m.SourceRoots, std::vector<std::string>{"C:\\"});
  EXPECT_TRUE(m.Warnings.empty());
  ASSERT_TRUE(m.DisasterRecovery.has_value());
  EXPECT_EQ(JsonCompact(ToJson(*m.DisasterRecovery)),
            R"({"version":1,"system_root":"C:\\","layout":"exact-gpt"})");
  ASSERT_TRUE(m.DiskLayout.has_value());
  ASSERT_EQ(m.DiskLayout->Disks.size(), 1u);
  ASSERT_EQ(m.DiskLayout->Disks[0].Partitions.size(), 2u);
  // Image paths are built from the disk number, counted from 0, and the partition number, counted
  // from 1.
  EXPECT_EQ(m.DiskLayout->Disks[0].Partitions[0].ImagePath, "@partition/d0/p1");
  EXPECT_EQ(m.DiskLayout->Disks[0].Partitions[1].ImagePath, "@partition/d0/p2");
  ASSERT_TRUE(m.SourceEnvironment.has_value());
  EXPECT_EQ(m.SourceEnvironment->FirmwareType, "UEFI");
  ASSERT_EQ(m.EncryptionVolumes.size(), 1u);
  EXPECT_EQ(m.EncryptionVolumes[0].MountPoint, "C:\\");
  EXPECT_EQ(ReadText(HostnamePath(dir_.Join("repo"), kMachine)), "kelvora-pc\n");

  // The reader lists the generation, its manifest is the one returned, its
  // marker names the layout and its rows read back as the partitions' bytes.
  const Reader reader = MakeReader();
  auto generations = reader.Generations(kMachine);
  ASSERT_TRUE(generations.has_value()) << generations.error().message();
  ASSERT_EQ(generations->size(), 1u);
  EXPECT_EQ(EncodeManifest((*generations)[0].Manifest), EncodeManifest(m));
  auto listing = ReadGenerationListing((*generations)[0].Path);
  ASSERT_TRUE(listing.has_value()) << listing.error().message();
  EXPECT_EQ(listing->GenerationID, m.GenerationID);
  EXPECT_EQ(listing->Layout, "exact-gpt");
  // The sealed manifest names the catalog's bytes as written.
  EXPECT_EQ(m.CatalogSHA256, catalogSHA256(CatalogPath((*generations)[0].Path)).value());
  auto rows = reader.Files(kMachine, m.GenerationID);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Path, "@partition/d0/p1");
  EXPECT_EQ((*rows)[0].VersionType, "partition_image");
  EXPECT_EQ((*rows)[0].Size, static_cast<std::int64_t>(kEfiSize));
  EXPECT_TRUE(ImageBytes((*rows)[0]) == efi_);
  EXPECT_EQ((*rows)[1].Path, "@partition/d0/p2");
  const Bytes c = ImageBytes((*rows)[1]);
  // Fatal, because the next check takes the first 512 bytes.
  ASSERT_EQ(c.size(), kDataSize);
  EXPECT_TRUE(Bytes(c.begin(), c.begin() + 512) == boot_sector_)
      << "C: was not read through its shadow copy";

  // The second run is incremental on the first: nothing new is stored.
  clock_.Advance(std::chrono::minutes(1));
  reports_.clear();
  sources = Sources();
  BackupResult next = writer_.BackupSources(sources, "incremental", m.GenerationID);
  ASSERT_TRUE(next.Status.has_value()) << next.Status.error().message();
  EXPECT_EQ(next.Manifest.BackupKind, "incremental");
  EXPECT_EQ(next.Manifest.ParentGenerationID, m.GenerationID);
  EXPECT_NE(next.Manifest.GenerationID, m.GenerationID);
  ASSERT_EQ(performance_.size(), 2u);
  // Both partitions read the same as in the first run, so the 2 images count as unchanged and
  // their objects are found in the store.
  EXPECT_EQ(performance_[1].ObjectsNew, 0);
  EXPECT_GT(performance_[1].ObjectsReused, 0);
  EXPECT_EQ(performance_[1].FilesUnchanged, 2);
  auto next_rows = reader.Files(kMachine, next.Manifest.GenerationID);
  ASSERT_TRUE(next_rows.has_value()) << next_rows.error().message();
  ASSERT_EQ(next_rows->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ((*next_rows)[i].Chunks, (*rows)[i].Chunks);
  auto both = reader.Generations(kMachine);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->size(), 2u);
  // The reader lists the newest generation first.
  EXPECT_EQ((*both)[0].Manifest.GenerationID, next.Manifest.GenerationID);
}

// Two separate savings are told apart here. Without a readable parent there is nothing to compare
// with, so no image counts as unchanged; the bytes are still those of the first run, so the store
// needs no new object.
TEST_F(BackupSourcesTest, UnreadableParentIsAWarningAndObjectsStillDedupe) {
  std::vector<MappedSource> sources = Sources();
  ASSERT_TRUE(writer_.BackupSources(sources, "base", "").Status.has_value());
  clock_.Advance(std::chrono::minutes(1));
  BackupResult next = writer_.BackupSources(sources, "incremental", "20240101T000000.000000000Z-x");
  ASSERT_TRUE(next.Status.has_value()) << next.Status.error().message();
  ASSERT_EQ(next.Manifest.Warnings.size(), 1u);
  EXPECT_TRUE(
      next.Manifest.Warnings[0].starts_with("親世代を参照できないため全ブロックを再読取します: "))
      << next.Manifest.Warnings[0];
  ASSERT_EQ(performance_.size(), 2u);
  EXPECT_EQ(performance_[1].FilesUnchanged, 0);
  EXPECT_EQ(performance_[1].ObjectsNew, 0);
}

// A run stopped before imaging leaves no generation folder. One stopped while imaging leaves a
// folder with a catalog but no completion marker, and both ways of listing must pass over it.
TEST_F(BackupSourcesTest, CancelledRunsLeaveNoVisibleGeneration) {
  struct Case {
    const char* name;
    std::pair<std::string, std::string> at;
    bool stop_requested;
    bool folder_made;
  };
  // The step none matches no report, so in the second case the Progress callback keeps answering
  // true and the stop token alone ends the run.
  const std::vector<Case> cases = {
      {"at preparing", {"backing_up", "preparing"}, false, false},
      {"stop requested", {"", "none"}, true, false},
      {"while imaging", {"backing_up", "reading"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cancel_at_ = c.at;
    std::stop_source stop;
    if (c.stop_requested) stop.request_stop();
    // A new source for each case, because a stop request cannot be taken back. The token is set in
    // every round so that a stopped one does not carry over.
    writer_.Stop = stop.get_token();
    // The cases share one repository, so the check is on the change in the number of folders.
    const std::size_t before = GenerationFolderNames().size();
    std::vector<MappedSource> sources = Sources();
    BackupResult got = writer_.BackupSources(sources, "base", "");
    ASSERT_FALSE(got.Status.has_value());
    EXPECT_TRUE(IsCancelled(got.Status.error()));
    EXPECT_EQ(got.Status.error().message(), "backup cancelled");
    const auto names = GenerationFolderNames();
    if (c.folder_made) {
      ASSERT_EQ(names.size(), before + 1);
      EXPECT_EQ(got.Manifest.GenerationID, names.back());
      const std::string folder = GenerationDir(dir_.Join("repo"), kMachine, names.back());
      EXPECT_TRUE(pathExists(CatalogPath(folder)));
      EXPECT_FALSE(pathExists(CompleteMarkerPath(folder)));
    } else {
      EXPECT_EQ(names.size(), before);
      // With no folder made, the returned manifest names no generation either.
      EXPECT_EQ(got.Manifest.GenerationID, "");
    }
    auto listings = ListGenerationListings(dir_.Join("repo"), kMachine);
    ASSERT_TRUE(listings.has_value());
    EXPECT_TRUE(listings->empty());
    auto generations = MakeReader().Generations(kMachine);
    ASSERT_TRUE(generations.has_value());
    EXPECT_TRUE(generations->empty());
    clock_.Advance(std::chrono::minutes(1));
  }
}

// Without a Windows folder on a source there is no system root: no
// disaster-recovery block, and the EFI system partition is not imaged.
TEST_F(BackupSourcesTest, NoSystemRootWithoutAWindowsFolder) {
  // This takes effect although the writer already exists, because the writer holds a pointer to
  // system_roots_.
  system_roots_.is_folder = [](const std::string&) { return false; };
  std::vector<MappedSource> sources = Sources();
  BackupResult got = writer_.BackupSources(sources, "", "");
  ASSERT_TRUE(got.Status.has_value()) << got.Status.error().message();
  EXPECT_FALSE(got.Manifest.DisasterRecovery.has_value());
  // One item of 3 MiB: the 1 MiB EFI partition is gone from the totals as well.
  EXPECT_EQ(reports_.back(), (BackupProgress{"idle", "", "", 1, 1, kDataSize, kDataSize}));
  auto rows = MakeReader().PartitionImages(kMachine, got.Manifest.GenerationID);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Path, "@partition/d0/p2");
  auto listing =
      ReadGenerationListing(GenerationDir(dir_.Join("repo"), kMachine, got.Manifest.GenerationID));
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(listing->Layout, "");
}

// One volume named twice is imaged once and listed twice.
TEST_F(BackupSourcesTest, OneVolumeNamedTwice) {
  std::vector<MappedSource> sources = {{"C:\\", snapshot_.DevicePath},
                                       {"c:", snapshot_.DevicePath}};
  BackupResult got = writer_.BackupSources(sources, "base", "parent-as-given");
  ASSERT_TRUE(got.Status.has_value()) << got.Status.error().message();
  // Both spellings end up as C:\, and the list of roots keeps the repeat.
  EXPECT_EQ(got.Manifest.SourceRoots, (std::vector<std::string>{"C:\\", "C:\\"}));
  // The parent is recorded as passed in, even though it cannot be read and the kind is base.
  EXPECT_EQ(got.Manifest.ParentGenerationID, "parent-as-given");
  ASSERT_EQ(got.Manifest.Warnings.size(), 1u);  // the parent cannot be read
  auto rows = MakeReader().PartitionImages(kMachine, got.Manifest.GenerationID);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  // The rows are the EFI partition and C:. Imaging C: twice would make three.
  EXPECT_EQ(rows->size(), 2u);
}

TEST_F(BackupSourcesTest, FailureWhileImagingReturnsTheFactsGathered) {
  // Copy 99 was not made by this fixture, so opening it fails, but only after the disks and the
  // host have been described and the generation folder made.
  std::vector<MappedSource> sources = {
      {"C:\\", R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy99\)"}};
  BackupResult got = writer_.BackupSources(sources, "base", "");
  ASSERT_FALSE(got.Status.has_value());
  // The message names the volume as C: and gives the read root without its closing backslash.
  EXPECT_TRUE(got.Status.error().message().starts_with(
      R"(open VSS volume C: (\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy99): )"))
      << got.Status.error().message();
  EXPECT_FALSE(got.Manifest.GenerationID.empty());
  EXPECT_EQ(got.Manifest.MachineName, "kelvora-pc");
  EXPECT_TRUE(got.Manifest.DiskLayout.has_value());
  EXPECT_TRUE(got.Manifest.DisasterRecovery.has_value());
  EXPECT_TRUE(got.Manifest.SourceEnvironment.has_value());
  // The figures are reported for a failed run too.
  EXPECT_EQ(performance_.size(), 1u);
  const std::string folder = GenerationDir(dir_.Join("repo"), kMachine, got.Manifest.GenerationID);
  EXPECT_TRUE(pathExists(folder));
  EXPECT_FALSE(pathExists(ManifestPath(folder)));
  EXPECT_FALSE(pathExists(CompleteMarkerPath(folder)));
  auto listings = ListGenerationListings(dir_.Join("repo"), kMachine);
  ASSERT_TRUE(listings.has_value());
  EXPECT_TRUE(listings->empty());
}

// A disk image that nobody writes is read in place, without a copy; a process
// that opens it for writing during the backup fails the backup with a clear error
// and no generation.
TEST_F(BackupSourcesTest, ShadowCopyReadInPlaceUntilTheImageIsOpenedForWriting) {
  // The fixture's copy was made while the image was open for writing. It is closed here, and each
  // round makes its own with no writer present.
  ASSERT_TRUE(snapshot_.Close());
  for (bool write_during_backup : {false, true}) {
    SCOPED_TRACE(write_during_backup ? "written during the backup" : "nobody writes");
    auto snapshot = vss::Create("C:\\", *com_, machine_);
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message();
    EXPECT_EQ(ShadowMethod(snapshot->DevicePath), "in-place");
    struct stat st;
    ASSERT_EQ(::stat(platform::NativePath(snapshot->DevicePath, machine_)->c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);  // nothing copied

    bool wrote = false;
    writer_.Progress = [&](const BackupProgress& p) {
      // Fires once, at the first reading report that mentions C:, when the shadow copy is in use.
      // The flag keeps later reports from forking again.
      if (write_during_backup && !wrote && p.Step == "reading" &&
          p.Current.find("C:") != std::string::npos) {
        wrote = true;
        // The child ends with _exit, so it does not run exit handlers or flush output buffers
        // inherited from the test process, and its exit code tells whether the write worked.
        const pid_t child = ::fork();
        if (child == 0) {
          const int fd = ::open(gpt_.c_str(), O_WRONLY);
          const char junk[512] = {};
          const bool ok = fd >= 0 && ::pwrite(fd, junk, sizeof junk, kDataOffset + 8192) == 512;
          ::_exit(ok ? 0 : 1);
        }
        // Waiting here means the write is finished before the callback returns and the backup goes
        // on.
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
      // The callback does not cancel, so a failure in the second round comes from the write.
      return true;
    };
    std::vector<MappedSource> sources = {{"C:\\", snapshot->DevicePath}};
    BackupResult got = writer_.BackupSources(sources, "base", "");
    if (!write_during_backup) {
      ASSERT_TRUE(got.Status.has_value()) << got.Status.error().message();
      auto rows = MakeReader().Files(kMachine, got.Manifest.GenerationID);
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      ASSERT_EQ(rows->size(), 2u);
      const Bytes c = ImageBytes((*rows)[1]);
      // This shadow copy was made after SetUp overwrote the boot sector, so here the 0xEE bytes
      // are the right content, in contrast to the first test.
      EXPECT_TRUE(Bytes(c.begin(), c.begin() + 512) == live_boot_sector_);
    } else {
      EXPECT_TRUE(wrote);
      ASSERT_FALSE(got.Status.has_value());
      EXPECT_NE(got.Status.error().message().find(
                    "is no longer a point-in-time copy: its volume was opened for writing"),
                std::string::npos)
          << got.Status.error().message();
      const std::string folder =
          GenerationDir(dir_.Join("repo"), kMachine, got.Manifest.GenerationID);
      EXPECT_FALSE(pathExists(CompleteMarkerPath(folder)));
    }
    ASSERT_TRUE(snapshot->Close());
  }
}

TEST_F(BackupSourcesTest, WithoutAHostNameNoHostnameFileAndNoMachineName) {
  platform::testing::FakeHostInfo no_name;  // the computer name fails
  host_.emplace(hostenv::CaptureSources{no_name, registry_, *disk_lister_});
  // The writer is given the host again after emplace has replaced the sources. no_name is a local,
  // so host_ must not be used past this test body.
  writer_.Host = &*host_;
  std::vector<MappedSource> sources = Sources();
  BackupResult got = writer_.BackupSources(sources, "base", "");
  ASSERT_TRUE(got.Status.has_value()) << got.Status.error().message();
  EXPECT_EQ(got.Manifest.MachineName, "");
  EXPECT_FALSE(pathExists(HostnamePath(dir_.Join("repo"), kMachine)));
  // The key is left out of the JSON altogether when the name is empty.
  EXPECT_EQ(JsonCompact(ToJson(got.Manifest)).find("machine_name"), std::string::npos);
}

// The argument checks come after the repository is opened and the lease taken;
// a run refused there creates the repository, gives an empty manifest and still
// reports its figures once.
TEST(BackupSourcesArguments, Refusals) {
  // Each row spoils one argument and keeps the others acceptable, so the expected message can be
  // tied to that argument. Rows with an empty kind also show that an empty kind passes its own
  // check.
  struct Case {
    const char* name;
    std::size_t object_key_size;
    std::string machine_id;
    std::string kind;
    std::vector<MappedSource> sources;
    std::string want;
  };
  // No such copy needs to exist, since these runs are refused before a source is read.
  const std::string shadow = R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1\)";
  const std::vector<Case> cases = {
      {"16-byte object key",
       16,
       kMachine,
       "base",
       {{"C:\\", shadow}},
       "repository object key and machine metadata key are required"},
      {"kind with a capital letter",
       32,
       kMachine,
       "Base",
       {{"C:\\", shadow}},
       "invalid backup kind"},
      {"no machine ID", 32, "", "base", {{"C:\\", shadow}}, "machine id is required"},
      {"machine ID that is a path", 32, "../x", "base", {{"C:\\", shadow}}, "invalid machine id"},
      {"no source", 32, kMachine, "incremental", {}, "at least one backup source is required"},
      {"blank logical root",
       32,
       kMachine,
       "",
       {{" \t", shadow}},
       "logical source root is required"},
      {"folder below a volume root",
       32,
       kMachine,
       "",
       {{"C:\\Users", shadow}},
       "バックアップ元はボリューム直下のみ選択できます: C:\\Users"},
      {"no volume name",
       32,
       kMachine,
       "",
       {{"Users", shadow}},
       "バックアップ元はボリューム単位 (例: C:\\) で指定してください: Users"},
      {"blank read root",
       32,
       kMachine,
       "",
       {{"C:\\", shadow}, {"c:\\", "  "}},
       "VSS read root is required for c:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that finding the repository's info file proves this run
    // created it.
    kv::testing::TempDir dir;
    int performance_calls = 0;
    bool reported = false;
    // Platform, Com and Host are left unset, so a refusal has to come before they are needed.
    Writer w;
    w.Root = dir.Join("repo");
    w.MachineID = c.machine_id;
    w.ObjectKey = SecretBytes(Bytes(c.object_key_size, 1));
    w.MetadataKey = SecretBytes(Bytes(32, 2));
    w.Performance = [&](const BackupMetrics&) { ++performance_calls; };
    // The assignment yields true, so the callback notes that it was called and lets the run
    // continue.
    w.Progress = [&](const BackupProgress&) { return reported = true; };
    std::vector<MappedSource> sources = c.sources;
    BackupResult got = w.BackupSources(sources, c.kind, "");
    ASSERT_FALSE(got.Status.has_value());
    EXPECT_EQ(got.Status.error().message(), c.want);
    EXPECT_EQ(EncodeManifest(got.Manifest), EncodeManifest(Manifest{}));
    EXPECT_EQ(performance_calls, 1);
    EXPECT_FALSE(reported);
    EXPECT_TRUE(pathExists(InfoPath(w.Root)));
    // Although the repository itself was created, no folder for the machine may appear.
    EXPECT_FALSE(pathExists(MachineDir(w.Root, kMachine)));
  }
}

TEST(BackupSourcesArguments, InitFailureIsReturnedAsItIs) {
  kv::testing::TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Join("repo"), 0700).has_value());
  int fd = ::open(dir.Join("repo/repository.json").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // The JSON text is 21 characters long; the string's terminating zero is not written.
  ASSERT_EQ(::write(fd, "{\"format_version\": 2}", 21), 21);
  ::close(fd);
  int performance_calls = 0;
  // Keys, machine ID and sources are missing as well, each of which would be refused. Getting the
  // format error shows that the repository is opened before the arguments are checked.
  Writer w;
  w.Root = dir.Join("repo");
  w.Performance = [&](const BackupMetrics&) { ++performance_calls; };
  std::vector<MappedSource> sources;
  BackupResult got = w.BackupSources(sources, "base", "");
  ASSERT_FALSE(got.Status.has_value());
  EXPECT_TRUE(got.Status.error().Is(ErrUnsupportedFormat)) << got.Status.error().message();
  EXPECT_EQ(performance_calls, 1);
}

}  // namespace
}  // namespace kv::repository
