/*
 * Runs Send with in-memory sinks and small stage functions, then reads the captured bytes back
 * with TarReader, so the assertions are about the entries a receiver would get. Entries does that
 * reading and reports how the stream ended, which tells a cut between entries from one inside an
 * entry. The SendTest cases stage below the fixture's temporary folder, and several check that
 * nothing stays there; the StageFolders case unsets TMPDIR, since the choice between memory and
 * disk depends on it.
 */
#include "internal/spyglass/transfer/send.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "internal/base/eof.h"
#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/restore_staging.h"
#include "internal/spyglass/transfer/errors.h"
#include "internal/spyglass/transfer/stage.h"
#include "internal/spyglass/transfer/tar_stream.h"
#include "internal/spyglass/transfer/test_env.h"
#include "internal/spyglass/transfer/test_util.h"

namespace kv::spyglass::transfer {
namespace {

using testing::FileItem;
using testing::FolderItem;
using testing::MemorySink;
using testing::MemorySource;
using testing::StageFrom;
using testing::ToBytes;

struct Entry {
  std::string name;
  std::string content;
  bool operator==(const Entry&) const = default;
};

// The entries of a stream and the error that ended reading it ("EOF" for a whole one).
std::pair<std::vector<Entry>, std::string> Entries(const Bytes& stream) {
  MemorySource source(stream);
  auto reader = *TarReader::Open(source);
  std::vector<Entry> out;
  for (;;) {
    auto entry = reader->Next();
    if (!entry) return {out, entry.error().message()};
    // An entry joins the list only after its content was read whole; one cut off midway shows up
    // in the returned error instead.
    auto content = reader->ReadAll();
    if (!content) return {out, content.error().message()};
    out.push_back({entry->name, *content});
  }
}

class SendTest : public testing::TransferTest {};

TEST_F(SendTest, StreamsPlanFilesAndCompletion) {
  Plan plan;
  // The folder takes index 0 and gets no entry, so the names below start at files/1: the number is
  // the position in the plan, not a count of files.
  plan.Items = {FolderItem("Docs"), FileItem("Docs/a.txt", 5), FileItem("empty", 0),
                FileItem("big", 100000)};
  const std::string big(100000, 'b');
  MemorySink sink;
  std::vector<std::string> stage_files;
  auto sent = Send({}, sink, plan, StageFrom({{1, "hello"}, {3, big}}, &stage_files));
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  auto [entries, end] = Entries(sink.bytes);
  const std::vector<Entry> want = {{"plan.json", EncodePlan(plan)},
                                   {"files/1", "hello"},
                                   {"files/2", ""},
                                   {"files/3", big},
                                   {"complete.json", R"({"complete":true})"}};
  EXPECT_EQ(entries, want);
  EXPECT_EQ(end, "EOF");
  // One flush, right after the whole plan.json record.
  EXPECT_EQ(sink.flushes, std::vector<std::size_t>{1024});
  // One stage file per file item, always "payload" in one private folder.
  ASSERT_EQ(stage_files.size(), 3u);
  // Items 1 and 3 get the same path, which works because Send removes each staged file before it
  // asks for the next.
  EXPECT_EQ(stage_files[0], stage_files[2]);
  EXPECT_TRUE(stage_files[0].starts_with(tmp_ + "/kelvora-restore-"));
  EXPECT_TRUE(stage_files[0].ends_with("/payload"));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(SendTest, StageFolderIsPrivateAndEmptyForEachFile) {
  Plan plan;
  plan.Items = {FileItem("a", 1), FileItem("b", 1)};
  std::vector<std::string> checks;
  auto sent = Send({}, *std::make_unique<MemorySink>(), plan,
                   [&](std::size_t, const std::string& path) -> Result<> {
                     struct stat st;
                     const std::string folder = path.substr(0, path.rfind('/'));
                     if (::stat(folder.c_str(), &st) == 0) {
                       // Printed in decimal, so mode 0700 becomes 7 * 64 = 448.
                       checks.push_back(std::to_string(st.st_mode & 0777));
                     }
                     checks.push_back(std::filesystem::exists(path) ? "exists" : "new");
                     // Index 0 is passed for both items, so both get "x"; that suffices because
                     // each declares one byte and Send compares sizes, not content.
                     return StageFrom({{0, "x"}, {1, "y"}})(0, path);
                   });
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  EXPECT_EQ(checks, (std::vector<std::string>{"448", "new", "448", "new"}));  // 0700
}

TEST_F(SendTest, Failures) {
  Plan plan;
  plan.Items = {FileItem("a", 2), FileItem("b", 5)};
  static constexpr Sentinel kStageBroken{"catalog object missing"};
  // Only the last case takes this source's token; the others carry an empty one, which cannot be
  // stopped.
  std::stop_source stop;
  struct Case {
    std::string name;
    StageFunc stage;
    std::stop_token cancel;
    // Empty skips the comparison of messages.
    std::string want;
    std::vector<std::string> want_entries;
    // A stream that stops between two entries also reads as "EOF", so the absence of complete.json
    // is what shows it to be partial.
    std::string want_end = "EOF";  // how reading the partial stream ends
  };
  // The items declare 2 and 5 bytes. Four bytes for item 1 fail after files/0 went out whole;
  // three bytes for item 0 fail right after the plan. The size is compared before the header is
  // written, so the failed item leaves no entry.
  const std::vector<Case> cases = {
      {"staged file shorter",
       StageFrom({{0, "aa"}, {1, "bbbb"}}),
       {},
       "staged restore file size mismatch",
       {"plan.json", "files/0"}},
      {"staged file longer",
       StageFrom({{0, "aaa"}}),
       {},
       "staged restore file size mismatch",
       {"plan.json"}},
      {"stage function fails",
       [](std::size_t i, const std::string& p) -> Result<> {
         if (i == 1) return Error(kStageBroken);
         return StageFrom({{0, "aa"}})(i, p);
       },
       {},
       "catalog object missing",
       {"plan.json", "files/0"}},
      {"stage file never created",
       [](std::size_t, const std::string&) -> Result<> { return {}; },
       {},
       "",
       {"plan.json"}},
      {"cancelled while a file streams",
       [&](std::size_t i, const std::string& p) -> Result<> {
         // The request comes after Send's own test for item 0, so the header of files/0,
         // announcing 2 bytes, is still written. The first read in Copy then stops before any
         // content, and the reader meets the end inside the entry.
         if (i == 0) stop.request_stop();
         return StageFrom({{0, "aa"}, {1, "bbbbb"}})(i, p);
       },
       stop.get_token(),
       "restore cancelled",
       {"plan.json"},
       "unexpected EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemorySink sink;
    auto sent = Send(c.cancel, sink, plan, c.stage);
    ASSERT_FALSE(sent.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(sent.error().message(), c.want);
    }
    if (c.name == "stage function fails") {
      EXPECT_TRUE(Is(sent.error(), kStageBroken));
    }
    if (c.name == "stage file never created") {
      EXPECT_TRUE(IsNotFound(sent.error())) << sent.error().message();
    }
    auto [entries, end] = Entries(sink.bytes);
    std::vector<std::string> names;
    for (const Entry& e : entries) names.push_back(e.name);
    EXPECT_EQ(names, c.want_entries);
    // No complete.json, no end marker; a file that failed before its content has
    // no entry at all.
    EXPECT_EQ(end, c.want_end);
    EXPECT_TRUE(TempFolderEmpty());
  }
}

TEST_F(SendTest, SinkFailureIsReturned) {
  Plan plan;
  plan.Items = {FileItem("a", 70000)};
  MemorySink sink;
  // The content alone is 70000 bytes, so the sink gives out long before complete.json.
  sink.fail_after = 5000;
  auto sent = Send({}, sink, plan, StageFrom({{0, std::string(70000, 'a')}}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "sink closed");
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(SendTest, PlanSizeLimit) {
  Plan plan;
  plan.Items = {FolderItem("")};
  // The size of everything around an empty path. Each 'x' needs no JSON escape and adds one byte,
  // so filling up the difference lands exactly on the limit.
  const std::size_t base = EncodePlan(plan).size();
  plan.Items[0].Path.assign(static_cast<std::size_t>(kMaxPlanBytes) - base, 'x');
  ASSERT_EQ(EncodePlan(plan).size(), static_cast<std::size_t>(kMaxPlanBytes));
  MemorySink sink;
  ASSERT_TRUE(Send({}, sink, plan, StageFrom({})).has_value());
  EXPECT_GT(sink.bytes.size(), static_cast<std::size_t>(kMaxPlanBytes));

  plan.Items[0].Path.push_back('x');
  MemorySink too_large;
  auto sent = Send({}, too_large, plan, StageFrom({}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "restore plan too large");
  // The plan is measured before its header goes out, so not even a part of the record is written.
  EXPECT_TRUE(too_large.bytes.empty());
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(SendTest, ProtectStageKeepsOthersOut) {
  const std::string folder = tmp_dir_.Join("stage");
  // Made with a wider mode, so that the 0700 found below must come from protectStage.
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_TRUE(protectStage(folder).has_value());
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  if (::geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
  // Even root, who could change the mode, is refused a folder that belongs to another user.
  auto foreign = protectStage(folder);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_EQ(platform::Win32CodeOf(foreign.error()), platform::ERROR_ACCESS_DENIED);
}

TEST_F(SendTest, StageFolderCannotBeCreated) {
  ::setenv("TMPDIR", (tmp_ + "/missing").c_str(), 1);
  Plan plan;
  plan.Items = {FileItem("a", 0)};
  MemorySink sink;
  auto sent = Send({}, sink, plan, StageFrom({}));
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(IsNotFound(sent.error())) << sent.error().message();
  // Send opens its stage folder before it writes the plan, so this failure leaves the sink
  // untouched.
  EXPECT_TRUE(sink.bytes.empty());
}

}  // namespace
}  // namespace kv::spyglass::transfer

namespace kv::spyglass::transfer {
namespace {

// Without a temporary folder of its own ($TMPDIR), a stream stages its small
// payloads in the system's memory-backed temporary folder and its large ones in a
// second stage folder on disk; both are private and both go on Remove.
TEST(StageFoldersTest, SmallPayloadsInMemoryLargeOnesOnDisk) {
  const char* tmpdir = std::getenv("TMPDIR");
  // Copied before unsetenv, which may invalidate the pointer from getenv.
  const std::string saved = tmpdir ? tmpdir : "";
  ::unsetenv("TMPDIR");
  const std::string memory = platform::MemoryTempFolder();
  if (memory.empty()) {
    // GTEST_SKIP returns from the test, so the variable has to be put back first.
    if (!saved.empty()) ::setenv("TMPDIR", saved.c_str(), 1);
    GTEST_SKIP() << "no memory-backed temporary folder with room on this machine";
  }
  StageFolders folders;
  ASSERT_TRUE(folders.Open());
  struct Case {
    std::string name;
    std::int64_t size;
    std::string in;
  };
  // The sizes are merely declared; no such data is written. The last is 2^30 + 1 = 1073741825, one
  // byte over the limit, so PayloadFor picks the disk without looking at free memory.
  const std::vector<Case> cases = {
      {"small", 5, memory + "/" + kStageFolderPrefix},
      {"a few MiB", 3 << 20, memory + "/" + kStageFolderPrefix},
      {"large", kMemoryPayloadMax + 1, platform::TempFolder() + "/" + kStageFolderPrefix},
  };
  std::vector<std::string> folders_made;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = folders.PayloadFor(c.size);
    ASSERT_TRUE(path) << path.error().message();
    EXPECT_TRUE(path->starts_with(c.in)) << *path;
    EXPECT_TRUE(path->ends_with(std::string("/") + kStageFileName)) << *path;
    const std::string folder = path->substr(0, path->rfind('/'));
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Leaves a file behind, so Remove has to delete folders that are not empty.
    std::ofstream(*path) << "x";
    folders_made.push_back(folder);
  }
  folders.Remove();
  for (const std::string& folder : folders_made) {
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
  }
  if (!saved.empty()) ::setenv("TMPDIR", saved.c_str(), 1);
}

}  // namespace
}  // namespace kv::spyglass::transfer
