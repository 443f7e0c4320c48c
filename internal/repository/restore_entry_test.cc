/*
 * Restores catalog rows to a temporary folder and checks the content, times, attributes and
 * leftovers on disk. Rows and their objects come from a ContentRepository, and most restores go
 * through the public RestoreEntry on the local file system. Tests that need a failure or a stop at
 * an exact step call restoreEntry with a file system that injects errors or runs a hook before
 * each write. The failure tests turn on one boundary: until the file is closed successfully an
 * error removes it, and after that the file stays. The last tests cover ensureDir and the folder
 * set that restores can share.
 */
#include "internal/repository/restore_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "internal/base/native_file.h"
#include "internal/objectstore/errors.h"
#include "internal/platform/fs/testing/fault_file_system.h"
#include "internal/repository/cancel.h"
#include "internal/repository/file_read_testing.h"

namespace kv::repository {
namespace {

using platform::FILE_ATTRIBUTE_ARCHIVE;
using platform::FILE_ATTRIBUTE_DIRECTORY;
using platform::FILE_ATTRIBUTE_HIDDEN;
using platform::FILE_ATTRIBUTE_NORMAL;
using platform::FILE_ATTRIBUTE_READONLY;
using platform::testing::FaultInjectingFileSystem;
using platform::testing::FsOp;
using testing::ContentRepository;
using testing::Row;
using testing::Text;

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Does not follow links, so a dangling link counts as existing. A path that cannot be examined
// also counts as existing, which keeps the "nothing was left behind" checks strict.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// A read failure becomes part of the returned text, so a comparison fails and shows the reason.
std::string ReadText(const std::string& path) {
  auto b = ReadWholeFile(path);
  return b ? Text(*b) : "error: " + b.error().message();
}

// Keeps the nanoseconds, since some rows carry times such as 5 ns past the second. A failed stat
// gives a default Time.
Time ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Time();
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Call it before reading the file's content, because a read may move the access time.
Time AccessTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Time();
  return Time::FromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
}

// A failure gives 0xffffffff, which none of the expected attribute values equals.
std::uint32_t Attributes(const std::string& path) {
  auto a = platform::LocalFileSystem().GetAttributes(path);
  return a ? *a : 0xffffffff;
}

// The local file system with a hook run before every write of a created file.
class HookFileSystem final : public platform::FileSystem {
 public:
  // Copied into each file when it is created, so it must be set before the restore starts. An
  // empty function does nothing.
  std::function<void()> before_write;

  Result<> MakeFolders(const std::string& path, int mode) override {
    return base_.MakeFolders(path, mode);
  }
  Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& path,
                                                                  int mode) override {
    // The real file is created first; a failure there is returned as it is and no wrapper is made.
    KV_ASSIGN_OR_RETURN(auto file, base_.CreateExclusive(path, mode));
    return std::unique_ptr<platform::WritableFile>(new File(std::move(file), before_write));
  }
  Result<> FlushFolder(const std::string& path) override { return base_.FlushFolder(path); }
  Result<> Rename(const std::string& from, const std::string& to) override {
    return base_.Rename(from, to);
  }
  Result<> RenameNoReplace(const std::string& from, const std::string& to) override {
    return base_.RenameNoReplace(from, to);
  }
  Result<> Remove(const std::string& path) override { return base_.Remove(path); }
  Result<Bytes> ReadFile(const std::string& path) override { return base_.ReadFile(path); }
  Result<std::uint32_t> GetAttributes(const std::string& path) override {
    return base_.GetAttributes(path);
  }
  Result<> SetAttributes(const std::string& path, std::uint32_t attributes) override {
    return base_.SetAttributes(path, attributes);
  }
  Result<std::uint32_t> EnableBackupPrivilege() override { return base_.EnableBackupPrivilege(); }

 private:
  class File final : public platform::WritableFile {
   public:
    File(std::unique_ptr<platform::WritableFile> base, std::function<void()> hook)
        : base_(std::move(base)), hook_(std::move(hook)) {}
    Result<> Write(ByteView bytes) override {
      // Runs before the bytes are passed on. A stop requested here does not hold back the current
      // write; the restore notices it at its next check.
      if (hook_) hook_();
      return base_->Write(bytes);
    }
    Result<> SetPermission(int permission) override { return base_->SetPermission(permission); }
    Result<> Flush() override { return base_->Flush(); }
    Result<> Close() override { return base_->Close(); }

   private:
    std::unique_ptr<platform::WritableFile> base_;
    std::function<void()> hook_;
  };

  // Everything reaches the real disk, so tests can inspect the result with ordinary file calls.
  platform::FileSystem& base_ = platform::LocalFileSystem();
};

class RestoreEntryTest : public ::testing::Test {
 protected:
  std::string Target(const std::string& rel) const { return out_.path() + "/" + rel; }

  // Flushing is on by default, so plain restores also take the flush step. No set of created
  // folders is involved on this path.
  Result<> Restore(const FileEntry& entry, const std::string& target, bool verify = false,
                   bool sync = true) const {
    RestoreRequest r;
    r.Entry = entry;
    r.Target = target;
    r.Verify = verify;
    r.Sync = sync;
    return repo_.reader().RestoreEntry(r);
  }

  ContentRepository repo_;
  kv::testing::TempDir out_;
};

TEST_F(RestoreEntryTest, FilesWithContentTimeAndAttributes) {
  FileEntry chunked =
      repo_.Chunked("a/chunked.txt", {Str("hello "), Str("chunked "), Str("world")});
  chunked.Attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE;
  FileEntry single = repo_.Single("single.txt", Str("one object"));
  // The directory bit makes no sense on a file: the restored file is expected to carry only the
  // read-only attribute.
  single.Attributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY;
  single.ModifiedAt = Time::FromUnix(1300000000, 5);
  // The row's size is not compared with what the objects hold.
  single.Size = 3;
  // A chunk list without chunks is valid and must give a file of zero bytes.
  FileEntry empty = Row("empty.txt", 0, kVersionChunkList);
  empty.ModifiedAt = Time::FromUnix(1000000000, 999999999);
  FileEntry image =
      repo_.Chunked("@partition/d0/p1", {Str("AAAA"), Str("BBBB")}, kVersionPartitionImage);
  // The second chunk claims offset 1 MiB, yet the expected result is the eight bytes "AAAABBBB":
  // restoring joins chunks back to back and leaves no hole.
  image.Chunks[1].Offset = 1 << 20;

  struct Case {
    FileEntry entry;
    std::string target;
    std::string want;
    std::uint32_t attributes;
  };
  const std::vector<Case> cases = {
      {chunked, "deep/er/chunked.txt", "hello chunked world",
       FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE},
      {single, "single.txt", "one object", FILE_ATTRIBUTE_READONLY},
      {empty, "empty.txt", "", FILE_ATTRIBUTE_NORMAL},
      {image, "image.bin", "AAAABBBB", FILE_ATTRIBUTE_NORMAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    for (bool verify : {false, true}) {
      const std::string target = Target((verify ? "v/" : "n/") + c.target);
      // `verify` also serves as the sync flag, so the two rounds cover unchecked without flush and
      // checked with flush. Each round has its own folder, because a target that already exists
      // would be refused.
      auto r = Restore(c.entry, target, verify, verify);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // The access time first: reading the file may move it.
      EXPECT_EQ(AccessTime(target), c.entry.ModifiedAt);
      EXPECT_EQ(ModTime(target), c.entry.ModifiedAt);
      EXPECT_EQ(ReadText(target), c.want);
      EXPECT_EQ(Attributes(target), c.attributes);
    }
  }
}

TEST_F(RestoreEntryTest, FoldersWithParentsAndAttributes) {
  FileEntry folder = Row("a/b", 0, kVersionMetadataOnly);
  // The type bit has to be dropped before the mode reaches the file system; only 0750 is a
  // permission.
  folder.Mode = kModeDir | 0750;
  folder.Attributes = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN;
  const std::string target = Target("x/y/b");
  CreatedFolders created;
  RestoreRequest r{folder, target, false, true, {}};
  auto made = repo_.reader().restoreEntry(&created, r);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(target));
  // Only the target itself is recorded. Its parent "x/y" was made on the way but is not in the
  // set, so a later ensureDir for it would go to the file system again.
  EXPECT_TRUE(created.Contains(target));
  EXPECT_FALSE(created.Contains(Target("x/y")));
  EXPECT_EQ(Attributes(target), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~static_cast<unsigned>(umask(umask(0))));

  // Restoring onto an existing folder is fine.
  EXPECT_TRUE(repo_.reader().RestoreEntry(r).has_value());

  // An attribute failure does not fail a folder.
  FaultInjectingFileSystem fs;
  fs.FailNth(FsOp::kSetAttributes, 1);
  r.Target = Target("other");
  auto quiet = repo_.reader().restoreEntry(nullptr, r, fs);
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message();
  EXPECT_TRUE(std::filesystem::is_directory(r.Target));
  // Shows that the injected failure was really reached, so the success above is not due to the
  // attributes being skipped.
  EXPECT_EQ(fs.Calls(FsOp::kSetAttributes), 1);

  // A folder that cannot be made is an error.
  std::ofstream(Target("plain")) << "x";
  // A regular file stands where a parent folder is needed.
  r.Target = Target("plain/sub");
  EXPECT_FALSE(repo_.reader().RestoreEntry(r).has_value());
}

TEST_F(RestoreEntryTest, ExistingTargetIsLeftUntouched) {
  const FileEntry e = repo_.Single("a.txt", Str("new content"));
  const std::string target = Target("a.txt");
  std::ofstream(target) << "old";
  auto r = Restore(e, target);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsExist(r.error())) << r.error().message();
  // Cleanup starts only after the exclusive create has succeeded. If it also ran when the create
  // failed, the user's old file would be deleted here.
  EXPECT_EQ(ReadText(target), "old");
}

TEST_F(RestoreEntryTest, NothingIsWrittenThroughALinkAtTheTarget) {
  const FileEntry e = repo_.Single("a.txt", Str("content"));
  kv::testing::TempDir elsewhere;
  const std::string outside = elsewhere.path() + "/outside.txt";
  const std::string target = Target("link.txt");
  // The link dangles, so an ordinary create would follow it and make the outside file. An
  // exclusive create must refuse the link, and the link itself must survive.
  std::filesystem::create_symlink(outside, target);
  auto r = Restore(e, target);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsExist(r.error())) << r.error().message();
  EXPECT_FALSE(Exists(outside));
  EXPECT_TRUE(std::filesystem::is_symlink(target));
}

TEST_F(RestoreEntryTest, RelativeTarget) {
  FileEntry e = repo_.Single("a.txt", Str("content"));
  e.Attributes = FILE_ATTRIBUTE_HIDDEN;
  // Attributes are set through an absolute path, so a relative target has to be converted first.
  // The checks below read through the absolute name to show that the same file was meant.
  const std::string target = std::filesystem::relative(out_.path()).string() + "/rel/a.txt";
  ASSERT_NE(target.front(), '/');
  auto r = Restore(e, target);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(Attributes(Target("rel/a.txt")), FILE_ATTRIBUTE_HIDDEN);
  EXPECT_EQ(ReadText(Target("rel/a.txt")), "content");
}

TEST_F(RestoreEntryTest, FailuresBeforeTheCloseLeaveNoTarget) {
  FileEntry bad_id = repo_.Single("bad.txt", Str("x"));
  bad_id.ObjectID = "xyz";
  FileEntry missing = repo_.Chunked("m.txt", {Str("a"), Str("b")});
  // Sixty-four hex digits parse as an ID, but no object has it. The first chunk is already written
  // by the time this fails, so there is a partial file to remove.
  missing.Chunks[1].ObjectID = std::string(64, 'c');
  FileEntry short_chunk = repo_.Chunked("s.txt", {Str("abc"), Str("de")});
  // The object holds two bytes, "de", while the row claims three.
  short_chunk.Chunks[1].LogicalSize = 3;
  objectstore::ObjectID other{};
  other.fill(0x42);
  FileEntry forged = Row("f.txt", 4, kVersionSingleObject);
  // The object is stored under an ID that does not belong to its content. It still opens, so only
  // the keyed-ID check can tell.
  forged.ObjectID = repo_.PublishAs(Str("evil"), other);

  struct Case {
    std::string name;
    FileEntry entry;
    bool verify;
    std::string message;  // empty: not found
  };
  const std::vector<Case> cases = {
      {"bad id", bad_id, false, "invalid object id"},
      {"missing chunk", missing, false, ""},
      {"short chunk", short_chunk, false, "chunk logical size mismatch"},
      {"forged with verification", forged, true, "keyed object ID mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = Target(c.name);
    auto r = Restore(c.entry, target, c.verify);
    ASSERT_FALSE(r.has_value());
    if (c.message.empty()) {
      EXPECT_TRUE(IsNotFound(r.error())) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_FALSE(Exists(target));
  }
  // The same row restores when verification is off, which shows that the failure above came from
  // the check and not from a damaged object.
  ASSERT_TRUE(Restore(forged, Target("forged unverified"), false).has_value());
  EXPECT_EQ(ReadText(Target("forged unverified")), "evil");

  // Objects under another repository key do not open.
  Reader wrong = repo_.reader();
  // Only the object key is changed. The object is found but fails authentication, and the target
  // that was already created must go.
  wrong.ObjectKey = testing::MachineKey(200);
  RestoreRequest req{repo_.Single("k.txt", Str("k")), Target("wrong key"), false, false, {}};
  auto r = wrong.RestoreEntry(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), objectstore::ErrAuthenticationFailed)) << r.error().message();
  EXPECT_FALSE(Exists(req.Target));
}

TEST_F(RestoreEntryTest, WriteFlushAndCloseFailuresRemoveTheTarget) {
  const FileEntry e = repo_.Chunked("a.txt", {Str("abc"), Str("def")});
  for (FsOp op : {FsOp::kWrite, FsOp::kFlush, FsOp::kClose}) {
    SCOPED_TRACE(platform::testing::FsOpName(op));
    FaultInjectingFileSystem fs;
    // The second write is the one that fails, so "abc" is already in the file and the removal
    // concerns a partial one. Flush and close are called once per restore, so their first call
    // fails.
    fs.FailNth(op, op == FsOp::kWrite ? 2 : 1);
    const std::string target = Target(platform::testing::FsOpName(op));
    // Sync must be on, or the flush case would never reach the failing call.
    RestoreRequest r{e, target, false, true, {}};
    auto got = repo_.reader().restoreEntry(nullptr, r, fs);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), FaultInjectingFileSystem::DefaultError().message());
    EXPECT_FALSE(Exists(target));
  }
}

TEST_F(RestoreEntryTest, SyncFlushesOnlyWhenAsked) {
  const FileEntry e = repo_.Single("a.txt", Str("abc"));
  for (bool sync : {false, true}) {
    FaultInjectingFileSystem fs;
    RestoreRequest r{e, Target(sync ? "synced" : "unsynced"), false, sync, {}};
    ASSERT_TRUE(repo_.reader().restoreEntry(nullptr, r, fs).has_value());
    EXPECT_EQ(fs.Calls(FsOp::kFlush), sync ? 1 : 0);
  }
}

TEST_F(RestoreEntryTest, AttributeFailureOfAFileKeepsTheFile) {
  const FileEntry e = repo_.Single("a.txt", Str("abc"));
  FaultInjectingFileSystem fs;
  // Attributes are set last, after the close and the times. The error is returned, but the file
  // keeps its full content and its modification time.
  fs.FailNth(FsOp::kSetAttributes, 1);
  RestoreRequest r{e, Target("a.txt"), false, true, {}};
  auto got = repo_.reader().restoreEntry(nullptr, r, fs);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "SetFileAttributes: " + FaultInjectingFileSystem::DefaultError().message());
  EXPECT_EQ(ReadText(r.Target), "abc");
  EXPECT_EQ(ModTime(r.Target), e.ModifiedAt);
}

TEST_F(RestoreEntryTest, Cancellation) {
  const FileEntry e = repo_.Chunked("a.txt", {Str("abc"), Str("def"), Str("ghi")});

  // Before the start: nothing is created, not even the parent folder.
  std::stop_source before;
  before.request_stop();
  // Sync is on for the rounds below as well: the check that catches the stop at write 3 belongs to
  // the flush step.
  RestoreRequest r{e, Target("before/a.txt"), false, true, before.get_token()};
  auto got = repo_.reader().RestoreEntry(r);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsCancelled(got.error()));
  EXPECT_FALSE(Exists(Target("before")));

  // Between two chunks, and before the flush: the partial file is removed.
  for (int stop_at_write : {1, 3}) {
    SCOPED_TRACE(stop_at_write);
    std::stop_source source;
    HookFileSystem fs;
    int writes = 0;
    fs.before_write = [&] {
      if (++writes == stop_at_write) source.request_stop();
    };
    // The earlier token has already been stopped, so each round needs a fresh source or the
    // restore would end before its first write.
    r.Context = source.get_token();
    r.Target = Target("during" + std::to_string(stop_at_write));
    got = repo_.reader().restoreEntry(nullptr, r, fs);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsCancelled(got.error()));
    EXPECT_EQ(writes, stop_at_write);
    EXPECT_FALSE(Exists(r.Target));
  }
}

TEST(EnsureDirTest, CreatesEachFolderOnceWithASet) {
  kv::testing::TempDir dir;
  FaultInjectingFileSystem fs;
  CreatedFolders created;
  EXPECT_TRUE(ensureDir(&created, "", 0700, fs).has_value());
  EXPECT_TRUE(ensureDir(&created, ".", 0700, fs).has_value());
  EXPECT_EQ(fs.Calls(FsOp::kMakeFolders), 0);

  const std::string folder = dir.path() + "/a/b";
  ASSERT_TRUE(ensureDir(&created, folder, 0700, fs).has_value());
  ASSERT_TRUE(ensureDir(&created, folder, 0700, fs).has_value());
  // The second call is answered from the set and never reaches the file system.
  EXPECT_EQ(fs.Calls(FsOp::kMakeFolders), 1);
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_TRUE(created.Contains(folder));
  // Without a set every call goes to the file system, and a folder that already exists is not an
  // error.
  ASSERT_TRUE(ensureDir(nullptr, folder, 0700, fs).has_value());
  EXPECT_EQ(fs.Calls(FsOp::kMakeFolders), 2);

  // A failure records nothing.
  fs.FailNth(FsOp::kMakeFolders, 1);
  EXPECT_FALSE(ensureDir(&created, dir.path() + "/c", 0700, fs).has_value());
  // A folder is recorded only after it was made, so a later attempt tries again instead of
  // trusting a folder that is not there.
  EXPECT_FALSE(created.Contains(dir.path() + "/c"));
}

TEST(EnsureDirTest, ConcurrentRestoresShareOneSet) {
  kv::testing::TempDir dir;
  CreatedFolders created;
  std::vector<std::jthread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Each worker runs through the same ten folders, shifted by its number: worker 3 starts at
        // f3. Two workers may both miss a folder in the set and both make it, which must succeed
        // for both.
        const std::string folder = dir.path() + "/f" + std::to_string((i + t) % 10);
        EXPECT_TRUE(ensureDir(&created, folder, 0700).has_value());
      }
    });
  }
  // Destroying the jthreads joins them, so the set is complete before it is checked.
  workers.clear();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(created.Contains(dir.path() + "/f" + std::to_string(i)));
}

}  // namespace
}  // namespace kv::repository
