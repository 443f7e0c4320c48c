// Two PCs on one SMB share: two independent client connections (two mounts of a
// real Samba server on 127.0.0.1, each with its own server session) write one
// repository at once. What the engine relies on must hold between them: exactly
// one exclusive create wins, objects published by both verify, and a collection
// on one side is refused while the other side holds its shared lease.

#include <chrono>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/appdata/files.h"
#include "internal/base/clock.h"
#include "internal/base/native_file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/wait_until.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/store.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/smb/net_connection.h"
#include "internal/platform/smb/shared_file.h"
#include "internal/repository/info.h"
#include "internal/repository/init.h"
#include "internal/repository/lease.h"
#include "internal/repository/new_file.h"
#include "internal/retention/gc.h"
#include "internal/transport/testing/samba_server.h"

namespace kv {
namespace {

using transport::testing::SambaServer;

constexpr char kPassword[] = "Kv-test pass\"word\\1";

constexpr char16_t kShare[] = u"\\\\127.0.0.1\\backup";

// One PC: its own connection to the share, mounted under its own folder.
struct PC {
  std::unique_ptr<platform::NetConnections> connections;
  std::string folder;  // the share's native folder on this PC
};

class SharedRepositoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kv::testing::TempDir();
    server_ = new SambaServer();
    skip_reason_ = server_->Start(dir_->path(), "backup", kPassword);
    if (skip_reason_.empty() && !MakeDirs(server_->share_path() + "/pc1", 0700)) {
      skip_reason_ = "cannot make the share's folder";
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    for (int i = 0; i < 2; ++i) {
      PC& pc = pcs_[i];
      pc.connections =
          platform::NewSmbMounter({.mount_base = dir_->path() + "/pc" + std::to_string(i),
                                   .port = server_->port(),
                                   .try_kernel = true,
                                   .timeout_ms = 5000});
      platform::NetResource resource;
      resource.type = platform::RESOURCETYPE_DISK;
      resource.remote_name = kShare;
      ASSERT_EQ(pc.connections->AddConnection2(resource, u"Kv-test pass\"word\\1", u"root",
                                               platform::CONNECT_TEMPORARY),
                0u);
      auto native =
          platform::NativePath("\\\\127.0.0.1\\backup\\pc1", platform::MachineDescription{});
      ASSERT_TRUE(native) << native.error().message();
      pc.folder = *native;
    }
    ASSERT_NE(pcs_[0].folder, pcs_[1].folder);
  }

  void TearDown() override {
    for (PC& pc : pcs_) {
      if (pc.connections) (void)pc.connections->CancelConnection2(u"\\\\127.0.0.1", 0, true);
    }
  }

  static inline kv::testing::TempDir* dir_ = nullptr;
  static inline SambaServer* server_ = nullptr;
  static inline std::string skip_reason_;
  PC pcs_[2];
};

// Both PCs create the same new file at once, as two backups create a manifest, a
// commit marker or repository.json, or two PCs the repository key: the server
// lets exactly one of them win, every trial, through each way the system creates.
TEST_F(SharedRepositoryTest, ExclusiveCreateHasOneWinnerEveryTrial) {
  struct Creator {
    const char* name;
    std::function<Result<>(const std::string& path, const std::string& content)> create;
  };
  const std::vector<Creator> creators = {
      {"repository file",
       [](const std::string& path, const std::string& content) {
         return repository::writeNewFile(path, AsBytes(content), 0600);
       }},
      {"key file",
       [](const std::string& path, const std::string& content) {
         return appdata::WriteExclusive(path, AsBytes(content), 0600);
       }},
  };
  for (const Creator& creator : creators) {
    for (int trial = 0; trial < 20; ++trial) {
      SCOPED_TRACE(std::string(creator.name) + " " + std::to_string(trial));
      const std::string name = "/race/" + std::string(creator.name) + "." + std::to_string(trial);
      std::atomic<int> wins{0}, exists{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i, path = pcs_[i].folder + name] {
          const std::string content(1000 + i, static_cast<char>('a' + i));
          auto written = creator.create(path, content);
          if (written) {
            ++wins;
          } else if (IsExist(written.error())) {
            ++exists;
          } else {
            ADD_FAILURE() << written.error().message();
          }
        });
      }
      for (auto& t : threads) t.join();
      EXPECT_EQ(wins, 1);
      EXPECT_EQ(exists, 1);
      // The winner's content is whole on the server.
      auto on_server = ReadWholeFile(server_->share_path() + "/pc1" + name);
      ASSERT_TRUE(on_server) << on_server.error().message();
      ASSERT_TRUE(on_server->size() == 1000 || on_server->size() == 1001) << on_server->size();
      EXPECT_EQ(std::count(on_server->begin(), on_server->end(), on_server->front()),
                static_cast<std::ptrdiff_t>(on_server->size()));
    }
  }
}

// Both PCs back up the same blocks at once and in the same order, each as the
// partition-image writer does (reuse check, then encode and publish): both
// succeed, and every object reads back intact from either side.
TEST_F(SharedRepositoryTest, RacingPublishesLeaveOnlySoundObjects) {
  std::vector<Bytes> blocks;
  for (int b = 0; b < 16; ++b) {
    Bytes block(1024 * 1024);
    std::uint64_t x = 0x9e3779b97f4a7c15ull * (b + 1);
    for (auto& byte : block) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      byte = static_cast<std::uint8_t>(x);
    }
    blocks.push_back(std::move(block));
  }
  const Bytes key(32, 0x33);
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      const objectstore::Store store{pcs_[i].folder + "/repo", key};
      for (++ready; ready < 2;) std::this_thread::yield();
      for (std::size_t n = 0; n < blocks.size(); ++n) {
        const Bytes& block = blocks[n];
        const objectstore::ObjectID id = store.ID(block);
        auto reused = store.ReuseExistingForWrite(id, block.size());
        ASSERT_TRUE(reused) << reused.error().message();
        if (*reused) continue;
        auto encoded = store.EncodeWithID(block, id);
        ASSERT_TRUE(encoded);
        auto published = store.PublishEncoded(encoded->bytes, encoded->header);
        ASSERT_TRUE(published) << published.error().message();
        EXPECT_EQ(*published, id);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 2; ++i) {
    const objectstore::Store store{pcs_[i].folder + "/repo", key};
    for (const Bytes& block : blocks) {
      auto got = store.Get(store.ID(block), /*verify=*/true);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == block);
    }
  }
}

// An object that one PC is still writing (its file open, part of it written) looks
// abandoned to the other PC's writer after a while at one size, but the server
// refuses to delete a file its writer holds: it stays, and once complete it is
// reused.
TEST_F(SharedRepositoryTest, AnObjectTheOtherPCIsWritingIsNeverRemoved) {
  const Bytes key(32, 0x44);
  Bytes block(300000);
  std::uint64_t x = 0x2545f4914f6cdd1dull;
  for (auto& byte : block) {  // incompressible, so that the object is as large
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    byte = static_cast<std::uint8_t>(x);
  }
  const objectstore::Store writer{pcs_[0].folder + "/slow", key};
  FakeClock clock;
  objectstore::Store other{pcs_[1].folder + "/slow", key, &clock};
  const objectstore::ObjectID id = writer.ID(block);
  auto encoded = writer.EncodeWithID(block, id);
  ASSERT_TRUE(encoded);
  ASSERT_GT(encoded->bytes.size(), 4000u);
  ASSERT_TRUE(MakeDirs(ParentDir(writer.PathOf(id)), 0700));
  auto file = platform::CreateServerFile(writer.PathOf(id));
  ASSERT_TRUE(file) << file.error().message();
  ASSERT_TRUE((*file)->Write(ByteView(encoded->bytes).first(4000)));

  auto looked = other.ReuseExistingForWrite(id, block.size());
  ASSERT_FALSE(looked);
  EXPECT_TRUE(
      looked.error().message().starts_with("concurrent object publication did not complete: "))
      << looked.error().message();
  EXPECT_TRUE(
      std::filesystem::exists(server_->share_path() + "/pc1/slow/" + objectstore::RelPath(id)));

  auto rest = (*file)->Write(ByteView(encoded->bytes).subspan(4000));
  ASSERT_TRUE(rest) << rest.error().message();
  ASSERT_TRUE((*file)->Close());
  auto reused = other.ReuseExistingForWrite(id, block.size());
  ASSERT_TRUE(reused) << reused.error().message();
  EXPECT_TRUE(*reused);
  auto got = other.Get(id, /*verify=*/true);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == block);
}

// A collection on one PC while a backup on the other holds its shared lease is
// refused as busy, and removes nothing; once the backup ends it runs.
TEST_F(SharedRepositoryTest, CollectionIsBusyWhileTheOtherPCBacksUp) {
  const std::string root_a = pcs_[0].folder + "/gc", root_b = pcs_[1].folder + "/gc";
  auto info = repository::Init(root_a, "append_only");
  ASSERT_TRUE(info) << info.error().message();
  auto same = repository::Init(root_b, "append_only");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->RepositoryID, info->RepositoryID);
  ASSERT_TRUE(repository::writeNewFile(root_b + "/temp/leftover", AsBytes("x"), 0600));

  auto backup = repository::AcquireBackupLease(root_b);
  ASSERT_TRUE(backup) << backup.error().message();
  auto second_backup = repository::AcquireBackupLease(root_a);
  EXPECT_TRUE(second_backup) << second_backup.error().message();
  second_backup->Release();
  // Readers are not kept out by a backup's lease.
  auto loaded = repository::LoadInfo(root_a);
  EXPECT_TRUE(loaded) << loaded.error().message();

  const retention::GcResult busy = retention::GCUnusedWithReaders(root_a, nullptr);
  ASSERT_FALSE(busy.Status);
  EXPECT_TRUE(busy.Status.error().Is(repository::ErrRepositoryBusy))
      << busy.Status.error().message();
  EXPECT_TRUE(std::filesystem::exists(server_->share_path() + "/pc1/gc/temp/leftover"));

  backup->Release();
  // The server may take a moment to drop the other client's share mode.
  retention::GcResult ran;
  kv::testing::WaitUntil(
      [&] {
        ran = retention::GCUnusedWithReaders(root_a, nullptr);
        return ran.Status || !ran.Status.error().Is(repository::ErrRepositoryBusy);
      },
      std::chrono::seconds(10), std::chrono::milliseconds(200));
  ASSERT_TRUE(ran.Status) << ran.Status.error().message();
  EXPECT_EQ(ran.Files, 1);
  // While the collection holds its exclusive lease, a backup on the other PC is
  // refused in turn.
  auto maintenance = repository::AcquireMaintenanceLease(root_a);
  ASSERT_TRUE(maintenance) << maintenance.error().message();
  auto refused = repository::AcquireBackupLease(root_b);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(repository::ErrRepositoryBusy)) << refused.error().message();
}

}  // namespace
}  // namespace kv
