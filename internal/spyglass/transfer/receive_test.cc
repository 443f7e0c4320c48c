#include "internal/spyglass/transfer/receive.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/platform/file_system.h"
#include "internal/platform/native_path.h"
#include "internal/platform/testing/fault_file_system.h"
#include "internal/spyglass/transfer/errors.h"
#include "internal/spyglass/transfer/tar_stream.h"
#include "internal/spyglass/transfer/test_env.h"
#include "internal/spyglass/transfer/test_util.h"

namespace kv::spyglass::transfer {
namespace {

using testing::FileItem;
using testing::FolderItem;
using testing::MemorySink;
using testing::MemorySource;
using testing::StreamOf;
using testing::ToBytes;
using testing::Tree;
using Files = std::map<std::string, std::string>;

constexpr std::uint32_t kHidden = platform::FILE_ATTRIBUTE_HIDDEN;
constexpr std::uint32_t kReadOnlyArchive =
    platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_ARCHIVE;

std::string Text(const Result<>& r) { return r ? "" : r.error().message(); }

class ReceiveTest : public testing::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    drive_ = tmp_dir_.Join("d");
    outside_ = tmp_dir_.Join("outside");
    ::mkdir(drive_.c_str(), 0700);
    ::mkdir(outside_.c_str(), 0700);
    WriteFile(outside_ + "/secret", "keep");
    platform::DriveLetter d;
    d.letter = 'D';
    d.root = drive_;
    machine_.letters.push_back(d);
  }

  static void WriteFile(const std::string& path, const std::string& content) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }

  ReceiveEnv Env() { return ReceiveEnv{fs_, &machine_, &random_}; }

  Result<> Run(const Bytes& stream, std::string_view destination, bool exact,
               std::string_view conflict, std::stop_token cancel = {}) {
    MemorySource source(stream, 3000);
    auto result = Receive(cancel, source, destination, exact, conflict,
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
  platform::FileSystem* fs_ = &platform::LocalFileSystem();
  std::vector<Progress> reports_;
  int reads_ = 0;
};

TEST_F(ReceiveTest, RestoresFoldersAndFilesWithTimesAndAttributes) {
  Plan plan;
  plan.Items = {FolderItem("Docs"), FileItem("Docs/a.txt", 5), FileItem("Docs/sub/empty", 0),
                FileItem("big.bin", 70000), FolderItem("Docs/deep")};
  plan.Items[0].Attributes = kHidden;
  plan.Items[1].ModifiedAt = Time::FromUnix(1714979289, 500000000);
  plan.Items[1].Attributes = kReadOnlyArchive;
  plan.Items[1].Mode = 0644;
  const std::string big(70000, 'z');
  const Bytes stream = StreamOf(plan, {{1, "hello"}, {3, big}});
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);

  ASSERT_EQ(Text(Run(stream, "D:\\out", false, "")), "");

  auto& fs = platform::LocalFileSystem();
  EXPECT_EQ(*fs.GetAttributes(drive_ + "/out/Docs"), kHidden | platform::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(*fs.GetAttributes(drive_ + "/out/Docs/a.txt"), kReadOnlyArchive);
  EXPECT_EQ(*fs.GetAttributes(drive_ + "/out/Docs/sub/empty"), platform::FILE_ATTRIBUTE_NORMAL);
  struct stat st;
  ASSERT_EQ(::stat((drive_ + "/out/Docs/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1714979289);
  EXPECT_EQ(st.st_mtim.tv_nsec, 500000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1714979289);
  // Without a time, a file keeps the time at which it was written.
  ASSERT_EQ(::stat((drive_ + "/out/big.bin").c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, std::chrono::system_clock::to_time_t(before));
  EXPECT_EQ(DriveFiles(), (Files{{"out/", ""},
                                 {"out/Docs/", ""},
                                 {"out/Docs/a.txt", "hello"},
                                 {"out/Docs/sub/", ""},
                                 {"out/Docs/sub/empty", ""},
                                 {"out/Docs/deep/", ""},
                                 {"out/big.bin", big}}));
  EXPECT_TRUE(TempFolderEmpty());

  // Progress: the plan, then each item in order, content in pieces of up to 32 KiB.
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_[0].Index, -1);
  std::vector<int> completed;
  std::int64_t last_bytes = 0;
  for (std::size_t i = 1; i < reports_.size(); ++i) {
    const Progress& p = reports_[i];
    EXPECT_GE(p.Index, completed.empty() ? 0 : completed.back());
    EXPECT_FALSE(p.Skipped);
    if (p.Complete) {
      EXPECT_EQ(p.Bytes, 0);
      completed.push_back(p.Index);
      last_bytes = 0;
    } else {
      EXPECT_GT(p.Bytes, last_bytes);
      EXPECT_LE(p.Bytes - last_bytes, 32768);
      last_bytes = p.Bytes;
    }
  }
  EXPECT_EQ(completed, (std::vector<int>{0, 1, 2, 3, 4}));
  std::vector<std::int64_t> big_pieces;
  for (const Progress& p : reports_) {
    if (p.Index == 3 && !p.Complete) big_pieces.push_back(p.Bytes);
  }
  EXPECT_EQ(big_pieces.back(), 70000);
  EXPECT_GE(big_pieces.size(), 3u);
}

TEST_F(ReceiveTest, ConflictPolicies) {
  Plan plan;
  plan.Items = {FileItem("b.txt", 3), FileItem("a.txt", 3), FileItem("c.txt", 1)};
  const Bytes stream = StreamOf(plan, {{0, "bee"}, {1, "new"}, {2, "c"}});
  struct Case {
    std::string conflict;
    std::string want_err;
    Files want;
    bool skipped = false;
  };
  const std::vector<Case> cases = {
      {"", "file already exists", {{"a.txt", "old"}, {"b.txt", "bee"}}},
      {"error", "file already exists", {{"a.txt", "old"}, {"b.txt", "bee"}}},
      {"skip", "", {{"a.txt", "old"}, {"b.txt", "bee"}, {"c.txt", "c"}}, true},
      {"rename", "", {{"a.txt", "old"}, {"a (1).txt", "new"}, {"b.txt", "bee"}, {"c.txt", "c"}}},
      {"overwrite", "", {{"a.txt", "new"}, {"b.txt", "bee"}, {"c.txt", "c"}}},
      {"Overwrite", "invalid conflict policy", {{"a.txt", "old"}}},
      {"replace", "invalid conflict policy", {{"a.txt", "old"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("conflict \"" + c.conflict + "\"");
    std::filesystem::remove_all(drive_ + "/out");
    ::mkdir((drive_ + "/out").c_str(), 0700);
    WriteFile(drive_ + "/out/a.txt", "old");
    reports_.clear();
    auto got = Run(stream, "D:\\out", false, c.conflict);
    EXPECT_EQ(Text(got), c.want_err);
    if (!got && c.conflict.empty()) {
      EXPECT_TRUE(IsExist(got.error()));
    }
    EXPECT_EQ(Tree(drive_ + "/out"), c.want);
    if (c.want_err == "invalid conflict policy") {
      EXPECT_EQ(reads_, 0);  // refused before anything was read
    }
    bool skipped = false;
    for (const Progress& p : reports_) {
      if (p.Index == 1 && p.Complete) skipped = p.Skipped;
    }
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_TRUE(TempFolderEmpty());
  }
}

TEST_F(ReceiveTest, RenameTakesTheFirstFreeNumber) {
  ::mkdir((drive_ + "/out").c_str(), 0700);
  for (const char* name : {"a.txt", "a (1).txt", "a (2).txt"}) {
    WriteFile(drive_ + "/out/" + name, name);
  }
  Plan plan;
  plan.Items = {FileItem("a.txt", 3)};
  ASSERT_EQ(Text(Run(StreamOf(plan, {{0, "new"}}), "D:\\out", false, "rename")), "");
  EXPECT_EQ(Tree(drive_ + "/out"), (Files{{"a.txt", "a.txt"},
                                          {"a (1).txt", "a (1).txt"},
                                          {"a (2).txt", "a (2).txt"},
                                          {"a (3).txt", "new"}}));
}

TEST_F(ReceiveTest, RenamedPathAndMovePath) {
  const std::set<std::string> taken = {"C:\\out\\b (1).txt"};
  auto is_taken = [&](const std::string& p) { return taken.count(p) > 0; };
  struct Case {
    std::string path;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"C:\\out\\a.txt", "C:\\out\\a (1).txt"},
                                         {"C:\\out\\archive.tar.gz", "C:\\out\\archive.tar (1).gz"},
                                         {"C:\\out\\README", "C:\\out\\README (1)"},
                                         {"C:\\out\\.profile", "C:\\out\\ (1).profile"},
                                         {"C:\\out.d\\README", "C:\\out.d\\README (1)"},
                                         {"C:\\out\\b.txt", "C:\\out\\b (2).txt"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(renamedPath(c.path, is_taken), c.want);
  }
  for (const Case& c : std::vector<Case>{{"C:\\x", "\\\\?\\C:\\x"},
                                         {"\\\\nas\\share\\x", "\\\\?\\UNC\\nas\\share\\x"},
                                         {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
                                         {"x", ""}}) {
    SCOPED_TRACE(c.path);
    auto got = movePath(c.path);
    EXPECT_EQ(got ? *got : "", c.want);
  }
}

TEST_F(ReceiveTest, ExactMode) {
  Plan plan;
  plan.Items = {FileItem("report.txt", 3)};
  const Bytes stream = StreamOf(plan, {{0, "one"}});
  ASSERT_EQ(Text(Run(stream, "D:\\out\\sub\\x.txt", true, "")), "");
  ASSERT_EQ(Text(Run(stream, "D:\\out\\sub\\x.txt", true, "rename")), "");
  EXPECT_EQ(DriveFiles(), (Files{{"out/", ""},
                                 {"out/sub/", ""},
                                 {"out/sub/x.txt", "one"},
                                 {"out/sub/x (1).txt", "one"}}));
  // A plan that is not exact-shaped is refused in exact mode.
  Plan two;
  two.Items = {FileItem("a", 0), FileItem("b", 0)};
  EXPECT_EQ(Text(Run(StreamOf(two, {}), "D:\\out\\y", true, "")), "invalid restore plan");
  // An exact folder is created at the destination itself.
  Plan folder;
  folder.Items = {FolderItem("Docs")};
  folder.Items[0].Attributes = kHidden;
  ASSERT_EQ(Text(Run(StreamOf(folder, {}), "D:\\out\\f", true, "")), "");
  EXPECT_EQ(*platform::LocalFileSystem().GetAttributes(drive_ + "/out/f"),
            kHidden | platform::FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(ReceiveTest, ShareDestination) {
  const std::string share = tmp_dir_.Join("share");
  ::mkdir(share.c_str(), 0700);
  ASSERT_TRUE(platform::RegisterShare("\\\\nas\\restore", share).has_value());
  Plan plan;
  plan.Items = {FolderItem("Docs"), FileItem("Docs/a.txt", 5)};
  auto got = Run(StreamOf(plan, {{1, "hello"}}), "\\\\NAS\\restore\\r", false, "");
  platform::UnregisterShare("\\\\nas\\restore");
  ASSERT_EQ(Text(got), "");
  EXPECT_EQ(Tree(share), (Files{{"r/", ""}, {"r/Docs/", ""}, {"r/Docs/a.txt", "hello"}}));
}

TEST_F(ReceiveTest, ExistingFoldersFilesAndLinks) {
  ::mkdir((drive_ + "/out").c_str(), 0700);
  ::mkdir((drive_ + "/out/a.txt").c_str(), 0700);
  WriteFile(drive_ + "/out/file", "f");
  ASSERT_EQ(::symlink((outside_ + "/secret").c_str(), (drive_ + "/out/link").c_str()), 0);
  struct Case {
    std::string name;
    Plan plan;
    std::string conflict;
    bool want_ok;
    Files want_out;
  };
  Plan onto_folder;
  onto_folder.Items = {FileItem("b.txt", 1), FileItem("a.txt", 1)};
  Plan folder_onto_file;
  folder_onto_file.Items = {FolderItem("file")};
  Plan into_folder;
  into_folder.Items = {FolderItem("a.txt"), FileItem("a.txt/in", 1)};
  Plan onto_link;
  onto_link.Items = {FileItem("link", 1)};
  const Files base = {{"a.txt/", ""}, {"file", "f"}, {"link@", outside_ + "/secret"}};
  auto with = [&](Files extra) {
    Files out = base;
    for (auto& [k, v] : extra) out[k] = v;
    return out;
  };
  const std::vector<Case> cases = {
      {"overwrite a folder with a file", onto_folder, "overwrite", false, with({{"b.txt", "x"}})},
      {"folder where a file is", folder_onto_file, "overwrite", false, base},
      {"existing folder is used", into_folder, "error", true, with({{"a.txt/in", "x"}})},
      {"skip a link", onto_link, "skip", true, base},
      {"rename beside a link", onto_link, "rename", true, with({{"link (1)", "x"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::size_t, std::string> contents;
    for (std::size_t i = 0; i < c.plan.Items.size(); ++i) contents[i] = "x";
    auto got = Run(StreamOf(c.plan, contents), "D:\\out", false, c.conflict);
    EXPECT_EQ(got.has_value(), c.want_ok) << Text(got);
    EXPECT_EQ(Tree(drive_ + "/out"), c.want_out);
    EXPECT_EQ(Tree(outside_), (Files{{"secret", "keep"}}));
    std::filesystem::remove(drive_ + "/out/b.txt");
    std::filesystem::remove(drive_ + "/out/a.txt/in");
    std::filesystem::remove(drive_ + "/out/link (1)");
    EXPECT_TRUE(TempFolderEmpty());
  }
  // Overwriting a link replaces the link itself, never what it points to.
  ASSERT_EQ(Text(Run(StreamOf(onto_link, {{0, "x"}}), "D:\\out", false, "overwrite")), "");
  EXPECT_EQ(Tree(outside_), (Files{{"secret", "keep"}}));
  EXPECT_EQ(Tree(drive_ + "/out")["link"], "x");
}

// Hostile plans reach the receiver unchecked by any sender: none may write anything,
// inside the destination or outside it.
TEST_F(ReceiveTest, HostilePlansWriteNothing) {
  struct Case {
    std::string path;
    std::string destination;
    std::string want;  // empty: any system error
  };
  const std::vector<Case> cases = {
      {"..\\x", "D:\\out", "unsafe restore path"},
      {"../x", "D:\\out", "unsafe restore path"},
      {"../outside/secret", "D:\\out", "unsafe restore path"},
      {"C:\\Windows", "D:\\out", "unsafe restore path"},
      {"C:/Windows/x", "D:\\out", "unsafe restore path"},
      {"\\\\host\\s", "D:\\out", "unsafe restore path"},
      {"//host/s/x", "D:\\out", "unsafe restore path"},
      {"a\\..\\..\\b", "D:\\out", "unsafe restore path"},
      {"a/../../b", "D:\\out", "unsafe restore path"},
      {"/etc/passwd", "D:\\out", "unsafe restore path"},
      {std::string("a\0b", 3), "D:\\out", "unsafe restore path"},
      {"CON", "D:\\out", "unsafe restore path"},
      {"dir/com1", "D:\\out", "unsafe restore path"},
      {"nul.txt", "D:\\out", "unsafe restore path"},
      {"a/..", "D:\\out", "unsafe restore path"},
      {".", "D:\\out", "unsafe restore path"},
      {"ok", "out", "destination must be absolute"},
      {"ok", "D:out", "destination must be absolute"},
      {std::string(300, 'x'), "D:\\out", ""},
      {"a\x01" "b", "D:\\out", ""},
      {"a<b", "D:\\out", ""},
      {"ok", "Q:\\out", ""},
  };
  const Files before = Disk();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " -> " + c.destination);
    Plan plan;
    plan.Items = {FileItem(c.path, 4)};
    auto got = Run(StreamOf(plan, {{0, "evil"}}), c.destination, false, "overwrite");
    ASSERT_FALSE(got.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want);
    } else {
      // Refused by the file system: at most the destination folder itself was made,
      // and it holds nothing.
      EXPECT_EQ(Tree(drive_ + "/out"), Files{});
      std::filesystem::remove_all(drive_ + "/out");
    }
    EXPECT_EQ(Disk(), before);
  }
}

// Builds a stream entry by entry.
class StreamBuilder {
 public:
  StreamBuilder() : writer_(*TarWriter::Open(sink_)) {}
  StreamBuilder& Entry(std::string_view name, std::string_view content) {
    EXPECT_TRUE(WriteJSONText(*writer_, name, content).has_value());
    return *this;
  }
  StreamBuilder& Plan(const transfer::Plan& plan) { return Entry("plan.json", EncodePlan(plan)); }
  StreamBuilder& Complete() { return Entry("complete.json", R"({"complete":true})"); }
  Bytes End() {
    EXPECT_TRUE(writer_->Close().has_value());
    return sink_.bytes;
  }
  // The bytes so far, without end marker.
  Bytes Cut() { return sink_.bytes; }

 private:
  MemorySink sink_;
  std::unique_ptr<TarWriter> writer_;
};

// Sets the type flag of the header at `offset` and fixes its checksum.
Bytes WithTypeFlag(Bytes stream, std::size_t offset, char flag) {
  stream[offset + 156] = static_cast<std::uint8_t>(flag);
  std::fill(stream.begin() + offset + 148, stream.begin() + offset + 156, ' ');
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += stream[offset + i];
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  std::copy(buf, buf + 7, stream.begin() + offset + 148);
  return stream;
}

TEST_F(ReceiveTest, BrokenStreamsLeaveNoPartialFile) {
  Plan plan;
  plan.Items = {FolderItem("Docs"), FileItem("Docs/a.txt", 5), FileItem("b.txt", 3000)};
  plan.Items[0].Attributes = kHidden;
  const std::string b(3000, 'b');
  const Bytes whole = StreamOf(plan, {{1, "hello"}, {2, b}});
  // Offsets in `whole`: plan.json 0..1023, files/1 1024..2047, files/2 2048..5631,
  // complete.json 5632..6655, end marker.
  const std::size_t after_b = 2048 + 512 + 3072;
  ASSERT_EQ(whole.size(), after_b + 1024 + 1024);

  // A sender whose staging fails at b.txt; its reply carries the error as trailer.
  MemorySink failed;
  static constexpr Sentinel kMissing{"catalog object missing"};
  auto sent = Send({}, failed, plan, [&](std::size_t i, const std::string& p) -> Result<> {
    if (i == 2) return Error(kMissing);
    return testing::StageFrom({{1, "hello"}})(i, p);
  });
  ASSERT_FALSE(sent.has_value());
  const std::string trailer = EscapeTrailer(sent.error().message());

  Plan other = plan;
  const Files only_a = {{"out/", ""}, {"out/Docs/", ""}, {"out/Docs/a.txt", "hello"}};
  const Files both = {{"out/", ""}, {"out/Docs/", ""}, {"out/Docs/a.txt", "hello"}, {"out/b.txt", b}};
  struct Case {
    std::string name;
    Bytes stream;
    std::string want;
    Files want_files;
  };
  Plan big_plan;
  big_plan.Items = {FileItem("a", 1)};
  MemorySink oversized;
  {
    auto w = *TarWriter::Open(oversized);
    EXPECT_TRUE(w->WriteHeader("plan.json", kMaxPlanBytes + 1).has_value());
  }
  const std::vector<Case> cases = {
      {"cut inside b.txt", Bytes(whole.begin(), whole.begin() + 3000), "unexpected EOF", only_a},
      {"cut inside the header of b.txt", Bytes(whole.begin(), whole.begin() + 2100),
       "unexpected EOF", only_a},
      {"cut before b.txt", Bytes(whole.begin(), whole.begin() + 2048), "EOF", only_a},
      {"cut after the last file", Bytes(whole.begin(), whole.begin() + after_b),
       "restore stream incomplete: EOF", both},
      {"sender failed (trailer)", failed.bytes, "EOF", only_a},
      {"source fails", whole, "network reset", only_a},
      {"empty", {}, "EOF", {}},
      {"not a tar stream", Bytes(5000, 'x'), "tar: Unrecognized archive format", {}},
      {"first entry is not the plan", StreamBuilder().Entry("files/1", "hello").End(),
       "invalid restore stream", {}},
      {"plan entry is not a regular file", WithTypeFlag(whole, 0, '5'), "invalid restore stream", {}},
      {"plan too large", oversized.bytes, "invalid restore stream", {}},
      {"plan not JSON", StreamBuilder().Entry("plan.json", "{").End(), "", {}},
      {"plan unsafe", StreamBuilder().Plan(Plan{1, {FileItem("../x", 0)}}).End(),
       "unsafe restore path", {}},
      {"entry for another index",
       StreamBuilder().Plan(plan).Entry("files/2", "hello").End(), "invalid restored file record",
       {{"out/", ""}, {"out/Docs/", ""}}},
      {"entry one byte longer",
       StreamBuilder().Plan(plan).Entry("files/1", "hello!").End(), "invalid restored file record",
       {{"out/", ""}, {"out/Docs/", ""}}},
      {"entry is a link", WithTypeFlag(whole, 1024, '2'), "invalid restored file record",
       {{"out/", ""}, {"out/Docs/", ""}}},
      {"no completion record",
       StreamBuilder().Plan(plan).Entry("files/1", "hello").Entry("files/2", b).End(),
       "restore stream incomplete: EOF", both},
      {"completion false",
       StreamBuilder().Plan(plan).Entry("files/1", "hello").Entry("files/2", b)
           .Entry("complete.json", R"({"complete":false})").End(),
       "restore stream incomplete", both},
      {"completion too long",
       StreamBuilder().Plan(plan).Entry("files/1", "hello").Entry("files/2", b)
           .Entry("complete.json", R"({"complete":true})" + std::string(1100, ' ')).End(),
       "restore stream incomplete", both},
      {"completion misnamed",
       StreamBuilder().Plan(plan).Entry("files/1", "hello").Entry("files/2", b)
           .Entry("done.json", R"({"complete":true})").End(),
       "restore stream incomplete", both},
      {"data after completion",
       StreamBuilder().Plan(plan).Entry("files/1", "hello").Entry("files/2", b).Complete()
           .Entry("files/3", "x").End(),
       "unexpected restore stream data", both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(drive_ + "/out");
    MemorySource source(c.stream, 3000);
    if (c.name == "source fails") source.FailAt(2600, Error("network reset"));
    auto got = Receive({}, source, "D:\\out", false, "", nullptr, Env());
    ASSERT_FALSE(got.has_value());
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().message(), c.want);
    }
    EXPECT_EQ(DriveFiles(), c.want_files);
    if (!c.want_files.empty()) {
      // Folders of an incomplete restore keep their default attributes.
      EXPECT_EQ(*platform::LocalFileSystem().GetAttributes(drive_ + "/out/Docs"),
                platform::FILE_ATTRIBUTE_DIRECTORY);
    }
    EXPECT_TRUE(TempFolderEmpty());
    if (c.name == "sender failed (trailer)") {
      EXPECT_EQ(ReceiveFailure(got.error(), trailer).message(),
                "復元データの展開に失敗しました: catalog object missing");
    }
  }
  // The whole stream restores.
  std::filesystem::remove_all(drive_ + "/out");
  ASSERT_EQ(Text(Run(whole, "D:\\out", false, "")), "");
  EXPECT_EQ(DriveFiles(), both);
}

TEST_F(ReceiveTest, CancellationStopsBetweenItems) {
  Plan plan;
  plan.Items = {FileItem("a.txt", 1), FileItem("b.txt", 1)};
  std::stop_source stop;
  MemorySource source(StreamOf(plan, {{0, "a"}, {1, "b"}}));
  auto got = Receive(stop.get_token(), source, "D:\\out", false, "",
                     [&](const Plan&, const Progress& p) {
                       if (p.Index == 0 && p.Complete) stop.request_stop();
                     },
                     Env());
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrCancelled));
  EXPECT_EQ(DriveFiles(), (Files{{"out/", ""}, {"out/a.txt", "a"}}));
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(ReceiveTest, FileSystemFailuresLeaveNoTemporaryFile) {
  using platform::testing::FsOp;
  struct Case {
    FsOp op;
    std::string want;
  };
  const std::vector<Case> cases = {
      {FsOp::kCreate, "injected fault: The media is write protected."},
      {FsOp::kWrite, "injected fault: The media is write protected."},
      {FsOp::kFlush, "injected fault: The media is write protected."},
      {FsOp::kRenameNoReplace, "injected fault: The media is write protected."},
      {FsOp::kSetAttributes, "SetFileAttributes: injected fault: The media is write protected."},
  };
  Plan plan;
  plan.Items = {FileItem("a.txt", 1)};
  const Bytes stream = StreamOf(plan, {{0, "a"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::testing::FsOpName(c.op));
    platform::testing::FaultInjectingFileSystem faults;
    faults.FailNth(c.op, 1);
    fs_ = &faults;
    std::filesystem::remove_all(drive_ + "/out");
    auto got = Run(stream, "D:\\out", false, "");
    ASSERT_FALSE(got.has_value());
    std::string text = got.error().message();
    EXPECT_TRUE(text.find("injected fault") != std::string::npos) << text;
    if (c.op == FsOp::kSetAttributes) {
      EXPECT_TRUE(text.starts_with("SetFileAttributes: ")) << text;
    }
    for (const auto& [name, content] : DriveFiles()) {
      EXPECT_EQ(name.find(".spyglass-copy-"), std::string::npos) << name;
    }
    EXPECT_TRUE(TempFolderEmpty());
  }
  fs_ = &platform::LocalFileSystem();
}

// A file system whose exclusive rename first lets another writer create the target.
class RacingFileSystem final : public platform::FileSystem {
 public:
  Result<> MakeFolders(const std::string& p, int m) override { return base().MakeFolders(p, m); }
  Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& p,
                                                                  int m) override {
    return base().CreateExclusive(p, m);
  }
  Result<> FlushFolder(const std::string& p) override { return base().FlushFolder(p); }
  Result<> Rename(const std::string& f, const std::string& t) override { return base().Rename(f, t); }
  Result<> RenameNoReplace(const std::string& f, const std::string& t) override {
    std::FILE* other = std::fopen(t.c_str(), "wb");
    std::fputs("theirs", other);
    std::fclose(other);
    return base().RenameNoReplace(f, t);
  }
  Result<> Remove(const std::string& p) override { return base().Remove(p); }
  Result<Bytes> ReadFile(const std::string& p) override { return base().ReadFile(p); }
  Result<std::uint32_t> GetAttributes(const std::string& p) override { return base().GetAttributes(p); }
  Result<> SetAttributes(const std::string& p, std::uint32_t a) override {
    return base().SetAttributes(p, a);
  }
  Result<std::uint32_t> EnableBackupPrivilege() override { return base().EnableBackupPrivilege(); }

 private:
  static platform::FileSystem& base() { return platform::LocalFileSystem(); }
};

TEST_F(ReceiveTest, ExclusivePublishNeverReplacesATargetThatAppeared) {
  RacingFileSystem racing;
  fs_ = &racing;
  Plan plan;
  plan.Items = {FileItem("a.txt", 4)};
  for (const std::string conflict : {"error", "rename", "skip"}) {
    SCOPED_TRACE(conflict);
    std::filesystem::remove_all(drive_ + "/out");
    auto got = Run(StreamOf(plan, {{0, "mine"}}), "D:\\out", false, conflict);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(IsExist(got.error())) << got.error().message();
    EXPECT_EQ(DriveFiles(), (Files{{"out/", ""}, {"out/a.txt", "theirs"}}));
  }
  fs_ = &platform::LocalFileSystem();
}

}  // namespace
}  // namespace kv::spyglass::transfer
