/*
 * Runs the writer's partition imaging against disk images in a temporary folder and compares what
 * lands in the object store and the catalog with the bytes put on the disk. The fixture builds the
 * images and enumerates them through device interfaces the writer also uses, so a test picks
 * sources, roots and a system root and calls Run. Run adds to counters kept in the fixture and
 * leaves the catalog transaction open, so a test commits before it reads rows.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/native_file.h"
#include "internal/disklayout/disklayout.h"
#include "internal/objectstore/id.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/disk/device_io.h"
#include "internal/platform/disk/testing/disk_image.h"
#include "internal/platform/disk/testing/fake_device_io.h"
#include "internal/platform/disk/testing/ntfs_image.h"
#include "internal/platform/disk/volume_information.h"
#include "internal/platform/disk/volume_io.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/repository/backup_targets.h"
#include "internal/repository/cancel.h"
#include "internal/repository/catalog_scan.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/image_writer_testing.h"
#include "internal/repository/writer.h"
#include "internal/winioctl/winioctl.h"

namespace kv::repository {
namespace {

using platform::testing::FindTool;
using testing::MiB;
using testing::PatternBytes;

// Cluster size the NTFS image is made with. It turns cluster numbers into byte offsets: cluster
// 600 starts at 600 * 4096 = 2457600 in the volume.
constexpr std::uint64_t kCluster = 4096;
// These offsets have to match the partitions MakeGptImage lays out, as the raw writes in SetUp go
// by them alone. C: starts where the EFI partition ends, at 2 MiB, and ends at 5 MiB.
constexpr std::uint64_t kEfiOffset = 1 * MiB;  // partition 1 of the GPT image
constexpr std::uint64_t kEfiSize = 1 * MiB;
constexpr std::uint64_t kDataOffset = 2 * MiB;  // partition 2, C:
constexpr std::uint64_t kDataSize = 3 * MiB;
constexpr char kShadowRoot[] = R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1\)";
// SetUp creates no file of this name in the shadow folder, so opening this root fails.
constexpr char kMissingShadow[] = R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy9\)";

// Overwrites part of an existing file: there is no O_CREAT, so callers create the file first. The
// ASSERTs return from this helper only, so a failed write marks the test as failed but SetUp
// carries on.
void WriteAt(const std::string& path, std::uint64_t offset, const Bytes& bytes) {
  auto fd = OpenFile(path, O_WRONLY);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  ASSERT_EQ(::pwrite(fd->get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
}

Bytes ReadFile(const std::string& path) {
  auto all = ReadWholeFile(path);
  EXPECT_TRUE(all.has_value());
  return all ? *all : Bytes{};
}

// A machine with one GPT disk image: partition 1 is the EFI system partition with
// raw bytes, partition 2 is C:, a small NTFS volume. C:'s shadow copy is the same
// volume after a file was added to it, with junk left in clusters its bitmap
// calls free; the live partition lacks both, so an image that holds the file and
// zeros in place of the junk was read through the shadow copy's used clusters.
class BlockTargetsImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"sfdisk", "mkntfs", "ntfscp", "ntfsinfo", "ntfscluster"}) {
      if (FindTool(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    const std::string gpt = dir_.Join("gpt.img");
    ASSERT_TRUE(platform::testing::MakeGptImage(gpt).has_value());
    efi_ = PatternBytes(0, kEfiSize / 2, 11);
    efi_.resize(kEfiSize);
    WriteAt(gpt, kEfiOffset, efi_);

    const std::string ntfs = dir_.Join("ntfs.img");
    ASSERT_TRUE(platform::testing::MakeNtfsImage(ntfs, kDataSize, kCluster).has_value());
    // The live partition takes the volume before the payload is copied, so it does not hold the
    // file that the shadow copy has.
    WriteAt(gpt, kDataOffset, ReadFile(ntfs));

    ASSERT_EQ(::mkdir(dir_.Join("shadow").c_str(), 0700), 0);
    const std::string copy = dir_.Join("shadow/HarddiskVolumeShadowCopy1");
    const std::string payload_file = dir_.Join("payload.bin");
    payload_ = PatternBytes(0, 256 * 1024, 12);
    // Creates the empty file that WriteAt needs. close fails on the -1 of a failed open, so one
    // check covers both calls.
    ASSERT_EQ(::close(::open(payload_file.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    WriteAt(payload_file, 0, payload_);
    ASSERT_EQ(::close(::open(copy.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    WriteAt(copy, 0, ReadFile(ntfs));
    ASSERT_TRUE(platform::testing::CopyIntoNtfs(copy, payload_file, "payload.bin").has_value());
    auto runs = platform::testing::NtfsFileRuns(copy, "payload.bin");
    ASSERT_TRUE(runs.has_value()) << runs.error().message();
    // The test compares the payload as one range from payload_at_, which holds only when the file
    // lies in a single run of clusters.
    ASSERT_EQ(runs->size(), 1u);
    payload_at_ = (*runs)[0].lcn * kCluster;
    // The volume has 3 MiB / 4096 = 768 clusters, so even the last candidate, 740 to 747, fits.
    // The check comes after the payload went in, as the file may have taken some of these
    // clusters.
    for (std::uint64_t first : {600, 640, 700, 740}) {
      auto free = platform::testing::NtfsClustersFree(copy, first, first + 7);
      ASSERT_TRUE(free.has_value()) << free.error().message();
      if (*free) {
        junk_at_ = first * kCluster;
        break;
      }
    }
    ASSERT_NE(junk_at_, 0u) << "no free clusters found";
    // Fills exactly the eight clusters just found free, 8 * 4096 = 32768 bytes. One cluster more
    // could overwrite data the volume uses.
    WriteAt(copy, junk_at_, PatternBytes(0, 8 * kCluster, 13));
    shadow_ = ReadFile(copy);

    machine_.drives = {{.path = gpt, .vendor = "Kelvora", .product = "Test GPT"}};
    machine_.letters = {{.letter = 'C',
                         .root = dir_.Join("c"),
                         .disk = 0,
                         .partition = 2,
                         .label = "Windows",
                         .file_system = "NTFS"}};
    machine_.shadow_folder = dir_.Join("shadow");
    io_ = platform::NewMachineDeviceIo(machine_);
    volume_info_ = platform::NewMachineVolumeInformation(machine_);
    volumes_ = platform::NewLinuxVolumeIo(machine_);
    platform_ = {.Devices = io_.get(), .VolumeInfo = volume_info_.get(), .Volumes = volumes_.get()};

    auto disks = disklayout::Enumerate({*io_, *volume_info_});
    ASSERT_TRUE(disks.has_value()) << disks.error().message();
    layout_ = *disksToLayoutMetadata(*disks);
    OpenCatalog("files.sqlite");

    writer_.Platform = platform_;
    writer_.clock = &store_.clock;
    // The report is stored before the decision, so the one that cancels is the last in reports_.
    // Returning false is what stops the run; with cancel_on_ unset the callback returns true each
    // time.
    writer_.Progress = [this](const BackupProgress& p) {
      reports_.push_back(p);
      return !cancel_on_ || p.Current != *cancel_on_;
    };
  }

  void OpenCatalog(const std::string& name) {
    // The old inserter was made from the handle in db_, so it is dropped before db_ is replaced.
    inserter_ = {};
    auto db = CreateCatalog(dir_.Join(name), Bytes(32, 0x33));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
    auto inserter = NewFileInserter(db_.get());
    ASSERT_TRUE(inserter.has_value()) << inserter.error().message();
    inserter_ = std::move(*inserter);
  }

  // The counters and metrics_ are passed by reference and grow from call to call, so a test that
  // runs twice resets them. The planned totals are fixed at two partitions and 1 + 3 = 4 MiB, even
  // for cases that fail early.
  Result<> Run(const std::vector<MappedSource>& sources, const std::vector<std::string>& roots,
               const std::string& system_root, const ParentFileIndex* parent = nullptr) {
    return writer_.backupBlockTargets(store_.store, inserter_, sources, roots, system_root, parent,
                                      &layout_, metrics_, done_count_, done_bytes_, 2,
                                      kEfiSize + kDataSize);
  }

  // The committed row of `path` and the partition bytes its chunks describe.
  std::pair<FileEntry, Bytes> Image(const std::string& path, std::uint64_t size) {
    auto row = LoadFileEntry(db_.get(), path);
    EXPECT_TRUE(row.has_value()) << path << ": " << row.error().message();
    if (!row) return {};
    Bytes bytes(size);
    for (const ChunkRef& chunk : row->Chunks) {
      auto id = objectstore::ParseID(chunk.ObjectID);
      EXPECT_TRUE(id.has_value());
      auto content = store_.store.Get(*id, true);
      EXPECT_TRUE(content.has_value()) << content.error().message();
      // Ranges that no chunk covers stay zero from the initial fill. A chunk that would run past
      // the partition is left out instead of written beyond the buffer.
      if (!content || chunk.Offset + content->size() > size) continue;
      std::copy(content->begin(), content->end(), bytes.begin() + chunk.Offset);
    }
    return {*row, bytes};
  }

  // Members are built in this order and destroyed in reverse: store_ needs dir_ for its path, and
  // inserter_ goes before the db_ it was made from.
  platform::testing::TempDir dir_;
  Bytes efi_, payload_, shadow_;
  std::uint64_t payload_at_ = 0, junk_at_ = 0;
  platform::MachineDescription machine_;
  std::unique_ptr<platform::DeviceIo> io_;
  std::unique_ptr<platform::VolumeInformationQuery> volume_info_;
  std::unique_ptr<platform::VolumeIo> volumes_;
  TargetPlatform platform_;
  DiskLayoutMetadata layout_;
  testing::TestStore store_{dir_.Join("repo")};
  sqlitecrypto::Database db_;
  FileInserter inserter_;
  Writer writer_;
  std::vector<BackupProgress> reports_;
  std::optional<std::string> cancel_on_;
  BackupMetrics metrics_;
  std::int64_t done_count_ = 0;
  std::uint64_t done_bytes_ = 0;
};

TEST_F(BlockTargetsImageTest, ImagesSourceThroughShadowCopyAndEfiFromTheDisk) {
  auto count = countBlockBackupTargets({"C:\\"}, "C:\\", false, platform_);
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(*count, (BackupTargetCount{2, kEfiSize + kDataSize}));

  // A later source of one volume replaces an earlier one's shadow copy, and a
  // repeated root is imaged once.
  ASSERT_TRUE(
      Run({{"C:\\", kMissingShadow}, {"c:\\", kShadowRoot}}, {"C:\\", "C:\\"}, "C:\\").has_value());
  ASSERT_TRUE(inserter_.Commit().has_value());
  EXPECT_EQ(done_count_, 2);
  EXPECT_EQ(done_bytes_, kEfiSize + kDataSize);

  auto [data_row, data] = Image("@partition/d0/p2", kDataSize);
  // The expected image is the shadow copy with the 32 KiB of junk set to zero, because free
  // clusters are not imaged. The resize brings the bytes to the partition's size whatever the
  // length of the copy.
  Bytes want = shadow_;
  want.resize(kDataSize);
  std::fill_n(want.begin() + junk_at_, 8 * kCluster, 0);
  EXPECT_TRUE(std::equal(payload_.begin(), payload_.end(), data.begin() + payload_at_));
  EXPECT_TRUE(data == want) << "the image is not the shadow copy's used clusters";
  EXPECT_EQ(data_row.Size, static_cast<std::int64_t>(kDataSize));
  auto [efi_row, efi] = Image("@partition/d0/p1", kEfiSize);
  EXPECT_TRUE(efi == efi_);
  EXPECT_EQ(metrics_.ObjectsNew, 2);

  // Exactly the imaged partitions carry their image path.
  ASSERT_EQ(layout_.Disks.size(), 1u);
  ASSERT_EQ(layout_.Disks[0].Partitions.size(), 2u);
  EXPECT_EQ(layout_.Disks[0].Partitions[0].ImagePath, "@partition/d0/p1");
  EXPECT_EQ(layout_.Disks[0].Partitions[1].ImagePath, "@partition/d0/p2");

  // Progress: the source first, then the EFI partition; Done counts finished
  // partitions while BytesDone grows across the run up to the total.
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.front(),
            (BackupProgress{"backing_up", "reading", "C: (d0/p2)", 0, 2, 0, kEfiSize + kDataSize}));
  // Done still reads 1 here: the last writing report comes before the EFI partition counts as
  // finished, though its bytes are already included.
  EXPECT_EQ(reports_.back(),
            (BackupProgress{"backing_up", "writing", "EFI system partition (d0/p1)", 1, 2,
                            kEfiSize + kDataSize, kEfiSize + kDataSize}));
  std::uint64_t last = 0;
  bool scanned = false;
  for (const BackupProgress& p : reports_) {
    SCOPED_TRACE(p.Current + " " + p.Step + " " + std::to_string(p.BytesDone));
    EXPECT_EQ(p.Phase, "backing_up");
    EXPECT_EQ(p.Total, 2);
    EXPECT_EQ(p.BytesTotal, kEfiSize + kDataSize);
    EXPECT_GE(p.BytesDone, last);
    last = p.BytesDone;
    if (p.Current == "C: (d0/p2)") {
      EXPECT_EQ(p.Done, 0);
      EXPECT_LE(p.BytesDone, kDataSize);
      scanned = scanned || p.Step == "scanning";
    } else {
      EXPECT_EQ(p.Current, "EFI system partition (d0/p1)");
      EXPECT_EQ(p.Done, 1);
      EXPECT_NE(p.Step, "scanning");
      EXPECT_GE(p.BytesDone, kDataSize);
    }
  }
  EXPECT_TRUE(scanned) << "C: was not read through its cluster bitmap";
}

// The second run gets both rows of the first as parent, but the row for p1 carries another version
// type. Only p2 then counts as unchanged, although the content of both partitions is the same as
// before.
TEST_F(BlockTargetsImageTest, ParentRowsOfPartitionImagesOnly) {
  ASSERT_TRUE(Run({{"C:\\", kShadowRoot}}, {"C:\\"}, "C:\\").has_value());
  ASSERT_TRUE(inserter_.Commit().has_value());
  ParentFileIndex parent;
  parent["@partition/d0/p2"] = Image("@partition/d0/p2", kDataSize).first;
  parent["@partition/d0/p1"] = Image("@partition/d0/p1", kEfiSize).first;
  parent["@partition/d0/p1"].VersionType = std::string(kVersionChunkList);

  // A new catalog with the same object store: both blocks are found there already, so no new
  // object is written whatever the parent rows say.
  OpenCatalog("second.sqlite");
  metrics_ = {};
  done_count_ = 0;
  done_bytes_ = 0;
  ASSERT_TRUE(Run({{"C:\\", kShadowRoot}}, {"C:\\"}, "C:\\", &parent).has_value());
  EXPECT_EQ(metrics_.FilesUnchanged, 1);
  EXPECT_EQ(metrics_.ObjectsReused, 2);
  EXPECT_EQ(metrics_.ObjectsNew, 0);
}

// Cancelling at the first EFI report leaves C: finished and counted, 3 of 4 MiB done, and the EFI
// partition without an image path or row.
TEST_F(BlockTargetsImageTest, CancelledAtTheSecondPartition) {
  cancel_on_ = "EFI system partition (d0/p1)";
  auto got = Run({{"C:\\", kShadowRoot}}, {"C:\\"}, "C:\\");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "backup cancelled");
  EXPECT_TRUE(IsCancelled(got.error()));
  EXPECT_EQ(reports_.back(),
            (BackupProgress{"backing_up", "reading", "EFI system partition (d0/p1)", 1, 2,
                            kDataSize, kEfiSize + kDataSize}));
  EXPECT_EQ(done_count_, 1);
  EXPECT_EQ(layout_.Disks[0].Partitions[0].ImagePath, "");
  EXPECT_EQ(layout_.Disks[0].Partitions[1].ImagePath, "@partition/d0/p2");
  // The row of the partition finished before the cancel sits in the open transaction, so a commit
  // here keeps it; BackupSources rolls back instead.
  ASSERT_TRUE(inserter_.Commit().has_value());
  EXPECT_TRUE(LoadFileEntry(db_.get(), "@partition/d0/p2").has_value());
  EXPECT_TRUE(IsNotFound(LoadFileEntry(db_.get(), "@partition/d0/p1").error()));
}

// The stop is requested before the run starts, so no partition gets finished and the error still
// reads as a cancellation.
TEST_F(BlockTargetsImageTest, StopRequested) {
  std::stop_source stop;
  stop.request_stop();
  writer_.Stop = stop.get_token();
  auto got = Run({{"C:\\", kShadowRoot}}, {"C:\\"}, "C:\\");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsCancelled(got.error()));
  EXPECT_EQ(done_count_, 0);
}

TEST_F(BlockTargetsImageTest, Failures) {
  struct Case {
    std::string name;
    std::vector<MappedSource> sources;
    std::vector<std::string> roots;
    std::string system_root;
    std::string error;  // the message, or its beginning when it ends in "..."
    std::int64_t done;  // partitions imaged before the failure
  };
  const std::vector<Case> cases = {
      {"no shadow copy for a source", {}, {"C:\\"}, "", "VSS snapshot missing for C:", 0},
      {"no partition for a source",
       {{"E:\\", kShadowRoot}},
       {"E:\\"},
       "",
       "volume E: partition not found",
       0},
      {"a shadow copy that does not open",
       {{"C:\\", kMissingShadow}},
       {"C:\\"},
       "",
       "open VSS volume C: (\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy9): "
       "open volume device \\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy9 (tried ...",
       0},
      {"a mapped source that is not a volume",
       {{"\\\\server\\share\\", kShadowRoot}},
       {"C:\\"},
       "",
       "バックアップ元はボリューム単位で指定してください: \\\\server\\share\\",
       0},
      {"a system root off the source disks, found after the sources were imaged",
       {{"C:\\", kShadowRoot}},
       {"C:\\"},
       "Z:\\",
       "system partition not found for Z:\\",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index comes from the address of c within cases, so c has to stay a reference. A new
    // catalog for each case keeps the rows of one from meeting those of the next.
    OpenCatalog("files-" + std::to_string(&c - cases.data()) + ".sqlite");
    done_count_ = 0;
    auto got = Run(c.sources, c.roots, c.system_root);
    ASSERT_FALSE(got.has_value());
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(got.error().message().starts_with(c.error.substr(0, c.error.size() - 3)))
          << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(done_count_, c.done);
  }
}

// Physical drives that answer controls but refuse to be read, as a drive that
// another program holds locked does.
class UnreadableDrives final : public platform::DeviceIo {
 public:
  explicit UnreadableDrives(platform::DeviceIo& inner) : inner_(inner) {}
  Result<std::unique_ptr<platform::DeviceFile>> CreateFile(const std::string& path,
                                                           std::uint32_t access,
                                                           std::uint32_t share,
                                                           std::uint32_t disposition,
                                                           std::uint32_t flags) override {
    // Access 0 asks for controls only, so enumeration still passes through and the refusal first
    // shows when the imaging opens the drive to read.
    if (path.starts_with("\\\\.\\PhysicalDrive") && access != 0) {
      return Error(std::make_error_code(std::errc::permission_denied), "drive is locked");
    }
    return inner_.CreateFile(path, access, share, disposition, flags);
  }
  Result<FirstVolume> FindFirstVolume(std::size_t buffer_units) override {
    return inner_.FindFirstVolume(buffer_units);
  }

 private:
  platform::DeviceIo& inner_;
};

// C: comes through its shadow copy and succeeds, so done_count_ is 1. The EFI partition has no
// letter and is read from the physical drive, where the refusal stops the run.
TEST_F(BlockTargetsImageTest, UnletteredPartitionThatDoesNotOpen) {
  UnreadableDrives drives(*io_);
  writer_.Platform.Devices = &drives;
  auto got = Run({{"C:\\", kShadowRoot}}, {"C:\\"}, "C:\\");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "open physical drive 0: drive is locked");
  EXPECT_EQ(done_count_, 1);
}

TEST_F(BlockTargetsImageTest, EnumerationFailure) {
  platform::testing::FakeDeviceIo no_disks;
  writer_.Platform.Devices = &no_disks;
  auto got = Run({{"C:\\", kShadowRoot}}, {"C:\\"}, "");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            std::string("enumerate disks: ") + winioctl::ErrNoPhysicalDisks.text);
  // The added prefix changes the text only; the error can still be recognised with Is.
  EXPECT_TRUE(got.error().Is(winioctl::ErrNoPhysicalDisks));
}

}  // namespace
}  // namespace kv::repository
