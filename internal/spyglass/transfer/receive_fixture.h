/*
 * Gives restore tests a private drive, a swappable file system and a recorder for progress. SetUp
 * builds the folders and the machine description, Run feeds a stream from memory through Receive
 * with the environment from Env, and the tests then compare the returned result, the recorded
 * reports and the files on disk. A test that wants a step to fail or interfere derives from the
 * pass-through file system and points fs_ at its object before calling Run.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/platform/core/native_path.h"
#include "internal/platform/fs/file_system.h"
#include "internal/platform/fs/testing/fault_file_system.h"
#include "internal/spyglass/transfer/errors.h"
#include "internal/spyglass/transfer/receive.h"
#include "internal/spyglass/transfer/tar_stream.h"
#include "internal/spyglass/transfer/test_env.h"
#include "internal/spyglass/transfer/test_util.h"

namespace kv::spyglass::transfer::testing {

using Files = std::map<std::string, std::string>;

// Receive tests restore onto a drive D: whose root is the test folder's "d", beside
// a folder "outside" that nothing may touch.

inline constexpr std::uint32_t kHidden = platform::FILE_ATTRIBUTE_HIDDEN;
inline constexpr std::uint32_t kReadOnlyArchive =
    platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_ARCHIVE;

// Success gives the empty string, so one string comparison checks both the outcome and the exact
// message.
inline std::string Text(const Result<>& r) { return r ? "" : r.error().message(); }

// A FileSystem that passes every call to the local one; a test overrides the steps
// it meddles with.
class LocalPassThroughFileSystem : public platform::FileSystem {
 public:
  Result<> MakeFolders(const std::string& p, int m) override { return base().MakeFolders(p, m); }
  Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& p,
                                                                  int m) override {
    return base().CreateExclusive(p, m);
  }
  Result<> FlushFolder(const std::string& p) override { return base().FlushFolder(p); }
  Result<> Rename(const std::string& f, const std::string& t) override {
    return base().Rename(f, t);
  }
  Result<> RenameNoReplace(const std::string& f, const std::string& t) override {
    return base().RenameNoReplace(f, t);
  }
  Result<> Remove(const std::string& p) override { return base().Remove(p); }
  Result<Bytes> ReadFile(const std::string& p) override { return base().ReadFile(p); }
  Result<std::uint32_t> GetAttributes(const std::string& p) override {
    return base().GetAttributes(p);
  }
  Result<> SetAttributes(const std::string& p, std::uint32_t a) override {
    return base().SetAttributes(p, a);
  }
  Result<std::uint32_t> EnableBackupPrivilege() override { return base().EnableBackupPrivilege(); }

 protected:
  // Each method forwards here and not to a sibling, so overriding Rename, for example, leaves
  // RenameNoReplace untouched. An override can call this to carry out the real step before or
  // after its own work.
  static platform::FileSystem& base() { return platform::LocalFileSystem(); }
};

class ReceiveTest : public TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    drive_ = tmp_dir_.Join("d");
    outside_ = tmp_dir_.Join("outside");
    ::mkdir(drive_.c_str(), 0700);
    ::mkdir(outside_.c_str(), 0700);
    // A known file outside the drive makes a write, change or removal there show up in Disk().
    WriteFile(outside_ + "/secret", "keep");
    platform::DriveLetter d;
    d.letter = 'D';
    d.root = drive_;
    machine_.letters.push_back(d);
  }

  static void WriteFile(const std::string& path, const std::string& content) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // A failed assertion returns from this helper only; the calling test goes on unless it checks
    // for fatal failures.
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  // The result points into the fixture and owns nothing, so it must not outlive the test.
  ReceiveEnv Env() { return ReceiveEnv{fs_, &machine_, &random_}; }

  Result<> Run(const Bytes& stream, std::string_view destination, bool exact,
               std::string_view conflict, std::stop_token cancel = {}) {
    MemorySource source(stream, 3000);
    // Reports are appended on every call, so a second Run in one test adds to those of the first,
    // while reads_ holds the last run's count only.
    auto result = Receive(
        cancel, source, destination, exact, conflict,
        [&](const Plan&, const Progress& p) { reports_.push_back(p); }, Env());
    reads_ = source.reads;
    return result;
  }

  // The files and folders below the drive root and in the outside folder.
  Files Disk() { return Tree(tmp_dir_.path()); }
  Files DriveFiles() { return Tree(drive_); }

  std::string drive_;
  std::string outside_;
  platform::MachineDescription machine_;
  FixedRandom random_;
  // Not owned: a replacement must live until Run has returned.
  platform::FileSystem* fs_ = &platform::LocalFileSystem();
  std::vector<Progress> reports_;
  int reads_ = 0;
};

}  // namespace kv::spyglass::transfer::testing
