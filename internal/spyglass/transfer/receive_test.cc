/*
 * Restores streams through the receiver and checks the resulting tree, times, attributes, progress
 * reports and errors. Apart from the one on path helpers, the tests build a Plan, turn it and a
 * map from item index to content into a stream with StreamOf, and pass that to Run or Receive with
 * a Windows-style destination. D: stands for the fixture's drive_ folder, from which Tree and
 * DriveFiles read back the result. Loops over cases restore the starting state each time, since
 * the conflict policies react to whatever an earlier case left.
 */
#include "internal/spyglass/transfer/receive.h"

#include <filesystem>
#include <map>
#include <string>

#include "internal/platform/fs/restore_staging.h"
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

// Docs/sub has no item of its own and must appear as the parent of a file, while Docs/deep is an
// empty folder that exists because the plan lists it. big.bin is given neither time nor attributes
// and so shows the defaults.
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
  // Leaves two seconds of slack, because the check below compares whole seconds and a file system
  // may stamp files from a coarser clock.
  const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);

  ASSERT_EQ(Text(Run(stream, "D:\\out", false, "")), "");

  auto& fs = platform::LocalFileSystem();
  // The plan names just the hidden bit, but a folder reports the directory bit as well. A file
  // without attributes reports FILE_ATTRIBUTE_NORMAL.
  EXPECT_EQ(*fs.GetAttributes(drive_ + "/out/Docs"), kHidden | platform::FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(*fs.GetAttributes(drive_ + "/out/Docs/a.txt"), kReadOnlyArchive);
  EXPECT_EQ(*fs.GetAttributes(drive_ + "/out/Docs/sub/empty"), platform::FILE_ATTRIBUTE_NORMAL);
  struct stat st;
  // Access and modification time both come from the item's ModifiedAt. This has to run before
  // DriveFiles, which reads the contents and can thereby move the access time.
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
  // Report 0 is the plan. Bytes counts up within one item and starts again at the next, so
  // last_bytes is cleared at each completion, whose own report carries 0. The empty file must send
  // no content report, as its count could not exceed 0.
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
  // 70000 bytes in pieces of at most 32768 need at least three reports, for example at 32768,
  // 65536 and 70000.
  EXPECT_GE(big_pieces.size(), 3u);
}

// The conflict sits on the second of three items, so the result shows where the restore stopped:
// under error b.txt is published, a.txt keeps its old text and c.txt is missing.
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
  // The empty policy acts like error. Policy names are matched exactly, so Overwrite with a
  // capital is refused, and then not even b.txt is written.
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
    // Reports left from an earlier case would answer for item 1 in the cases that stop before
    // completing it.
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
    // A skipped item still gets its completion report; the Skipped flag tells it from a restored
    // one.
    for (const Progress& p : reports_) {
      if (p.Index == 1 && p.Complete) skipped = p.Skipped;
    }
    EXPECT_EQ(skipped, c.skipped);
    EXPECT_TRUE(TempFolderEmpty());
  }
}

TEST_F(ReceiveTest, RenameTakesTheFirstFreeNumber) {
  ::mkdir((drive_ + "/out").c_str(), 0700);
  // Each file holds its own name, so an overwritten one would show. The number is added to the
  // planned name, which gives a (3).txt and not a (2) (1).txt.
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

// Many small files are flushed ahead but published in plan order: the rename
// policy sees the files this restore published before, a failure leaves exactly
// the files before it, and progress comes item after item.
TEST_F(ReceiveTest, ManyFilesArePublishedInPlanOrder) {
  constexpr int kFiles = 150;  // more than are flushed at once
  Plan plan;
  std::map<std::size_t, std::string> contents;
  // Under rename these two depend on each other. a.txt is already on disk, so item 0 becomes a
  // (1).txt, and item 1, whose own name is then taken, becomes a (1) (1).txt. Picking item 1's
  // name before item 0 is published would miss that conflict.
  plan.Items.push_back(FileItem("a.txt", 3));
  plan.Items.push_back(FileItem("a (1).txt", 3));
  contents[0] = "one";
  contents[1] = "two";
  for (int i = 0; i < kFiles; ++i) {
    // Path and content are the same text, so the expected tree can be filled from the path alone.
    const std::string name = "f" + std::to_string(i);
    plan.Items.push_back(FileItem(name, static_cast<std::int64_t>(name.size())));
    contents[plan.Items.size() - 1] = name;
  }
  // 2 + 75 = 77, which is the item f75. Under error items 0 to 76 are published, so done is 77;
  // under rename all 152 are.
  const std::size_t taken = 2 + kFiles / 2;  // the file that exists under "error"
  const Bytes stream = StreamOf(plan, contents);
  for (const std::string conflict : {"rename", "error"}) {
    SCOPED_TRACE(conflict);
    std::filesystem::remove_all(drive_ + "/out");
    ::mkdir((drive_ + "/out").c_str(), 0700);
    Files want;
    std::size_t done = plan.Items.size();
    if (conflict == "rename") {
      WriteFile(drive_ + "/out/a.txt", "old");
      want = {{"a.txt", "old"}, {"a (1).txt", "one"}, {"a (1) (1).txt", "two"}};
    } else {
      WriteFile(drive_ + "/out/" + plan.Items[taken].Path, "old");
      want = {{"a.txt", "one"}, {"a (1).txt", "two"}, {plan.Items[taken].Path, "old"}};
      done = taken;
    }
    reports_.clear();
    // The system's randomness names the temporary files: the fixed one repeats
    // its names sooner than this many files wait for their publication.
    testing::MemorySource source(stream, 3000);
    auto got = Receive(
        {}, source, "D:\\out", false, conflict,
        [&](const Plan&, const Progress& p) { reports_.push_back(p); },
        ReceiveEnv{fs_, &machine_, nullptr});
    EXPECT_EQ(Text(got), conflict == "rename" ? "" : "file already exists");
    // Starts at 2 because the first two items are already in want, under names that depend on the
    // policy.
    for (std::size_t i = 2; i < done; ++i) want[plan.Items[i].Path] = plan.Items[i].Path;
    EXPECT_EQ(Tree(drive_ + "/out"), want);
    // The plan, then for each item its content reports and its completion.
    int current = 0;
    bool completed = false;
    std::size_t completions = 0;
    // current and completed follow the item in progress: the index may rise by one after a
    // completion and must not change otherwise, and no further report may come for a completed
    // item. The item that fails under error may have sent content reports, but it must not add a
    // completion.
    for (std::size_t r = 1; r < reports_.size(); ++r) {
      const Progress& p = reports_[r];
      if (p.Index != current) {
        ASSERT_TRUE(completed) << "report " << r;
        ASSERT_EQ(p.Index, current + 1) << "report " << r;
        current = p.Index;
        completed = false;
      }
      ASSERT_FALSE(completed) << "report " << r;
      if (p.Complete) {
        completed = true;
        ++completions;
      }
    }
    EXPECT_EQ(completions, done);
    EXPECT_TRUE(TempFolderEmpty());
  }
}

// A small file's payload is held in memory; a large one is staged in the stage
// folder, and its copy beside the target starts the writeback as it goes (more
// than one step of it here).
TEST_F(ReceiveTest, LargePayloadsAreStagedInTheStageFolderSmallOnesInMemory) {
  const std::string small(100000, 's');
  // 17 MiB plus five bytes, so the end of the file does not fall on a block boundary.
  std::string large((std::size_t{17} << 20) + 5, 'L');
  // Marks each 4096-byte block with the low byte of its number, so that a block copied to a
  // neighbouring place changes the content. The marks repeat after 256 blocks, which is 1 MiB.
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>(i >> 12);
  Plan plan;
  plan.Items = {FileItem("small.bin", static_cast<std::int64_t>(small.size())),
                FileItem("large.bin", static_cast<std::int64_t>(large.size()))};
  const Bytes stream = StreamOf(plan, {{0, small}, {1, large}});
  // Whether a staged file lies in a stage folder, at each content report.
  auto staged_on_disk = [&] {
    // A staged file is named payload and lies in a folder directly below tmp_.
    for (const auto& dir : std::filesystem::directory_iterator(tmp_)) {
      if (std::filesystem::exists(dir.path() / "payload")) return true;
    }
    return false;
  };
  std::map<int, std::pair<int, int>> seen;  // index: reports with, without a staged file
  MemorySource source(stream, 64 * 1024);
  auto got = Receive(
      {}, source, "D:\\out", false, "error",
      [&](const Plan&, const Progress& p) {
        // Counts content reports alone: the plan's report has a negative index, and a completion
        // says nothing about where the content was held while it arrived.
        if (p.Index < 0 || p.Complete) return;
        auto& [with, without] = seen[p.Index];
        ++(staged_on_disk() ? with : without);
      },
      Env());
  ASSERT_EQ(Text(got), "");
  EXPECT_EQ(DriveFiles(),
            (Files{{"out/", ""}, {"out/small.bin", small}, {"out/large.bin", large}}));
  // Each item must fall wholly on one side. The checks for more than zero make sure that content
  // reports came at all, since without them the zeros would prove nothing.
  EXPECT_EQ(seen[0].first, 0);
  EXPECT_GT(seen[0].second, 0);
  EXPECT_GT(seen[1].first, 0);
  EXPECT_EQ(seen[1].second, 0);
  EXPECT_TRUE(TempFolderEmpty());
}

TEST_F(ReceiveTest, RenamedPathAndMovePath) {
  const std::set<std::string> taken = {"C:\\out\\b (1).txt"};
  auto is_taken = [&](const std::string& p) { return taken.count(p) > 0; };
  struct Case {
    std::string path;
    std::string want;
  };
  // The number goes before the last dot of the last component: archive.tar.gz gets it before .gz,
  // .profile has an empty stem, and the dot in the folder out.d does not count. Whether the path
  // itself is free is not asked, so even the untaken a.txt becomes a (1).txt. b.txt moves on to 2
  // because b (1).txt is taken.
  for (const Case& c : std::vector<Case>{{"C:\\out\\a.txt", "C:\\out\\a (1).txt"},
                                         {"C:\\out\\archive.tar.gz", "C:\\out\\archive.tar (1).gz"},
                                         {"C:\\out\\README", "C:\\out\\README (1)"},
                                         {"C:\\out\\.profile", "C:\\out\\ (1).profile"},
                                         {"C:\\out.d\\README", "C:\\out.d\\README (1)"},
                                         {"C:\\out\\b.txt", "C:\\out\\b (2).txt"}}) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(renamedPath(c.path, is_taken), c.want);
  }
  // A drive path gets the long-path prefix, a share path gets the UNC form in place of its two
  // leading backslashes, and a path that already has the prefix is kept. A relative path is an
  // error, which the check below turns into an empty string.
  for (const Case& c : std::vector<Case>{{"C:\\x", "\\\\?\\C:\\x"},
                                         {"\\\\nas\\share\\x", "\\\\?\\UNC\\nas\\share\\x"},
                                         {"\\\\?\\C:\\x", "\\\\?\\C:\\x"},
                                         {"x", ""}}) {
    SCOPED_TRACE(c.path);
    auto got = movePath(c.path);
    EXPECT_EQ(got ? *got : "", c.want);
  }
}

// In exact mode the destination is the full path of the item, so the name report.txt from the plan
// appears nowhere on disk. Missing parent folders are made, and the second run applies the rename
// policy to x.txt.
TEST_F(ReceiveTest, ExactMode) {
  Plan plan;
  plan.Items = {FileItem("report.txt", 3)};
  const Bytes stream = StreamOf(plan, {{0, "one"}});
  ASSERT_EQ(Text(Run(stream, "D:\\out\\sub\\x.txt", true, "")), "");
  ASSERT_EQ(Text(Run(stream, "D:\\out\\sub\\x.txt", true, "rename")), "");
  EXPECT_EQ(
      DriveFiles(),
      (Files{
          {"out/", ""}, {"out/sub/", ""}, {"out/sub/x.txt", "one"}, {"out/sub/x (1).txt", "one"}}));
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
  // Registered in lower case but addressed as NAS below, so the lookup has to ignore case in the
  // host name.
  ASSERT_TRUE(platform::RegisterShare("\\\\nas\\restore", share).has_value());
  Plan plan;
  plan.Items = {FolderItem("Docs"), FileItem("Docs/a.txt", 5)};
  auto got = Run(StreamOf(plan, {{1, "hello"}}), "\\\\NAS\\restore\\r", false, "");
  // Comes before the assertion, because a failed ASSERT leaves the test at once and the share
  // would stay registered.
  platform::UnregisterShare("\\\\nas\\restore");
  ASSERT_EQ(Text(got), "");
  EXPECT_EQ(Tree(share), (Files{{"r/", ""}, {"r/Docs/", ""}, {"r/Docs/a.txt", "hello"}}));
}

TEST_F(ReceiveTest, ExistingFoldersFilesAndLinks) {
  ::mkdir((drive_ + "/out").c_str(), 0700);
  ::mkdir((drive_ + "/out/a.txt").c_str(), 0700);
  WriteFile(drive_ + "/out/file", "f");
  ASSERT_EQ(::symlink((outside_ + "/secret").c_str(), (drive_ + "/out/link").c_str()), 0);
  // LinkKind looks at the entry itself, FollowKind at what it leads to, here the file secret.
  EXPECT_EQ(*platform::LinkKind(drive_ + "/out/link"), platform::PathKind::kLink);
  EXPECT_EQ(*platform::FollowKind(drive_ + "/out/link"), platform::PathKind::kFile);
  EXPECT_EQ(*platform::LinkKind(drive_ + "/out/a.txt"), platform::PathKind::kFolder);
  EXPECT_TRUE(IsNotFound(platform::LinkKind(drive_ + "/out/none").error()));
  struct Case {
    std::string name;
    Plan plan;
    std::string conflict;
    bool want_ok;
    Files want_out;
  };
  Plan onto_folder;
  // b.txt comes first to show that it is published before the folder a.txt ends the restore: even
  // overwrite does not replace a folder by a file.
  onto_folder.Items = {FileItem("b.txt", 1), FileItem("a.txt", 1)};
  Plan folder_onto_file;
  folder_onto_file.Items = {FolderItem("file")};
  Plan into_folder;
  into_folder.Items = {FolderItem("a.txt"), FileItem("a.txt/in", 1)};
  Plan onto_link;
  onto_link.Items = {FileItem("link", 1)};
  // In a Tree listing a folder's name ends in a slash and a link's in @, with the link's target as
  // the value.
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
    // Takes away whatever a case may have added, so that the next one starts from base again.
    // Removing a path that does not exist is no error here.
    std::filesystem::remove(drive_ + "/out/b.txt");
    std::filesystem::remove(drive_ + "/out/a.txt/in");
    std::filesystem::remove(drive_ + "/out/link (1)");
    EXPECT_TRUE(TempFolderEmpty());
  }
  // Overwriting a link replaces the link itself, never what it points to.
  ASSERT_EQ(Text(Run(StreamOf(onto_link, {{0, "x"}}), "D:\\out", false, "overwrite")), "");
  EXPECT_EQ(Tree(outside_), (Files{{"secret", "keep"}}));
  // The key without @ shows that a regular file has taken the link's place.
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
  // Paths are refused for climbing out, for being absolute, for a zero byte or for naming a
  // device, with either kind of slash. The path a/.. is refused too, although it leads back to the
  // destination itself. The length given with the zero byte keeps the string from ending there,
  // and the split literal keeps b from being read as part of the hex escape. Cases with an empty
  // want are left to the file system to refuse, such as a name of 300 characters.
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
      {"a/..", "D:\\out", "unsafe restore path"},
      {".", "D:\\out", "unsafe restore path"},
      {"ok", "out", "destination must be absolute"},
      {"ok", "D:out", "destination must be absolute"},
      {std::string(300, 'x'), "D:\\out", ""},
      {"a\x01"
       "b",
       "D:\\out", ""},
      {"a<b", "D:\\out", ""},
      {"ok", "Q:\\out", "Q:\\out\\ok: 指定されたパスが見つかりません。"},
  };
  // Taken once for all cases: each must leave the disk in this state, so a case that leaves
  // something behind also fails the ones after it.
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
      // Brings the disk back to the snapshot. The cases with a fixed message get no such cleanup,
      // so there not even the destination folder may have been made.
      std::filesystem::remove_all(drive_ + "/out");
    }
    EXPECT_EQ(Disk(), before);
  }
}

// A device name with an extension names no device here: a folder holding one
// restores whole.
TEST_F(ReceiveTest, DeviceNamesWithAnExtensionAreOrdinaryFiles) {
  Plan plan;
  // The stems nul, con and aux are device names; they are tried inside a folder and at the top
  // level.
  plan.Items = {FolderItem("logs"), FileItem("logs/nul.txt", 1), FileItem("logs/con.log", 2),
                FileItem("aux.c", 3)};
  ASSERT_EQ(Text(Run(StreamOf(plan, {{1, "n"}, {2, "cc"}, {3, "aaa"}}), "D:\\out", false, "")), "");
  EXPECT_EQ(DriveFiles(), (Files{{"out/", ""},
                                 {"out/logs/", ""},
                                 {"out/logs/nul.txt", "n"},
                                 {"out/logs/con.log", "cc"},
                                 {"out/aux.c", "aaa"}}));
  // The bare names still are devices.
  Plan bare;
  // out/logs is still there from the first run, but an existing folder is no conflict, so the
  // refusal is for the name nul.
  bare.Items = {FolderItem("logs"), FileItem("logs/nul", 1)};
  EXPECT_EQ(Text(Run(StreamOf(bare, {{1, "n"}}), "D:\\out", false, "")), "unsafe restore path");
}

}  // namespace
}  // namespace kv::spyglass::transfer
