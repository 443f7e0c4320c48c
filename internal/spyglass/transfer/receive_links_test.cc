// The receiver against links that another user plants inside the destination,
// before and while a restore runs.

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

#include "internal/platform/fs/restore_staging.h"
#include "internal/spyglass/transfer/receive.h"
#include "internal/spyglass/transfer/receive_fixture.h"

namespace kv::spyglass::transfer {
namespace {

using testing::FileItem;
using testing::Files;
using testing::FolderItem;
using testing::kHidden;
using testing::MemorySource;
using testing::ReceiveTest;
using testing::StreamOf;
using testing::Text;
using testing::Tree;

// The uid of the other user: nobody that owns anything here.
constexpr uid_t kOtherUid = 4242;

// Runs `steps` (plain system calls) in a child process as kOtherUid; true when
// every step returned 0.
bool AsOtherUser(const std::vector<std::function<int()>>& steps) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
        ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      ::_exit(99);
    }
    for (const auto& step : steps) {
      if (step() != 0) ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Replaces the folder `path` by a link to `to`, as the other user: the folder is
// moved aside to `path` + ".old", so what was restored into it stays visible.
bool SwapForLink(const std::string& path, const std::string& to) {
  return AsOtherUser({[=] { return ::rename(path.c_str(), (path + ".old").c_str()); },
                      [=] { return ::symlink(to.c_str(), path.c_str()); }});
}

// A FileSystem that runs `hook` once before the first call of the chosen step.
class HookedFileSystem final : public testing::LocalPassThroughFileSystem {
 public:
  enum class At { kCreate, kSetAttributes };
  HookedFileSystem(At at, std::function<void()> hook) : at_(at), hook_(std::move(hook)) {}

  Result<std::unique_ptr<platform::WritableFile>> CreateExclusive(const std::string& p,
                                                                  int m) override {
    Fire(At::kCreate);
    return base().CreateExclusive(p, m);
  }
  Result<> SetAttributes(const std::string& p, std::uint32_t a) override {
    Fire(At::kSetAttributes);
    return base().SetAttributes(p, a);
  }

 private:
  void Fire(At at) {
    if (at != at_ || !hook_) return;
    auto hook = std::move(hook_);
    hook_ = nullptr;
    hook();
  }

  At at_;
  std::function<void()> hook_;
};

class ReceiveLinksTest : public ReceiveTest {
 protected:
  void SetUp() override {
    ReceiveTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // The other user may reach the destination and write into it, as in a folder
    // shared on this PC; the folder "outside" stays closed to them.
    ASSERT_EQ(::chmod(tmp_dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(drive_.c_str(), 0755), 0);
    out_ = drive_ + "/out";
    ASSERT_EQ(::mkdir(out_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);
  }

  std::string out_;
};

TEST_F(ReceiveLinksTest, PlantedFolderLinksAreRefusedByName) {
  struct Case {
    std::string name;
    std::vector<std::string> folders;  // real folders made first, below out
    std::string link;                  // the planted link, below out
    std::string link_to;
    Plan plan;
    std::string want;
  };
  Plan folder_then_file;
  folder_then_file.Items = {FolderItem("sub"), FileItem("sub/x.txt", 4)};
  Plan file_only;
  file_only.Items = {FileItem("sub/x.txt", 4)};
  Plan deeper;
  deeper.Items = {FolderItem("a"), FileItem("a/b/c/x.txt", 4)};
  Plan folder_only;
  folder_only.Items = {FolderItem("sub")};
  Plan link_inside;
  link_inside.Items = {FileItem("sub/x.txt", 4)};
  const std::vector<Case> cases = {
      {"folder item, then a file in it",
       {},
       "sub",
       outside_,
       folder_then_file,
       "D:\\out\\sub: restore path leads outside the destination"},
      {"the file's folder",
       {},
       "sub",
       outside_,
       file_only,
       "D:\\out\\sub: restore path leads outside the destination"},
      {"a deeper folder",
       {"a"},
       "a/b",
       outside_,
       deeper,
       "D:\\out\\a\\b: restore path leads outside the destination"},
      {"a folder item itself",
       {},
       "sub",
       outside_,
       folder_only,
       "D:\\out\\sub: restore path leads outside the destination"},
      {"a link that stays inside is not followed either",
       {"real"},
       "sub",
       out_ + "/real",
       link_inside,
       "D:\\out\\sub: restore path leads outside the destination"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(out_);
    ASSERT_EQ(::mkdir(out_.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(out_.c_str(), 0777), 0);
    for (const std::string& f : c.folders) {
      ASSERT_EQ(::mkdir((out_ + "/" + f).c_str(), 0700), 0);
      ASSERT_EQ(::chmod((out_ + "/" + f).c_str(), 0777), 0);
    }
    const std::string link = out_ + "/" + c.link;
    const std::string to = c.link_to;
    ASSERT_TRUE(AsOtherUser({[=] { return ::symlink(to.c_str(), link.c_str()); }}));
    struct stat st;
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kOtherUid);

    std::map<std::size_t, std::string> contents;
    for (std::size_t i = 0; i < c.plan.Items.size(); ++i) {
      if (!c.plan.Items[i].Directory) contents[i] = "evil";
    }
    auto got = Run(StreamOf(c.plan, contents), "D:\\out", false, "overwrite");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(Is(got.error(), ErrOutsideDestination));
    EXPECT_EQ(Tree(outside_), (Files{{"secret", "keep"}}));
    if (c.link_to != outside_) {
      EXPECT_EQ(Tree(c.link_to), Files{});
    }
    EXPECT_TRUE(TempFolderEmpty());
  }
}

// A source that runs `hook` once, when its reads have passed `at` bytes.
class HookedSource final : public ByteSource {
 public:
  HookedSource(Bytes data, std::size_t at, std::function<void()> hook)
      : inner_(std::move(data), 3000), at_(at), hook_(std::move(hook)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    auto n = inner_.Read(out);
    if (n) read_ += *n;
    if (hook_ && read_ >= at_) std::exchange(hook_, nullptr)();
    return n;
  }

 private:
  MemorySource inner_;
  std::size_t at_;
  std::size_t read_ = 0;
  std::function<void()> hook_;
};

// The other user swaps a folder that the restore made for a link while the file
// that goes into it is still arriving.
TEST_F(ReceiveLinksTest, FolderSwappedForALinkWhileRestoringIsRefused) {
  Plan plan;
  plan.Items = {FolderItem("sub"), FileItem("sub/a.txt", 1), FileItem("sub/b.txt", 40000)};
  bool swapped = false;
  Bytes stream = StreamOf(plan, {{1, "a"}, {2, std::string(40000, 'b')}});
  const std::string b(1000, 'b');
  const auto b_at = std::search(stream.begin(), stream.end(), b.begin(), b.end());
  ASSERT_NE(b_at, stream.end());
  // Halfway through b.txt's content.
  const auto halfway = static_cast<std::size_t>(b_at - stream.begin()) + 20000;
  HookedSource source(std::move(stream), halfway, [&] {
    swapped = true;
    ASSERT_TRUE(SwapForLink(out_ + "/sub", outside_));
  });
  auto got = Receive({}, source, "D:\\out", false, "overwrite", nullptr, Env());
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "D:\\out\\sub: restore path leads outside the destination");
  EXPECT_EQ(Tree(outside_), (Files{{"secret", "keep"}}));
  EXPECT_EQ(Tree(out_)["sub.old/a.txt"], "a");
  EXPECT_TRUE(TempFolderEmpty());
}

// A swap after the folder was opened changes nothing: the file goes into the
// folder that was opened, wherever it is now, and never through the link.
TEST_F(ReceiveLinksTest, SwapAfterTheFolderWasOpenedStaysInThatFolder) {
  Plan plan;
  plan.Items = {FolderItem("sub"), FileItem("sub/a.txt", 4)};
  plan.Items[1].Attributes = kHidden;
  plan.Items[1].ModifiedAt = Time::FromUnix(1714979289);
  HookedFileSystem hooked(HookedFileSystem::At::kCreate,
                          [&] { ASSERT_TRUE(SwapForLink(out_ + "/sub", outside_)); });
  fs_ = &hooked;
  auto got = Run(StreamOf(plan, {{1, "mine"}}), "D:\\out", false, "overwrite");
  fs_ = &platform::LocalFileSystem();
  ASSERT_EQ(Text(got), "");
  EXPECT_EQ(Tree(outside_), (Files{{"secret", "keep"}}));
  EXPECT_EQ(Tree(out_)["sub.old/a.txt"], "mine");
  EXPECT_EQ(*platform::LocalFileSystem().GetAttributes(out_ + "/sub.old/a.txt"), kHidden);
  struct stat st;
  ASSERT_EQ(::stat((out_ + "/sub.old/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1714979289);
  EXPECT_TRUE(TempFolderEmpty());
}

// The file that was just published is swapped for a link to a file outside before
// its attributes are set: the attributes never reach what the link names.
TEST_F(ReceiveLinksTest, PublishedFileSwappedForALinkKeepsTheLinkedFileAsItWas) {
  ASSERT_EQ(::chmod((outside_ + "/secret").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(outside_.c_str(), 0755), 0);
  Plan plan;
  plan.Items = {FileItem("a.txt", 4)};
  plan.Items[0].Attributes = platform::FILE_ATTRIBUTE_READONLY | kHidden;
  const std::string target = out_ + "/a.txt";
  const std::string secret = outside_ + "/secret";
  HookedFileSystem hooked(HookedFileSystem::At::kSetAttributes, [&] {
    ASSERT_TRUE(AsOtherUser({[=] { return ::rename(target.c_str(), (target + ".mine").c_str()); },
                             [=] { return ::symlink(secret.c_str(), target.c_str()); }}));
  });
  fs_ = &hooked;
  auto got = Run(StreamOf(plan, {{0, "mine"}}), "D:\\out", false, "overwrite");
  fs_ = &platform::LocalFileSystem();
  EXPECT_EQ(Text(got), "");
  struct stat st;
  ASSERT_EQ(::stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(*platform::LocalFileSystem().GetAttributes(secret), platform::FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(Tree(outside_), (Files{{"secret", "keep"}}));
}

// The destination itself may be a link: the user chose it.
TEST_F(ReceiveLinksTest, DestinationThatIsALinkIsTakenAsChosen) {
  const std::string real = drive_ + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(real.c_str(), (drive_ + "/chosen").c_str()), 0);
  Plan plan;
  plan.Items = {FolderItem("Docs"), FileItem("Docs/a.txt", 5)};
  plan.Items[0].Attributes = kHidden;
  ASSERT_EQ(Text(Run(StreamOf(plan, {{1, "hello"}}), "D:\\chosen", false, "")), "");
  EXPECT_EQ(Tree(real), (Files{{"Docs/", ""}, {"Docs/a.txt", "hello"}}));
  EXPECT_EQ(*platform::LocalFileSystem().GetAttributes(real + "/Docs"),
            kHidden | platform::FILE_ATTRIBUTE_DIRECTORY);

  // In exact mode the folder that holds the file may be one too.
  Plan one;
  one.Items = {FileItem("x.txt", 1)};
  ASSERT_EQ(Text(Run(StreamOf(one, {{0, "x"}}), "D:\\chosen\\b.txt", true, "")), "");
  EXPECT_EQ(Tree(real)["b.txt"], "x");
}

}  // namespace
}  // namespace kv::spyglass::transfer
