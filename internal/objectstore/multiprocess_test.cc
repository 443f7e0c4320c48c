// Several processes writing one repository at once, as several backups do.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "internal/base/native_file.h"
#include "internal/objectstore/id.h"
#include "internal/objectstore/store.h"
#include "internal/objectstore/testing_helpers.h"
#include "internal/platform/fs/file_lock.h"

namespace kv::objectstore {
namespace {

using kv::testing::TempDir;
using testing::CompressibleContent;
using testing::HookClock;
using testing::RandomContent;

constexpr std::size_t kBlock = 4 << 20;
constexpr int kProcesses = 4;
constexpr int kBlocksPerProcess = 8;
constexpr int kDistinctBlocks = 12;  // so that the processes' sets overlap

Bytes Block(int i) {
  return i % 2 ? RandomContent(kBlock, 100 + i) : CompressibleContent(kBlock, 200 + i);
}

// The writer's calling order for one block: ID, reuse check, encode, publish.
Result<> WriteBlock(const Store& store, const Bytes& content) {
  ObjectID id = store.ID(content);
  KV_ASSIGN_OR_RETURN(bool exists, store.ReuseExistingForWrite(id, content.size()));
  if (exists) return {};
  KV_ASSIGN_OR_RETURN(Encoded enc, store.EncodeWithID(content, id));
  KV_ASSIGN_OR_RETURN(ObjectID published, store.PublishEncoded(enc.bytes, enc.header));
  if (published != id) return Error("published under another ID");
  return {};
}

// Runs `body` in a child process that waits for `start` to be readable; returns
// its pid. The child exits 0 when `body` succeeds, else prints the error.
template <class Body>
pid_t Spawn(int start, Body body) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  char go;
  if (read(start, &go, 1) != 1) _exit(3);
  auto r = body();
  if (!r) {
    std::fprintf(stderr, "child %d: %s\n", getpid(), r.error().message().c_str());
    _exit(1);
  }
  _exit(0);
}

TEST(MultiProcessTest, OverlappingWritersLeaveOnlyValidObjects) {
  TempDir dir;
  Store store{dir.path(), Bytes(32, 7)};
  std::vector<Bytes> blocks;
  for (int i = 0; i < kDistinctBlocks; ++i) blocks.push_back(Block(i));

  // An abandoned partial file of block 0, left by a crashed writer.
  const std::string planted = store.PathOf(store.ID(blocks[0]));
  {
    auto enc = store.EncodeWithID(blocks[0], store.ID(blocks[0]));
    ASSERT_TRUE(MakeDirs(ParentDir(planted), 0700).has_value());
    std::ofstream(planted, std::ios::binary)
        .write(reinterpret_cast<const char*>(enc->bytes.data()), 70000);
  }

  int start[2];
  ASSERT_EQ(pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    children.push_back(Spawn(start[0], [&, p]() -> Result<> {
      // Every process starts with block 0 and then takes its own overlapping share.
      std::vector<int> order = {0};
      for (int k = 1; k < kBlocksPerProcess; ++k) order.push_back((p * 3 + k) % kDistinctBlocks);
      std::shuffle(order.begin() + 1, order.end(), std::mt19937(p));
      for (int i : order) KV_TRY_CTX(WriteBlock(store, blocks[i]), "block " + std::to_string(i));
      return {};
    }));
  }
  close(start[0]);
  // All children start at once.
  ASSERT_EQ(write(start[1], std::string(kProcesses, 'g').data(), kProcesses), kProcesses);
  close(start[1]);

  std::set<int> written;
  for (int p = 0; p < kProcesses; ++p) {
    written.insert(0);
    for (int k = 1; k < kBlocksPerProcess; ++k) written.insert((p * 3 + k) % kDistinctBlocks);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed: " << status;
  }

  std::set<std::string> want_files;
  for (int i : written) {
    SCOPED_TRACE(i);
    ObjectID id = store.ID(blocks[i]);
    want_files.insert(store.PathOf(id));
    auto got = store.Get(id, /*verify=*/true);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, blocks[i]);
  }
  // Nothing but the objects: no partial or stray file anywhere.
  std::set<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) files.insert(e.path().string());
  }
  EXPECT_EQ(files, want_files);
}

// A writer in another process is still writing its object under its lock; the
// clean-up of this process sees a corrupt file of unchanging size and leaves it.
TEST(MultiProcessTest, SlowWriterInAnotherProcessKeepsItsFile) {
  TempDir dir;
  HookClock clock;
  Store store{dir.path(), Bytes(32, 7), &clock};
  Bytes content = RandomContent(100000, 1);
  ObjectID id = store.ID(content);
  const std::string path = store.PathOf(id);
  ASSERT_TRUE(MakeDirs(ParentDir(path), 0700).has_value());

  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || !platform::LockFileEx(fd, platform::LOCKFILE_EXCLUSIVE_LOCK, 0, 1)) _exit(2);
    auto enc = store.EncodeWithID(content, id);
    if (write(fd, enc->bytes.data(), 5000) != 5000) _exit(2);
    char c = 'y';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);  // stalls until the parent has looked
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  auto r = store.ReuseExistingForWrite(id, content.size());
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("corrupt object cannot be replaced"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(std::filesystem::file_size(path), 5000u);
  ASSERT_EQ(write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Once that writer is gone for good, its abandoned file is healed.
  auto healed = store.ReuseExistingForWrite(id, content.size());
  ASSERT_TRUE(healed.has_value()) << healed.error().message();
  EXPECT_FALSE(*healed);
  EXPECT_FALSE(std::filesystem::exists(path));
  for (int p : {ready[0], ready[1], done[0], done[1]}) close(p);
}

// A writer whose write fails part-way (here: the file-size limit) removes its own
// half-written file and returns the error.
TEST(MultiProcessTest, FailedPublicationLeavesNoFile) {
  TempDir dir;
  Store store{dir.path(), Bytes(32, 7)};
  Bytes content = RandomContent(100000, 5);
  ObjectID id = store.ID(content);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    auto enc = store.EncodeWithID(content, id);
    auto r = store.PublishEncoded(enc->bytes, enc->header);
    _exit(!r && r.error().Has(std::errc::file_too_large) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(std::filesystem::exists(store.PathOf(id)));
  EXPECT_TRUE(std::filesystem::is_directory(ParentDir(store.PathOf(id))));
}

}  // namespace
}  // namespace kv::objectstore
