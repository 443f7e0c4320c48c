/*
 * Runs the receiver on streams that are cut, malformed or lack a valid completion record, and on
 * file systems that fail or race with it, then checks the error and what is left on the drive.
 * Streams come whole from StreamOf, are assembled by StreamBuilder, or are patched by
 * WithTypeFlag. Nothing is rolled back: files published before the failure stay, while unfinished
 * ones must leave no trace. Loops delete the destination before each case, and tests that swap fs_
 * put the local file system back at the end.
 */
#include "internal/spyglass/transfer/receive_fixture.h"

namespace kv::spyglass::transfer {
namespace {

using testing::FileItem;
using testing::Files;
using testing::FolderItem;
using testing::kHidden;
using testing::kReadOnlyArchive;
using testing::MemorySink;
using testing::MemorySource;
using testing::ReceiveTest;
using testing::StreamOf;
using testing::Text;
using testing::ToBytes;
using testing::Tree;

// Builds a stream entry by entry.
class StreamBuilder {
 public:
  StreamBuilder() : writer_(*TarWriter::Open(sink_)) {}
  StreamBuilder& Entry(std::string_view name, std::string_view content) {
    EXPECT_TRUE(writeJSONText(*writer_, name, content).has_value());
    return *this;
  }
  StreamBuilder& Plan(const transfer::Plan& plan) { return Entry("plan.json", EncodePlan(plan)); }
  StreamBuilder& Complete() { return Entry("complete.json", R"({"complete":true})"); }
  // Closing the writer adds the end marker, so this comes last in a chain.
  Bytes End() {
    EXPECT_TRUE(writer_->Close().has_value());
    return sink_.bytes;
  }
  // The bytes so far, without end marker.
  Bytes Cut() { return sink_.bytes; }

 private:
  // Declared before writer_, which the constructor opens on it: members are built in declaration
  // order and destroyed in reverse, so the sink also outlives the writer.
  MemorySink sink_;
  std::unique_ptr<TarWriter> writer_;
};

// Sets the type flag of the header at `offset` and fixes its checksum.
Bytes WithTypeFlag(Bytes stream, std::size_t offset, char flag) {
  // In a tar header the type flag is the byte at 156 and the checksum the eight bytes from 148.
  // The flag goes in first because the checksum covers it, and the checksum field itself is summed
  // as spaces.
  stream[offset + 156] = static_cast<std::uint8_t>(flag);
  std::fill(stream.begin() + offset + 148, stream.begin() + offset + 156, ' ');
  unsigned sum = 0;
  for (std::size_t i = 0; i < 512; ++i) sum += stream[offset + i];
  char buf[8];
  // Six octal digits suffice: 512 bytes of 255 add up to 130560, octal 377000. The copy below
  // takes the digits and the terminating zero, and the eighth byte of the field keeps its space.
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
  // 5632 + 1024 + 1024 = 7680. The cuts below use fixed offsets, so this stops the test if, say,
  // the encoded plan outgrows one 512-byte block and shifts the later entries.
  ASSERT_EQ(whole.size(), after_b + 1024 + 1024);

  // A sender whose staging fails at b.txt; its reply carries the error as trailer.
  MemorySink failed;
  static constexpr Sentinel kMissing{"catalog object missing"};
  // Item 1 is staged normally and item 2 fails, so the receiver sees just an early end; the cause
  // travels separately in the trailer.
  auto sent = Send({}, failed, plan, [&](std::size_t i, const std::string& p) -> Result<> {
    if (i == 2) return Error(kMissing);
    return testing::StageFrom({{1, "hello"}})(i, p);
  });
  ASSERT_FALSE(sent.has_value());
  const std::string trailer = EscapeTrailer(sent.error().message());

  Plan other = plan;
  const Files only_a = {{"out/", ""}, {"out/Docs/", ""}, {"out/Docs/a.txt", "hello"}};
  const Files both = {
      {"out/", ""}, {"out/Docs/", ""}, {"out/Docs/a.txt", "hello"}, {"out/b.txt", b}};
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
    // Announces one byte more than the limit and writes no content, so the plan has to be refused
    // on its announced size, before any attempt to read it.
    auto w = *TarWriter::Open(oversized);
    EXPECT_TRUE(w->WriteHeader("plan.json", kMaxPlanBytes + 1).has_value());
  }
  // A cut on an entry boundary gives EOF, one within an entry unexpected EOF: b.txt's header
  // starts at 2048 and its content at 2560, so 2100 falls in the header and 3000 in the content.
  // An empty file list means that not even the destination was made. Once the plan is accepted,
  // Docs exists even if the first file record is bad. A bad completion record leaves both files in
  // place; the overlong one is valid JSON padded to 1117 bytes, so it is refused for its length.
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
      {"first entry is not the plan",
       StreamBuilder().Entry("files/1", "hello").End(),
       "invalid restore stream",
       {}},
      {"plan entry is not a regular file",
       WithTypeFlag(whole, 0, '5'),
       "invalid restore stream",
       {}},
      {"plan too large", oversized.bytes, "invalid restore stream", {}},
      {"plan not JSON", StreamBuilder().Entry("plan.json", "{").End(), "", {}},
      {"plan unsafe",
       StreamBuilder().Plan(Plan{1, {FileItem("../x", 0)}}).End(),
       "unsafe restore path",
       {}},
      {"entry for another index",
       StreamBuilder().Plan(plan).Entry("files/2", "hello").End(),
       "invalid restored file record",
       {{"out/", ""}, {"out/Docs/", ""}}},
      {"entry one byte longer",
       StreamBuilder().Plan(plan).Entry("files/1", "hello!").End(),
       "invalid restored file record",
       {{"out/", ""}, {"out/Docs/", ""}}},
      {"entry is a link",
       WithTypeFlag(whole, 1024, '2'),
       "invalid restored file record",
       {{"out/", ""}, {"out/Docs/", ""}}},
      {"no completion record",
       StreamBuilder().Plan(plan).Entry("files/1", "hello").Entry("files/2", b).End(),
       "restore stream incomplete: EOF", both},
      {"completion false",
       StreamBuilder()
           .Plan(plan)
           .Entry("files/1", "hello")
           .Entry("files/2", b)
           .Entry("complete.json", R"({"complete":false})")
           .End(),
       "restore stream incomplete", both},
      {"completion too long",
       StreamBuilder()
           .Plan(plan)
           .Entry("files/1", "hello")
           .Entry("files/2", b)
           .Entry("complete.json", R"({"complete":true})" + std::string(1100, ' '))
           .End(),
       "restore stream incomplete", both},
      {"completion misnamed",
       StreamBuilder()
           .Plan(plan)
           .Entry("files/1", "hello")
           .Entry("files/2", b)
           .Entry("done.json", R"({"complete":true})")
           .End(),
       "restore stream incomplete", both},
      {"data after completion",
       StreamBuilder()
           .Plan(plan)
           .Entry("files/1", "hello")
           .Entry("files/2", b)
           .Complete()
           .Entry("files/3", "x")
           .End(),
       "unexpected restore stream data", both},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Some cases expect that not even out exists, so the folder of the previous case has to go
    // first.
    std::filesystem::remove_all(drive_ + "/out");
    MemorySource source(c.stream, 3000);
    // This case and the trailer case are recognized by name, so renaming them in the table drops
    // their extra steps. Byte 2600 lies 40 bytes into the content of b.txt.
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
      // The receiver's own error here is a bare EOF; the final message names the sender's cause
      // from the trailer instead.
      EXPECT_EQ(ReceiveFailure(got.error(), trailer).message(),
                "復元データの展開に失敗しました: catalog object missing");
    }
  }
  // The whole stream restores.
  std::filesystem::remove_all(drive_ + "/out");
  // Shows that the failures above come from the damage and not from the base stream.
  ASSERT_EQ(Text(Run(whole, "D:\\out", false, "")), "");
  EXPECT_EQ(DriveFiles(), both);
}

TEST_F(ReceiveTest, CancellationStopsBetweenItems) {
  Plan plan;
  plan.Items = {FileItem("a.txt", 1), FileItem("b.txt", 1)};
  std::stop_source stop;
  MemorySource source(StreamOf(plan, {{0, "a"}, {1, "b"}}));
  auto got = Receive(
      stop.get_token(), source, "D:\\out", false, "",
      [&](const Plan&, const Progress& p) {
        // The request is made inside the callback, after a.txt is published and before b.txt is,
        // so the outcome does not depend on thread timing.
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
    bool context;    // the failure is reported as "SetFileAttributes: <cause>"
    bool published;  // the file reached its target before the failure
  };
  // The empty policy publishes by exclusive rename, which is why kRenameNoReplace is the rename to
  // fail. Attributes are set after it, so in the last case a.txt is in place although the restore
  // reports an error.
  const std::vector<Case> cases = {
      {FsOp::kMakeFolders, false, false}, {FsOp::kCreate, false, false},
      {FsOp::kWrite, false, false},       {FsOp::kFlush, false, false},
      {FsOp::kClose, false, false},       {FsOp::kRenameNoReplace, false, false},
      {FsOp::kSetAttributes, true, true},
  };
  const std::string injected =
      platform::testing::FaultInjectingFileSystem::DefaultError().message();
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
    EXPECT_EQ(got.error().message(), (c.context ? "SetFileAttributes: " : "") + injected);
    Files want;
    if (c.op != FsOp::kMakeFolders) want["out/"] = "";
    if (c.published) want["out/a.txt"] = "a";
    EXPECT_EQ(DriveFiles(), want);  // no ".spyglass-copy-*" left beside the target
    EXPECT_TRUE(TempFolderEmpty());
  }
  fs_ = &platform::LocalFileSystem();
}

// A file system whose exclusive rename first lets another writer create the target.
class RacingFileSystem final : public testing::LocalPassThroughFileSystem {
 public:
  // By now the receiver has settled on a target name that was free. Creating the file right before
  // the real rename fills that gap, and the rename must report that the target exists.
  Result<> RenameNoReplace(const std::string& f, const std::string& t) override {
    std::FILE* other = std::fopen(t.c_str(), "wb");
    std::fputs("theirs", other);
    std::fclose(other);
    return base().RenameNoReplace(f, t);
  }
};

// Overwrite is left out because it may replace the target. For the other three the late file is an
// error: rename does not go on to a (1).txt, and skip does not pass over the item.
TEST_F(ReceiveTest, ExclusivePublishNeverReplacesATargetThatAppeared) {
  RacingFileSystem racing;
  fs_ = &racing;
  Plan plan;
  plan.Items = {FileItem("a.txt", 4)};
  for (const std::string conflict : {"error", "rename", "skip"}) {
    SCOPED_TRACE(conflict);
    // A file left from the previous case would be seen before the rename, so skip would succeed
    // and rename would take another name.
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
