/*
 * Checks NativeDialogs by running each call against a scripted FakeDialogs and then inspecting the
 * recorded arguments as well as the returned value. A test first queues the answer, makes the
 * call, and reads the recorded calls back, so the order answer, call, inspect matters. The tables
 * build a fresh fake per row, which keeps the expected call count at one. The last test replaces
 * the fake with the local dialogs and a shell script, so command line, exit code and path mapping
 * are exercised together.
 */
#include "cmd/spyglass/dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/base/native_file.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/platform/ui/testing/fake_dialogs.h"
#include "internal/version/version.h"

namespace kv::spyglass {
namespace {

using platform::testing::FakeDialogs;

const std::u16string kVersion16(std::begin(u"2610.019"), std::end(u"2610.019") - 1);

// A pointer string ends at the first NUL and carries exactly one terminator, so "a\0b" and "" are
// both expected to give a lone terminator. The explicit lengths matter because a plain literal
// comparison would stop at the first NUL.
TEST(Utf16Test, PtrAndZ) {
  EXPECT_EQ(utf16Ptr("abc"), std::u16string(u"abc\0", 4));
  EXPECT_EQ(utf16Ptr("日本"), std::u16string(u"日本\0", 3));
  EXPECT_EQ(utf16Ptr(std::string("a\0b", 3)), std::u16string(u"\0", 1));
  EXPECT_EQ(utf16Ptr(""), std::u16string(u"\0", 1));
  // A filter is a list of terminated strings closed by one more NUL: 14 units of label, NUL, 3
  // units of pattern, NUL, NUL make 20.
  EXPECT_EQ(utf16Z({"すべてのファイル (*.*)", "*.*"}),
            std::u16string(u"すべてのファイル (*.*)\0*.*\0\0", 20));
  EXPECT_EQ(utf16Z({}), std::u16string(u"\0", 1));
  // The empty part adds no unit of its own: "a", its terminator and the closing NUL make 3.
  EXPECT_EQ(utf16Z({"a", ""}), std::u16string(u"a\0\0", 3));
}

TEST(PromptViewCredentialsTest, Table) {
  ASSERT_EQ(std::string(version::kVersion), "2610.019");
  struct Case {
    const char* name;
    platform::WindowHandle owner;
    std::string path, domain, user;
    std::u16string want_message, want_target, want_user_field;
    bool want_foreground;
  };
  // The rows show that the message keeps the trimmed path as typed, while the target is cut to
  // server and share and written with backslashes. A domain of "." is left out of the user field,
  // and a blank path selects the general message and a fixed target. Only a non-zero owner is
  // brought to the foreground.
  const std::vector<Case> cases = {
      {"unc path", 7, "  \\\\nas\\share\\dir  ", "CORP", "alice",
       u"保存先 \\\\nas\\share\\dir へ接続する資格情報を入力してください。", u"\\\\nas\\share",
       u"CORP\\alice", true},
      {"empty path, no owner", 0, " ", "", "",
       u"保存先へ接続するWindows資格情報を入力してください。", u"Kelvora", u"", false},
      {"slashes", 3, "//nas/b", ".", "bob",
       u"保存先 //nas/b へ接続する資格情報を入力してください。", u"\\\\nas\\b", u"bob", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDialogs fake;
    NativeDialogs dialogs(fake);
    // The answer differs from every user in the table, so the result can only come from the prompt
    // and not from the prefilled field.
    fake.AnswerPrompt(0, u"carol", u"pw");
    auto got = dialogs.promptViewCredentials(c.owner, c.path, c.domain, c.user);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->user, "carol");
    EXPECT_EQ(got->password, "pw");
    auto calls = fake.prompt_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].caption, u"Spyglass v" + kVersion16 + u": SMB 接続");
    EXPECT_EQ(calls[0].message, c.want_message);
    EXPECT_EQ(calls[0].target, c.want_target);
    EXPECT_EQ(calls[0].user, c.want_user_field);
    EXPECT_EQ(calls[0].owner, c.owner);
    EXPECT_EQ(calls[0].auth_error, 0u);
    EXPECT_EQ(calls[0].flags, 0x4008Au);
    EXPECT_EQ(fake.set_foreground_calls().size(), c.want_foreground ? 1u : 0u);
  }
}

TEST(PromptViewCredentialsTest, ReturnsTheDomainGivenForABareUserAndPassesCancelThrough) {
  FakeDialogs fake;
  NativeDialogs dialogs(fake);
  // The answered name holds no domain part, so the domain passed in is returned, without its
  // surrounding blanks.
  fake.AnswerPrompt(0, u"alice", u"pw");
  auto got = dialogs.promptViewCredentials(0, "\\\\nas\\s", " CORP ", "alice");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->domain, "CORP");

  // Cancelling must stay recognisable by identity through Is, not just by its text, so that
  // callers can tell it from a real failure.
  fake.AnswerPrompt(platform::ERROR_CANCELLED);
  auto cancelled = dialogs.promptViewCredentials(0, "\\\\nas\\s", "", "");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), wincred::errCredentialPromptCanceled));
  EXPECT_EQ(cancelled.error().message(), "credential prompt canceled");
}

TEST(SaveFileTest, ProposedNames) {
  struct Case {
    std::string suggested;
    std::u16string want;
  };
  // The proposed name is the last path component after trailing separators are dropped. Input that
  // leaves no name, such as a bare drive or share root, and input with an embedded NUL fall back
  // to "restored.bin". The buffer holds 260 units, so at most 259 remain beside the terminator:
  // 300 letters are cut to 259. In the last row 258 letters plus a surrogate pair need 260 units,
  // and the pair is dropped whole rather than split.
  const std::vector<Case> cases = {
      {"docs/report.pdf", u"report.pdf"},
      {"docs\\sub\\report.pdf\\", u"report.pdf"},
      {"report.pdf", u"report.pdf"},
      {"", u"restored.bin"},
      {".", u"restored.bin"},
      {"///", u"restored.bin"},
      {"C:", u"restored.bin"},
      {"C:\\", u"restored.bin"},
      {"\\\\nas\\share", u"restored.bin"},
      {"a/..", u".."},
      {std::string("bad\0name", 8), u"restored.bin"},
      {"写真/夏.jpg", u"夏.jpg"},
      {std::string(300, 'x'), std::u16string(259, u'x')},
      {std::string(258, 'x') + "\xF0\x9F\x98\x80", std::u16string(258, u'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suggested);
    FakeDialogs fake;
    NativeDialogs dialogs(fake);
    // An empty answer stands for a dialog closed without a choice, so each row expects the default
    // PickResult while the recorded call still shows the proposed name.
    fake.AnswerSave(std::nullopt);
    EXPECT_EQ(dialogs.saveFile(1, c.suggested), PickResult{});
    auto calls = fake.save_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].file, c.want);
    EXPECT_TRUE(calls[0].file_tail_zeroed);
  }
}

// Pins the complete record handed to the save dialog, including the fields that must stay zero or
// empty, so a change to any of them shows up here.
TEST(SaveFileTest, Record) {
  FakeDialogs fake;
  NativeDialogs dialogs(fake);
  fake.AnswerSave(u"D:\\restore\\report.pdf");
  EXPECT_EQ(dialogs.saveFile(99, "docs/report.pdf"), (PickResult{"D:\\restore\\report.pdf", true}));
  auto calls = fake.save_calls();
  ASSERT_EQ(calls.size(), 1u);
  const platform::OpenFileName& ofn = calls[0].ofn;
  EXPECT_EQ(ofn.struct_size, sizeof(platform::OpenFileName));
  EXPECT_EQ(ofn.owner, 99u);
  EXPECT_EQ(ofn.instance, 0u);
  EXPECT_EQ(calls[0].filter, std::u16string(u"すべてのファイル (*.*)\0*.*\0\0", 20));
  EXPECT_EQ(ofn.custom_filter, 0u);
  EXPECT_EQ(ofn.max_cust_filter, 0u);
  EXPECT_EQ(ofn.filter_index, 0u);
  // The real buffer length and the length announced in the record must agree, since the dialog
  // writes the chosen path into that buffer.
  EXPECT_EQ(calls[0].file_units, 260u);
  EXPECT_EQ(ofn.max_file, 260u);
  EXPECT_EQ(ofn.file_title, 0u);
  EXPECT_EQ(ofn.max_file_title, 0u);
  EXPECT_TRUE(ofn.initial_dir.empty());
  EXPECT_EQ(calls[0].title, u"Spyglass v" + kVersion16 + u" 名前を付けて保存");
  EXPECT_EQ(ofn.flags, 0x80806u);
  EXPECT_TRUE(ofn.def_ext.empty());
  EXPECT_EQ(ofn.hook, 0u);
  EXPECT_EQ(ofn.template_name, 0u);
}

TEST(BrowseFolderTest, RecordAndResults) {
  FakeDialogs fake;
  NativeDialogs dialogs(fake);
  fake.AnswerFolder(u"E:\\Restore");
  EXPECT_EQ(dialogs.browseFolder(5), (PickResult{"E:\\Restore", true}));
  auto calls = fake.folder_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].info.owner, 5u);
  EXPECT_EQ(calls[0].info.root, 0u);
  EXPECT_EQ(calls[0].info.display_name, 0u);
  EXPECT_EQ(calls[0].title, u"Spyglass v" + kVersion16 + u" 名前を付けて保存（フォルダーの選択）");
  EXPECT_EQ(calls[0].info.flags, 0x51u);
  EXPECT_EQ(calls[0].info.callback, 0u);
  EXPECT_EQ(calls[0].info.param, 0u);
  // The item returned by the dialog belongs to the caller, so each one must be released exactly
  // once. The counter runs on through the test: 1 here, 2 after the item without a path, and still
  // 2 when no item comes back.
  EXPECT_EQ(fake.freed_items(), 1);

  // The item has no file-system path: not chosen, and the item is still released.
  fake.AnswerFolder(u"::{virtual}", false);
  EXPECT_EQ(dialogs.browseFolder(5), PickResult{});
  EXPECT_EQ(fake.freed_items(), 2);

  fake.AnswerFolder(std::nullopt);
  EXPECT_EQ(dialogs.browseFolder(5), PickResult{});
  EXPECT_EQ(fake.freed_items(), 2);
}

TEST(PickSavePathTest, ChoosesTheDialogAndCancelGivesNotChosen) {
  FakeDialogs fake;
  NativeDialogs dialogs(fake);
  fake.AnswerSave(std::nullopt);
  fake.AnswerFolder(std::nullopt);
  EXPECT_EQ(dialogs.pickSavePath(1, "a.txt", false), PickResult{});
  EXPECT_EQ(dialogs.pickSavePath(1, "a.txt", true), PickResult{});
  // One call per dialog after two picks proves that the flag alone selects the dialog and that
  // neither pick opened both.
  EXPECT_EQ(fake.save_calls().size(), 1u);
  EXPECT_EQ(fake.folder_calls().size(), 1u);
  fake.AnswerFolder(u"D:\\");
  EXPECT_EQ(dialogs.pickSavePath(1, "ignored", true), (PickResult{"D:\\", true}));
}

TEST(NativeDialogOwnerTest, ForegroundWindow) {
  FakeDialogs fake;
  NativeDialogs dialogs(fake);
  // With no foreground window the owner is 0, the value for which the prompt test expects no
  // foreground call.
  EXPECT_EQ(dialogs.nativeDialogOwner(), 0u);
  fake.SetForeground(0x3e00007);
  EXPECT_EQ(dialogs.nativeDialogOwner(), 0x3e00007u);
}

// The pickers against the Linux stand-in and a scripted zenity that answers the
// exit code and native path in its files.
TEST(PickersThroughTheStandInTest, ScriptedZenity) {
  platform::testing::TempDir dir;
  const std::string zenity = dir.Join("zenity");
  // The script saves its arguments one per line, prints the file "out" and exits with the number
  // in "code". The temporary stream is closed at the end of the statement, so the script is fully
  // written before it is made executable and run.
  std::ofstream(zenity) << "#!/bin/sh\n"
                           "printf '%s\\n' \"$@\" > '" +
                               dir.Join("argv") +
                               "'\n"
                               "cat '" +
                               dir.Join("out") +
                               "'\n"
                               "exit $(cat '" +
                               dir.Join("code") + "')\n";
  ::chmod(zenity.c_str(), 0755);
  // Must be called before the pick it is meant for; the files keep their content, so one answer
  // can serve several picks.
  auto answer = [&](const std::string& out, int code) {
    std::ofstream(dir.Join("out")) << out;
    std::ofstream(dir.Join("code")) << code;
  };
  ASSERT_TRUE(MakeDirs(dir.Join("e/Restore"), 0700));
  platform::MachineDescription machine;
  platform::DriveLetter e;
  e.letter = 'E';
  // Maps drive E: to the folder "e", so a native path below it comes back as a path on E:, for
  // example "e/Restore/report.pdf" as "E:\Restore\report.pdf".
  e.root = dir.Join("e");
  machine.letters = {e};
  auto local = platform::NewLocalDialogs({zenity, dir.Join("yad")}, machine);
  NativeDialogs dialogs(*local);

  answer(dir.Join("e/Restore/report.pdf") + "\n", 0);
  EXPECT_EQ(dialogs.pickSavePath(0, "docs/report.pdf", false),
            (PickResult{"E:\\Restore\\report.pdf", true}));
  // Read before the next pick, because every run of the script overwrites this file.
  std::ifstream in(dir.Join("argv"));
  std::string argv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(
      argv,
      "--file-selection\n--save\n--confirm-overwrite\n--title=Spyglass v2610.019 名前を付けて保存\n"
      "--filename=report.pdf\n--file-filter=すべてのファイル (*.*) | *\n");

  answer(dir.Join("e/Restore") + "\n", 0);
  EXPECT_EQ(dialogs.pickSavePath(0, "", true), (PickResult{"E:\\Restore", true}));

  // Exit code 1, a path outside every mapped drive, and exit code 255 all have to end as not
  // chosen.
  answer("", 1);
  EXPECT_EQ(dialogs.pickSavePath(0, "x", false), PickResult{});
  EXPECT_EQ(dialogs.pickSavePath(0, "x", true), PickResult{});
  answer("/nowhere/x\n", 0);
  EXPECT_EQ(dialogs.pickSavePath(0, "x", true), PickResult{});
  answer("", 255);
  EXPECT_EQ(dialogs.pickSavePath(0, "x", false), PickResult{});

  // Neither program exists here, so the pick cannot even start; that too must read as not chosen.
  auto missing = platform::NewLocalDialogs({dir.Join("none"), dir.Join("none")}, machine);
  NativeDialogs without(*missing);
  EXPECT_EQ(without.pickSavePath(0, "x", false), PickResult{});
  EXPECT_EQ(without.pickSavePath(0, "x", true), PickResult{});
}

}  // namespace
}  // namespace kv::spyglass
