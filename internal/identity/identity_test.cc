/*
 * Tests Ensure and Reset against real files in a temporary folder, comparing both the returned ID
 * and the exact bytes left on disk. The fixture's Put prepares the machine_id file, the call under
 * test runs on the same path, and Get reads back what remains. Failures that a real disk does not
 * give on demand, such as a failed flush or rename or a read that misses, come from a
 * fault-injecting file system passed in place of the default one. One test forks real processes,
 * because the agreement on a single ID has to hold between processes and not just within one.
 */
#include "internal/identity/identity.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/base/uuid.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/testing/fault_file_system.h"
#include "internal/platform/fs/testing/temp_dir.h"

namespace kv::identity {
namespace {

using platform::testing::FaultInjectingFileSystem;
using platform::testing::FsOp;

class IdentityTest : public ::testing::Test {
 protected:
  // Binary mode writes the line ends exactly as given, so a case with "\r\n" really tests those
  // two bytes.
  void Put(const std::string& text) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;
  }
  // Gives "<missing>" when the file cannot be opened, so a test can tell an absent file from an
  // empty one, which gives "".
  std::string Get() const {
    std::ifstream in(path_, std::ios::binary);
    if (!in) return "<missing>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Accepts only the form that new IDs take: 36 characters, hyphens at 8, 13, 18 and 23,
  // lower-case hex elsewhere. Index 14 opens the third group (8 digits, hyphen, 4 digits, hyphen)
  // and must hold the version digit 4. IDs read from an existing file need not pass this.
  static bool IsCanonical(const std::string& id) {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: on a missing hyphen at one of the four places and on a hyphen anywhere
      // else.
      if (hyphen != (id[i] == '-')) return false;
      if (!hyphen && !std::isxdigit(static_cast<unsigned char>(id[i]))) return false;
      if (std::isupper(static_cast<unsigned char>(id[i]))) return false;
    }
    return id[14] == '4';
  }

  platform::testing::TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialized in order of
  // declaration.
  std::string path_ = dir_.Join("machine_id");
};

TEST_F(IdentityTest, AcceptedFormsAreKeptAsRead) {
  struct Case {
    std::string content;
    std::string id;
  };
  // Just the trailing line ends and blanks go; case, braces, parentheses and the urn prefix all
  // come back as written. The last row loses both its blank and its line feed.
  const std::vector<Case> cases = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e\n", "0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"0F8FAD5B-D9CB-469F-A165-70867728950E\r\n", "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {"0f8fad5bd9cb469fa16570867728950e", "0f8fad5bd9cb469fa16570867728950e"},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}\n", "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
      {"(0f8fad5b-d9cb-469f-a165-70867728950e)\n", "(0f8fad5b-d9cb-469f-a165-70867728950e)"},
      {"urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e\n",
       "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"},
      {"URN:Uuid:0F8FAD5B-d9cb-469f-a165-70867728950e \n",
       "URN:Uuid:0F8FAD5B-d9cb-469f-a165-70867728950e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Put(c.content);
    auto id = Ensure(path_);
    ASSERT_TRUE(id) << id.error().message();
    EXPECT_EQ(*id, c.id);
    // The file keeps its original bytes too: reading an ID must not rewrite it in canonical form.
    EXPECT_EQ(Get(), c.content);
  }
}

TEST_F(IdentityTest, BadFilesAreReportedAndKept) {
  struct Case {
    std::string content;
    std::string error;
  };
  // Only the end of the text is trimmed, so a leading tab counts: 1 + 36 gives length 37. Text of
  // blanks and line ends alone trims to nothing and reports the same error as an empty file. The
  // last row has the right length of 32 and fails on its final digit.
  const std::vector<Case> cases = {
      {"", "empty file"},
      {" \r\n\n", "empty file"},
      {"abc\n", "invalid UUID length: 3"},
      {"\t0f8fad5b-d9cb-469f-a165-70867728950e", "invalid UUID length: 37"},
      {"urx:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "invalid urn prefix: \"urx:uuid:\""},
      {"0f8fad5b_d9cb-469f-a165-70867728950e", "invalid UUID format"},
      {"0f8fad5b-d9cb-469f-a165-70867728950g", "invalid UUID format"},
      {"0f8fad5bd9cb469fa16570867728950x", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Put(c.content);
    auto id = Ensure(path_);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), c.error);
    // A bad file must survive for someone to look at; replacing it would silently change the
    // machine's ID.
    EXPECT_EQ(Get(), c.content);
  }
}

TEST_F(IdentityTest, MissingFileGetsNewId) {
  auto id = Ensure(path_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(IsCanonical(*id)) << *id;
  EXPECT_EQ(Get(), *id + "\n");
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second call finds the file and returns its ID; a fresh one here would mean the first was
  // not really stored.
  EXPECT_EQ(Ensure(path_).value(), *id);
}

TEST_F(IdentityTest, MissingFolderIsCreated) {
  const std::string nested = dir_.Join("data/dir/machine_id");
  auto id = Ensure(nested);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_TRUE(std::filesystem::exists(nested));
}

TEST_F(IdentityTest, ReadFailureOtherThanMissingMakesNoId) {
  std::filesystem::create_directory(path_);  // a folder cannot be read as a file
  auto id = Ensure(path_);
  ASSERT_FALSE(id);
  // Ensure creates an ID only on a not-found error, so this failure must not look like one.
  EXPECT_FALSE(IsNotFound(id.error()));
  EXPECT_TRUE(std::filesystem::is_directory(path_));
}

TEST_F(IdentityTest, WriteFailureOnFirstRunIsReturned) {
  FaultInjectingFileSystem fs;
  // The failure hits while the new file is being written, before it is published, so nothing may
  // show up under the final name.
  fs.FailNth(FsOp::kFlush, 1);
  auto id = Ensure(path_, fs);
  ASSERT_FALSE(id);
  EXPECT_EQ(Get(), "<missing>");
}

TEST_F(IdentityTest, LoserOfCreationReadsWinner) {
  // The first read misses; by the time this caller publishes, another one has.
  const std::string winner = "2c1b0f5e-8a9d-4e7f-b6c5-d4e3f2a1b0c9";
  Put(winner + "\n");
  FaultInjectingFileSystem fs;
  // Only the first read is made to miss. Ensure then makes its own ID, fails to publish it because
  // the file exists, and reads again, this time reaching the real file.
  fs.FailNth(FsOp::kReadFile, 1, platform::Win32Error(platform::ERROR_FILE_NOT_FOUND));
  auto id = Ensure(path_, fs);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, winner);
  EXPECT_EQ(Get(), winner + "\n");
  // Shows that the call did try to publish; without this check, a plain successful first read
  // would pass the test as well.
  EXPECT_EQ(fs.Calls(FsOp::kRenameNoReplace), 1);
}

TEST_F(IdentityTest, ConcurrentProcessesAgreeOnOneId) {
  constexpr int kProcesses = 8;
  // `go` holds the children back until all are started; `results` carries one line from each of
  // them to the parent.
  int go[2], results[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    // A child closes its own copy of go[1] and then waits for EOF, which comes only when every
    // copy is closed, the parent's included. So no child calls Ensure before the last one has been
    // forked. Each ends through _exit and never runs on into the loop, the checks or the fixture's
    // teardown.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(results[0]);
      char c;
      (void)!::read(go[0], &c, 1);  // returns at EOF, when the parent lets all go
      auto id = Ensure(path_);
      std::string line = (id ? *id : "ERROR " + id.error().message()) + "\n";
      (void)!::write(results[1], line.data(), line.size());
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(results[1]);
  ::close(go[1]);
  std::string all;
  char buf[512];
  // Ends at EOF, once every child has exited. The parent had to close its own results[1] first, or
  // this read would wait forever.
  for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;) all.append(buf, n);
  ::close(results[0]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::istringstream lines(all);
  std::set<std::string> ids;
  int count = 0;
  // The count takes every line while the set merges equal ones: 8 lines but 1 distinct ID is the
  // wanted result. An "ERROR" line from one child would add a second entry, and if all failed
  // alike the canonical check below would catch it.
  for (std::string line; std::getline(lines, line); ++count) ids.insert(line);
  EXPECT_EQ(count, kProcesses);
  ASSERT_EQ(ids.size(), 1u) << all;
  EXPECT_TRUE(IsCanonical(*ids.begin())) << *ids.begin();
  EXPECT_EQ(Get(), *ids.begin() + "\n");
  // Losers of the race must not leave temporary files beside the published one.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_EQ(e.path().filename(), "machine_id");
  }
}

TEST_F(IdentityTest, ResetReplaces) {
  Put("0F8FAD5B-D9CB-469F-A165-70867728950E\r\n");
  ResetResult r = Reset(path_);
  ASSERT_TRUE(r.written) << r.written.error().message();
  EXPECT_TRUE(IsCanonical(r.id)) << r.id;
  EXPECT_EQ(Get(), r.id + "\n");
  EXPECT_EQ(Ensure(path_).value(), r.id);

  FaultInjectingFileSystem fs;
  // With the rename failing, the new text never reaches the final name, so the file must still
  // hold the ID from the first Reset.
  fs.FailNth(FsOp::kRename, 1);
  ResetResult failed = Reset(path_, fs);
  EXPECT_FALSE(failed.written);
  EXPECT_TRUE(IsCanonical(failed.id));  // the text comes back even so
  EXPECT_NE(failed.id, r.id);
  EXPECT_EQ(Get(), r.id + "\n");
}

// The expected text shows the bytes 00 to 0f in order, except that 06 reads 46 and 08 reads 88:
// version 4 and the variant bits are set over the random bytes.
TEST_F(IdentityTest, InjectedRandomSource) {
  FixedRandom random(0);
  auto id = Ensure(path_, platform::LocalFileSystem(), random);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "00010203-0405-4607-8809-0a0b0c0d0e0f");
}

}  // namespace
}  // namespace kv::identity
