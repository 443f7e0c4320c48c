/*
 * Exercises the store in two layers. The plain tests cover encoding, paths, decoding, the security
 * rule and the change rule with values in memory, and run under any account. The CommandsStoreTest
 * fixture works on real folders in a temporary directory and needs root, since it changes owners
 * and expects root's ownership. Most tests are tables whose rows differ in one respect, with
 * SCOPED_TRACE naming the row that failed. Several tests save first and then load, so that the
 * writer and the reader are checked against each other.
 */
#include "internal/scheduler/commands_store.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/json.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/config/errors.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/testing/fault_file_system.h"

namespace kv::scheduler {
namespace {

// Returns an empty string for a file that cannot be opened, so an empty result alone does not tell
// a missing file from an empty one.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates an existing file, which lets table rows reuse one path. The stream is a temporary, so
// the text is flushed and the file closed before the function returns.
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Uses lstat, so a link would be described itself. On failure it records a test failure naming the
// path and still returns the zeroed structure.
struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A POSIX access ACL that adds full access for user 1000 (USER_OBJ rwx, USER 1000
// rwx, GROUP_OBJ ---, MASK rwx, OTHER ---), in the kernel's xattr form.
Bytes UserAcl() {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const Entry entries[] = {{0x01, 7, 0xFFFFFFFF},
                           {0x02, 7, 1000},
                           {0x04, 0, 0xFFFFFFFF},
                           {0x10, 7, 0xFFFFFFFF},
                           {0x20, 0, 0xFFFFFFFF}};
  // A 4-byte header followed by 8 bytes for each entry: 4 + 8 * 5 = 44 bytes.
  Bytes acl(4 + 8 * std::size(entries));
  PutLE32(acl.data(), 2);
  std::size_t at = 4;
  // Fields are stored one by one in little-endian order, as the kernel expects, instead of copying
  // the struct, whose byte order would follow the machine.
  for (const Entry& e : entries) {
    PutLE16(acl.data() + at, e.tag);
    PutLE16(acl.data() + at + 2, e.perm);
    PutLE32(acl.data() + at + 4, e.id);
    at += 8;
  }
  return acl;
}

// Passes the values through unchecked, so tests can also build commands that validation would
// refuse.
config::Command Cmd(std::string condition, std::string executable, std::string arguments,
                    std::int64_t timeout) {
  return config::Command{.Condition = std::move(condition),
                         .Executable = std::move(executable),
                         .Arguments = std::move(arguments),
                         .TimeoutSeconds = timeout};
}

class CommandsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp also keeps the test body from running.
    if (::geteuid() != 0) GTEST_SKIP() << "the protected folder is owned by root";
  }
  // A commands folder made by hand with `mode`, owned by `owner`.
  void MakeFolder(mode_t mode, uid_t owner = 0) {
    ASSERT_EQ(::mkdir(dir().c_str(), mode), 0);
    // mkdir applies the umask, which could turn 0777 into 0755; chmod then sets the exact mode.
    // The assertions end only this helper, not the calling test.
    ASSERT_EQ(::chmod(dir().c_str(), mode), 0);
    ASSERT_EQ(::chown(dir().c_str(), owner, 0), 0);
  }
  std::string dir() const { return CommandsDir(tmp_.path()); }
  std::string file() const { return CommandsPath(tmp_.path()); }

  kv::testing::TempDir tmp_;
};

// Pins the exact bytes, so a change of key order, indentation or escaping shows up even if
// decoding would still accept it.
TEST(CommandsFileTest, GoldenBytes) {
  EXPECT_EQ(EncodeCommands(DefaultCommands()),
            "[\n"
            "  {\n"
            "    \"condition\": \"never\",\n"
            "    \"executable\": \"\",\n"
            "    \"arguments\": \"\",\n"
            "    \"timeout_seconds\": 60\n"
            "  },\n"
            "  {\n"
            "    \"condition\": \"never\",\n"
            "    \"executable\": \"\",\n"
            "    \"arguments\": \"\",\n"
            "    \"timeout_seconds\": 60\n"
            "  }\n"
            "]");
  Commands c = {Cmd("success", "C:\\Program Files\\通知\\notify.exe", "-m \"<done>\" & x", 90),
                Cmd("failure", "\\\\nas\\tools\\alert.exe", "", 1)};
  EXPECT_EQ(EncodeCommands(c),
            "[\n"
            "  {\n"
            "    \"condition\": \"success\",\n"
            "    \"executable\": \"C:\\\\Program Files\\\\通知\\\\notify.exe\",\n"
            "    \"arguments\": \"-m \\\"\\u003cdone\\u003e\\\" \\u0026 x\",\n"
            "    \"timeout_seconds\": 90\n"
            "  },\n"
            "  {\n"
            "    \"condition\": \"failure\",\n"
            "    \"executable\": \"\\\\\\\\nas\\\\tools\\\\alert.exe\",\n"
            "    \"arguments\": \"\",\n"
            "    \"timeout_seconds\": 1\n"
            "  }\n"
            "]");
}

TEST(CommandsFileTest, Paths) {
  EXPECT_EQ(CommandsDir("/var/lib/kelvora"), "/var/lib/kelvora/commands");
  // The trailing slash must not produce a double slash in the joined path.
  EXPECT_EQ(CommandsPath("/var/lib/kelvora/"), "/var/lib/kelvora/commands/settings.json");
}

TEST(CommandDirectorySecurityTest, Table) {
  const FolderSecurity ok{.folder = true, .owner = 0, .mode = 0700, .extended_acl = false};
  struct Case {
    const char* name;
    FolderSecurity security;
    bool valid;
  };
  // Changes a copy of the accepted value, so each refused row differs from it in one field and the
  // refusal can only come from that field.
  auto with = [&](auto change) {
    FolderSecurity s = ok;
    change(s);
    return s;
  };
  const std::vector<Case> cases = {
      {"root 0700", ok, true},
      {"owned by a user", with([](auto& s) { s.owner = 1000; }), false},
      {"group may read", with([](auto& s) { s.mode = 0740; }), false},
      {"others may enter", with([](auto& s) { s.mode = 0701; }), false},
      {"inherited-looking 0755", with([](auto& s) { s.mode = 0755; }), false},
      {"world writable", with([](auto& s) { s.mode = 0777; }), false},
      {"owner lacks write", with([](auto& s) { s.mode = 0500; }), false},
      {"sticky flag", with([](auto& s) { s.mode = 01700; }), false},
      {"setgid flag", with([](auto& s) { s.mode = 02700; }), false},
      {"extra ACL entry", with([](auto& s) { s.extended_acl = true; }), false},
      {"not a folder", with([](auto& s) { s.folder = false; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ValidateCommandDirectorySecurity(c.security);
    if (c.valid) {
      EXPECT_TRUE(r.has_value());
    } else {
      ASSERT_FALSE(r.has_value());
      // Checks the sentinel's identity as well as its text, since callers may test for either.
      EXPECT_TRUE(Is(r.error(), ErrCommandDirectorySecurity));
      EXPECT_EQ(r.error().message(), "コマンド設定ディレクトリの管理者アクセス権を確認できません");
    }
  }
}

// Shows which values come from the defaults and which from clearing. A missing key or a null
// element keeps the slot's default, such as "never" or 60, but a slot past the end of the array
// becomes `zero`. The condition "bogus" causes no error because it stands in a third element,
// which is not decoded.
TEST(CommandsDecodeTest, Table) {
  const config::Command zero = Cmd("", "", "", 0);
  const config::Command never = DefaultCommands()[0];
  struct Case {
    const char* name;
    std::string text;
    Commands want;
  };
  const std::vector<Case> cases = {
      {"null keeps the defaults", "null", DefaultCommands()},
      {"empty array clears both slots", "[]", {zero, zero}},
      {"one element: slot 2 cleared",
       "[{\"condition\":\"failure\"}]",
       {Cmd("failure", "", "", 60), zero}},
      {"keys without regard to case, unknown keys and extra elements ignored",
       "[{\"CONDITION\":\"success\",\"Executable\":\"C:\\\\a.exe\",\"x\":1,"
       "\"timeout_seconds\":5},{\"arguments\":\"-q\"},{\"condition\":\"bogus\"}]",
       {Cmd("success", "C:\\a.exe", "", 5), Cmd("never", "", "-q", 60)}},
      {"null element keeps its slot",
       "[null,{\"timeout_seconds\":7}]",
       {never, Cmd("never", "", "", 7)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeCommands(c.text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(CommandsStoreTest, SaveWritesGoldenFileInProtectedFolder) {
  Commands c = {Cmd("success", "C:\\Tools\\a.exe", "-x", 30), DefaultCommands()[1]};
  ASSERT_TRUE(SaveCommands(tmp_.path(), c).has_value());
  // Comparing the raw bytes with EncodeCommands shows that the write adds and changes nothing.
  EXPECT_EQ(Slurp(file()), EncodeCommands(c));
  EXPECT_NE(Slurp(file()).back(), '\n');
  struct stat folder = Stat(dir());
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_EQ(folder.st_uid, 0u);
  EXPECT_EQ(Stat(file()).st_mode & 07777, 0600u);
  // Runs the saved folder through the same two functions that LoadCommands uses, so saving and
  // checking cannot drift apart unnoticed.
  auto security = ReadFolderSecurity(dir());
  ASSERT_TRUE(security.has_value());
  EXPECT_TRUE(ValidateCommandDirectorySecurity(*security).has_value());

  auto loaded = LoadCommands(tmp_.path());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(*loaded, c);
}

TEST_F(CommandsStoreTest, SaveCreatesMissingParentsProtected) {
  const std::string root = tmp_.Join("a/b");
  ASSERT_TRUE(SaveCommands(root, DefaultCommands()).has_value());
  // The parent "a" did not exist either, so it must get the private mode too and not one left to
  // the umask.
  EXPECT_EQ(Stat(tmp_.Join("a")).st_mode & 07777, 0700u);
  EXPECT_EQ(Stat(CommandsDir(root)).st_mode & 07777, 0700u);
  EXPECT_EQ(*LoadCommands(root), DefaultCommands());
}

// Covers both ways of having no commands: first no folder at all, then a protected folder without
// a file in it.
TEST_F(CommandsStoreTest, NoFolderOrNoFileGivesDefaults) {
  auto none = LoadCommands(tmp_.path());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, DefaultCommands());
  MakeFolder(0700);
  auto empty = LoadCommands(tmp_.path());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, DefaultCommands());
}

// Builds folders that differ from the protected form in owner, mode or ACL, and checks for each
// that loading refuses it and that one save makes it acceptable again.
TEST_F(CommandsStoreTest, HandMadeFoldersAreRefused) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    const char* acl;  // the ACL attribute to set, or null
  };
  const std::vector<Case> cases = {
      {"owned by a user", 0700, 1000, nullptr},
      {"inherited access (0755)", 0755, 0, nullptr},
      {"writable by others", 0777, 0, nullptr},
      {"access ACL entry for a user", 0700, 0, "system.posix_acl_access"},
      // The mode stays 0700; only new files and folders would get the extra entry.
      {"default ACL entry for a user", 0700, 0, "system.posix_acl_default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own directory, so an owner or ACL set for one row cannot affect the next.
    kv::testing::TempDir root;
    const std::string d = CommandsDir(root.path());
    ASSERT_EQ(::mkdir(d.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(d.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(d.c_str(), c.owner, 0), 0);
    // Setting the access ACL also changes the mode: the mask rwx shows up as the group bits, so
    // 0700 reads as 0770. The save must therefore remove the ACL and reset the mode.
    if (c.acl) {
      Bytes acl = UserAcl();
      if (::setxattr(d.c_str(), c.acl, acl.data(), acl.size(), 0) != 0) {
        // Ends the whole test, not just this row; the rows before it have been checked by then.
        GTEST_SKIP() << "no POSIX ACLs on this file system";
      }
    }
    // The file itself is valid, so the refusal below can only come from the folder.
    WriteText(CommandsPath(root.path()), EncodeCommands(DefaultCommands()));
    auto r = LoadCommands(root.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "コマンド設定ディレクトリの管理者アクセス権を確認できません");

    // The next privileged save repairs the folder, and the start after it accepts it.
    Commands c2 = {Cmd("failure", "C:\\x.exe", "", 9), DefaultCommands()[1]};
    ASSERT_TRUE(SaveCommands(root.path(), c2).has_value());
    auto security = ReadFolderSecurity(d);
    ASSERT_TRUE(security.has_value());
    // Compares all the fields, which shows that the save restored the owner and mode and removed
    // either kind of ACL.
    EXPECT_EQ(*security,
              (FolderSecurity{.folder = true, .owner = 0, .mode = 0700, .extended_acl = false}));
    auto again = LoadCommands(root.path());
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(*again, c2);
  }
}

TEST_F(CommandsStoreTest, LinkInPlaceOfTheFolder) {
  // The target is itself a root folder with mode 0700 that would pass if the link were followed,
  // so the refusal is due to the link.
  const std::string target = tmp_.Join("elsewhere");
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), dir().c_str()), 0);
  auto load = LoadCommands(tmp_.path());
  ASSERT_FALSE(load.has_value());
  EXPECT_TRUE(Is(load.error(), ErrCommandDirectorySecurity));

  auto save = SaveCommands(tmp_.path(), DefaultCommands());
  ASSERT_FALSE(save.has_value());
  // The context at the front shows that saving failed while protecting the folder, which comes
  // before the file is written.
  EXPECT_EQ(
      save.error().message(),
      "コマンド設定の保護: " + platform::Win32Error(platform::ERROR_PATH_NOT_FOUND).message());
  // No file was written through the link into the target.
  EXPECT_EQ(Slurp(target + "/settings.json"), "");
}

// Covers the failures after the folder check, in decoding and in validation. Decoding errors carry
// the element's index, counted from zero, while validation errors come back without one.
TEST_F(CommandsStoreTest, LoadFailuresAsTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string want_error;
  };
  // The "wrong kind of value" row takes its expected ending from DecodeCommands itself, cutting
  // off the prefix for element 0 and putting "1: " in front, so the decoder's wording is not
  // repeated here. In the last row {} leaves slot 1 at its valid defaults, so the error must come
  // from the time-out 0 in slot 2.
  const std::vector<Case> cases = {
      {"not an array", "{\"condition\":\"never\"}", "json: expected an array"},
      {"element not an object", "[\"never\"]", "0: json: expected an object"},
      {"wrong kind of value", "[{},{\"timeout_seconds\":\"5\"}]",
       "1: timeout_seconds: " + DecodeCommands("[{\"timeout_seconds\":\"5\"}]")
                                    .error()
                                    .message()
                                    .substr(std::string("0: timeout_seconds: ").size())},
      {"bad condition", "[{\"condition\":\"always\"}]", "コマンドの実行条件が不正です"},
      {"relative executable", "[{\"condition\":\"success\",\"executable\":\"run.exe\"}]",
       "実行ファイルは.exeの絶対パスで指定してください。引数に改行は使用できません"},
      {"not an .exe", "[{\"condition\":\"failure\",\"executable\":\"C:\\\\run.bat\"}]",
       "実行ファイルは.exeの絶対パスで指定してください。引数に改行は使用できません"},
      {"line feed in the arguments",
       "[{\"condition\":\"success\",\"executable\":\"C:\\\\a.exe\",\"arguments\":\"a\\nb\"}]",
       "実行ファイルは.exeの絶対パスで指定してください。引数に改行は使用できません"},
      {"time-out too long",
       "[{\"condition\":\"success\",\"executable\":\"C:\\\\a.exe\",\"timeout_seconds\":91}]",
       "コマンドのタイムアウトは1〜90秒で指定してください"},
      {"slot 2 checked after slot 1",
       "[{},{\"condition\":\"failure\",\"executable\":\"C:\\\\a.exe\",\"timeout_seconds\":0}]",
       "コマンドのタイムアウトは1〜90秒で指定してください"},
  };
  // One protected folder serves all the rows; only the file's text changes.
  MakeFolder(0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(file(), c.text);
    auto r = LoadCommands(tmp_.path());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want_error);
  }
  // Not JSON at all: the parser's own error.
  WriteText(file(), "[{");
  auto r = LoadCommands(tmp_.path());
  ASSERT_FALSE(r.has_value());
  // Equal texts show that LoadCommands adds no context to a parser error.
  EXPECT_EQ(r.error().message(), ParseJson("[{").error().message());
}

// The counterpart of the failure table. With the condition "never" a relative path and a time-out
// of 0 are accepted, and so are the cleared slots of an empty array. The last row uses both ends
// of the time-out range, 1 and 90, and an upper-case .EXE on a network path.
TEST_F(CommandsStoreTest, LoadAcceptsWhatTheLooseCheckAllows) {
  struct Case {
    const char* name;
    std::string text;
    Commands want;
  };
  const config::Command zero = Cmd("", "", "", 0);
  const std::vector<Case> cases = {
      {"never with a relative path and no time-out",
       "[{\"condition\":\"never\",\"executable\":\"run\",\"timeout_seconds\":0},{}]",
       {Cmd("never", "run", "", 0), DefaultCommands()[1]}},
      {"empty array", "[]", {zero, zero}},
      {"both slots run",
       EncodeCommands(
           {Cmd("success", "C:\\a.exe", "x y", 1), Cmd("failure", "\\\\nas\\s\\b.EXE", "", 90)}),
       {Cmd("success", "C:\\a.exe", "x y", 1), Cmd("failure", "\\\\nas\\s\\b.EXE", "", 90)}},
  };
  MakeFolder(0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(file(), c.text);
    auto r = LoadCommands(tmp_.path());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

// Only a missing file may fall back to the defaults; a path that exists but cannot be read as a
// file must fail.
TEST_F(CommandsStoreTest, UnreadableFileIsAnError) {
  MakeFolder(0700);
  ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);  // a folder where the file belongs
  auto r = LoadCommands(tmp_.path());
  ASSERT_FALSE(r.has_value());
  // The folder passed its check, so the error has to come from reading.
  EXPECT_FALSE(Is(r.error(), ErrCommandDirectorySecurity));
}

TEST_F(CommandsStoreTest, FailedWriteKeepsTheOldFile) {
  Commands old = {Cmd("success", "C:\\old.exe", "", 5), DefaultCommands()[1]};
  ASSERT_TRUE(SaveCommands(tmp_.path(), old).has_value());
  platform::testing::FaultInjectingFileSystem fs(platform::LocalFileSystem());
  // Fails the first rename, the step that would put the new content in place of the old file.
  fs.FailNth(platform::testing::FsOp::kRename, 1,
             platform::Win32Error(platform::ERROR_DISK_FULL, "rename"));
  auto r = SaveCommands(tmp_.path(), DefaultCommands(), fs);
  ASSERT_FALSE(r.has_value());
  // The text has no protection context, since the folder steps succeeded and the write's error is
  // passed on as it is.
  EXPECT_EQ(r.error().message(),
            platform::Win32Error(platform::ERROR_DISK_FULL, "rename").message());
  // Loading still works and gives the old commands, so the failed save damaged neither the file
  // nor the folder.
  EXPECT_EQ(*LoadCommands(tmp_.path()), old);
}

TEST_F(CommandsStoreTest, ApplyProtectedCommandsReplacesTheSettingsCommands) {
  config::Settings settings;
  // Neither command may survive the call below, even though nothing is stored yet: an absent store
  // means the defaults, not what the settings held.
  settings.Commands = {Cmd("success", "C:\\from-settings-json.exe", "", 5),
                       Cmd("failure", "C:\\too.exe", "", 5)};
  ASSERT_TRUE(ApplyProtectedCommands(tmp_.path(), settings).has_value());
  EXPECT_EQ(settings.Commands, DefaultCommands());

  Commands stored = {Cmd("failure", "C:\\stored.exe", "-a", 10), DefaultCommands()[1]};
  ASSERT_TRUE(SaveCommands(tmp_.path(), stored).has_value());
  ASSERT_TRUE(ApplyProtectedCommands(tmp_.path(), settings).has_value());
  EXPECT_EQ(settings.Commands, stored);

  // Opens the folder to its group, which is enough for the next load to be refused although the
  // file is unchanged.
  ASSERT_EQ(::chmod(dir().c_str(), 0750), 0);
  auto refused = ApplyProtectedCommands(tmp_.path(), settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ErrCommandDirectorySecurity));
}

// Each row alters one field of one slot. Texts are compared exactly, so a different drive letter
// case, a trailing space or an empty condition instead of "never" counts as a change.
TEST(CommandChangeTest, OnlyPrivilegedClientsChangeCommands) {
  const Commands stored = {Cmd("success", "C:\\a.exe", "-x", 30), DefaultCommands()[1]};
  auto changed = [&](auto change) {
    Commands c = stored;
    change(c);
    return c;
  };
  struct Case {
    const char* name;
    Commands sent;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"same", stored, false},
      {"condition", changed([](auto& c) { c[1].Condition = "failure"; }), true},
      {"executable case", changed([](auto& c) { c[0].Executable = "c:\\a.exe"; }), true},
      {"arguments", changed([](auto& c) { c[0].Arguments = "-x "; }), true},
      {"timeout", changed([](auto& c) { c[0].TimeoutSeconds = 31; }), true},
      {"empty condition for never", changed([](auto& c) { c[1].Condition = ""; }), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CommandsChanged(c.sent, stored), c.changed);
    // A privileged client passes on every row, changed or not.
    EXPECT_TRUE(CheckCommandChange(true, c.sent, stored).has_value());
    auto r = CheckCommandChange(false, c.sent, stored);
    // An unprivileged client passes exactly when nothing changed.
    EXPECT_EQ(r.has_value(), !c.changed);
    if (!r) {
      EXPECT_EQ(r.error().message(), "コマンド設定の変更には管理者権限が必要です");
    }
  }
}

}  // namespace
}  // namespace kv::scheduler
