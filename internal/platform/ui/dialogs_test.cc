/*
 * Tests the dialogs without a display by putting shell scripts in the place of zenity and yad. A
 * test first sets the answer and exit code of a script, then calls the Dialogs interface, and
 * finally compares the returned result and the arguments the script recorded. The fixture gives
 * each test its own folder, scripts and a machine whose only drive, D:, lies in that folder. Two
 * plain tests at the end check the UTF-8 decoder and the filter conversion directly.
 */
#include "internal/platform/ui/dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "internal/base/native_file.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/platform/ui/dialogs_linux_internal.h"

namespace kv::platform {
namespace {

using testing::TempDir;

// A file that does not exist reads as an empty text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A scripted dialog program: it records its arguments (NUL-separated) and its
// environment, prints the chosen answer and exits with the chosen code.
class ScriptedProgram {
 public:
  // Writes the script with its file names built in. They stand in single quotes, so the temporary
  // path must not contain one. Ending each argument with a NUL keeps line ends inside an argument
  // intact.
  ScriptedProgram(const TempDir& dir, const std::string& name) : base_(dir.Join(name)) {
    WriteText(base_,
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\000' \"$a\"; done > '" +
                  base_ +
                  ".argv'\n"
                  "env > '" +
                  base_ +
                  ".env'\n"
                  "cat '" +
                  base_ +
                  ".out'\n"
                  "exit $(cat '" +
                  base_ + ".code')\n");
    ::chmod(base_.c_str(), 0755);
    // Creates the .out and .code files, so a run without an explicit Answer prints nothing and
    // exits with 0.
    Answer("", 0);
  }

  const std::string& path() const { return base_; }

  // Applies to every later run until it is called again; the script reads both files each time it
  // runs.
  void Answer(const std::string& out, int code) {
    WriteText(base_ + ".out", out);
    WriteText(base_ + ".code", std::to_string(code) + "\n");
  }

  // The arguments of the last run, program name excluded.
  std::vector<std::string> Argv() const {
    std::string raw = ReadText(base_ + ".argv");
    std::vector<std::string> out;
    std::size_t pos = 0;
    // Each NUL ends one argument, so an empty last argument is kept. The yad form needs this, as
    // its final argument is the empty password value.
    while (pos < raw.size()) {
      std::size_t end = raw.find('\0', pos);
      out.push_back(raw.substr(pos, end - pos));
      pos = end + 1;
    }
    return out;
  }
  // Stays true after the first run, so it can only show that a program has not run at all in this
  // test.
  bool Ran() const { return ::access((base_ + ".argv").c_str(), F_OK) == 0; }
  std::string Environment() const { return ReadText(base_ + ".env"); }

 private:
  std::string base_;
};

// The text before the first zero unit, or the whole buffer when there is none.
std::u16string Z(std::span<const char16_t> buf) {
  std::u16string s(buf.begin(), buf.end());
  return s.substr(0, s.find(u'\0'));
}

class DialogsTest : public ::testing::Test {
 protected:
  DialogsTest() : zenity_(dir_, "zenity"), yad_(dir_, "yad") {
    drive_d_ = dir_.Join("d");
    EXPECT_TRUE(MakeDirs(drive_d_ + "/sub", 0700));
    DriveLetter d;
    d.letter = 'D';
    d.root = drive_d_;
    machine_.letters = {d};
    dialogs_ = NewLocalDialogs({zenity_.path(), yad_.path()}, machine_);
  }

  // Returns null after recording the failure, so the caller must stop with ASSERT_TRUE before
  // using the result.
  std::shared_ptr<CredUIPromptProc> Bind() {
    auto proc = dialogs_->BindCredUIPromptForCredentials();
    EXPECT_TRUE(proc) << proc.error().message();
    return proc ? *proc : nullptr;
  }

  // Must be declared before the scripts: their constructors write into this folder, and it has to
  // outlive them.
  TempDir dir_;
  ScriptedProgram zenity_;
  ScriptedProgram yad_;
  std::string drive_d_;
  MachineDescription machine_;
  std::unique_ptr<Dialogs> dialogs_;
};

// None of these flags alters the program's arguments; only CREDUI_FLAGS_INCORRECT_PASSWORD does,
// and one test adds it.
constexpr std::uint32_t kPromptFlags =
    CREDUI_FLAGS_GENERIC_CREDENTIALS | CREDUI_FLAGS_ALWAYS_SHOW_UI |
    CREDUI_FLAGS_EXCLUDE_CERTIFICATES | CREDUI_FLAGS_DO_NOT_PERSIST;

TEST_F(DialogsTest, PromptWithProposedUserUsesYadFormAndReadsThePasswordFromThePipe) {
  auto proc = Bind();
  ASSERT_TRUE(proc);
  // The "|" in the password shows that the answer is split at line ends and not at that character.
  yad_.Answer("CORP\\alice\nS3cret|pw \xE3\x81\x82\n", 0);
  CredUIInfo info{sizeof(CredUIInfo), 0x2a, u"保存先 \\\\nas\\share へ <接続> & 入力",
                  u"Spyglass v1: SMB 接続", 0};
  // 257 units hold a password of 256 units and its terminating zero.
  std::vector<char16_t> user(514, u'\0'), password(257, u'\0');
  std::u16string proposed = u"CORP\\bob";
  std::copy(proposed.begin(), proposed.end(), user.begin());
  // A value other than 0, to show that the call overwrites it.
  std::int32_t save = 7;
  std::uint32_t rc = proc->Call(&info, u"\\\\nas\\share", 0, user, password, &save, kPromptFlags);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(Z(user), u"CORP\\alice");
  EXPECT_EQ(Z(password), u"S3cret|pw あ");
  EXPECT_EQ(save, 0);
  EXPECT_FALSE(zenity_.Ran());
  // On the wire the message has each backslash doubled: "\\nas\share" is passed as
  // "\\\\nas\\share". The owner 0x2a appears nowhere, because the yad form gets no --attach.
  const std::vector<std::string> want = {
      "--form",
      "--title=Spyglass v1: SMB 接続",
      "--text=保存先 \\\\\\\\nas\\\\share へ &lt;接続&gt; &amp; 入力",
      "--separator=\n",
      "--field=ユーザー名",
      "--field=パスワード:H",
      "CORP\\bob",
      "",
  };
  EXPECT_EQ(yad_.Argv(), want);
  // Other processes can read a command line, so the password must turn up neither in the arguments
  // nor in the environment.
  for (const std::string& a : yad_.Argv()) EXPECT_EQ(a.find("S3cret"), std::string::npos);
  EXPECT_EQ(yad_.Environment().find("S3cret"), std::string::npos);
}

TEST_F(DialogsTest, PromptWithoutUserUsesZenityForms) {
  auto proc = Bind();
  ASSERT_TRUE(proc);
  zenity_.Answer("alice\npw\n", 0);
  CredUIInfo info{sizeof(CredUIInfo), 77, u"msg", u"cap", 0};
  std::vector<char16_t> user(514, u'\0'), password(257, u'\0');
  // The null `save` must be accepted, and the target "Kelvora" must not be shown because the
  // caption is not empty.
  std::uint32_t rc = proc->Call(&info, u"Kelvora", ERROR_LOGON_FAILURE, user, password, nullptr,
                                kPromptFlags | CREDUI_FLAGS_INCORRECT_PASSWORD);
  ASSERT_EQ(rc, ERROR_SUCCESS);
  EXPECT_EQ(Z(user), u"alice");
  EXPECT_EQ(Z(password), u"pw");
  EXPECT_FALSE(yad_.Ran());
  const std::vector<std::string> want = {
      "--forms",
      "--attach=77",
      "--title=cap",
      "--text=msg\n\nユーザー名またはパスワードが正しくありません。",
      "--separator=\n",
      "--add-entry=ユーザー名",
      "--add-password=パスワード",
  };
  EXPECT_EQ(zenity_.Argv(), want);
}

TEST_F(DialogsTest, ProposedUserThatReadsAsAnOptionIsNotProposed) {
  auto proc = Bind();
  ASSERT_TRUE(proc);
  zenity_.Answer("-x\npw\n", 0);
  std::vector<char16_t> user(514, u'\0'), password(257, u'\0');
  // With "-x" proposed the call has to fall back to zenity's empty form, where the user can still
  // type that very name. The null info is allowed as well; the title then comes from the target.
  user[0] = u'-';
  user[1] = u'x';
  ASSERT_EQ(proc->Call(nullptr, u"t", 0, user, password, nullptr, kPromptFlags), ERROR_SUCCESS);
  EXPECT_FALSE(yad_.Ran());
  EXPECT_EQ(Z(user), u"-x");
}

TEST_F(DialogsTest, PromptOutcomes) {
  auto proc = Bind();
  ASSERT_TRUE(proc);
  struct Case {
    const char* name;
    std::string out;
    int code;
    std::uint32_t want;
  };
  // The exit code outranks the output, as "cancel with output" shows. The password cases mark the
  // limit: 256 units plus the zero fill the buffer exactly, and 257 do not fit. "three lines"
  // fails because a line end remains inside the password part.
  const std::vector<Case> cases = {
      {"cancel", "", 1, ERROR_CANCELLED},
      {"window closed", "", 252, ERROR_CANCELLED},
      {"cancel with output", "alice\npw\n", 1, ERROR_CANCELLED},
      {"program fails", "", 255, ERROR_GEN_FAILURE},
      {"timeout", "", 5, ERROR_GEN_FAILURE},
      {"no line end", "alice", 0, ERROR_INVALID_DATA},
      {"three lines", "alice\npw\nmore\n", 0, ERROR_INVALID_DATA},
      {"password too long", "alice\n" + std::string(257, 'p') + "\n", 0, ERROR_INSUFFICIENT_BUFFER},
      {"invalid UTF-8", "alice\n\xff\n", 0, ERROR_INSUFFICIENT_BUFFER},
      {"empty answers", "\n\n", 0, ERROR_SUCCESS},
      {"password of 256", "a\n" + std::string(256, 'p') + "\n", 0, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zenity_.Answer(c.out, c.code);
    std::vector<char16_t> user(514, u'\0'), password(257, u'\0');
    CredUIInfo info{sizeof(CredUIInfo), 0, u"m", u"c", 0};
    EXPECT_EQ(proc->Call(&info, u"t", 0, user, password, nullptr, kPromptFlags), c.want);
    if (c.want != ERROR_SUCCESS) {
      // For the overlong password 256 units were already written when the decoder gave up, so this
      // also checks that the call clears them.
      for (char16_t u : password) ASSERT_EQ(u, u'\0');
    }
  }
}

TEST_F(DialogsTest, MissingProgramFailsTheBinding) {
  struct Case {
    const char* name;
    DialogPrograms programs;
  };
  // A name with "/" is checked directly and the plain one is searched on PATH. zenity.out exists,
  // since ScriptedProgram writes it, but has no execute permission.
  const std::vector<Case> cases = {
      {"no zenity", {dir_.Join("missing"), yad_.path()}},
      {"no yad", {zenity_.path(), dir_.Join("missing")}},
      {"not on PATH", {"kelvora-no-such-dialog-program", yad_.path()}},
      {"not executable", {dir_.Join("zenity.out"), yad_.path()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dialogs = NewLocalDialogs(c.programs, machine_);
    auto proc = dialogs->BindCredUIPromptForCredentials();
    ASSERT_FALSE(proc);
    EXPECT_EQ(Win32CodeOf(proc.error()), ERROR_MOD_NOT_FOUND);
  }
}

TEST_F(DialogsTest, ProgramThatVanishesAfterBindingFailsTheCall) {
  auto proc = Bind();
  ASSERT_TRUE(proc);
  // The lookup at binding has already succeeded, so here the spawn itself must report the missing
  // file.
  ASSERT_EQ(::unlink(zenity_.path().c_str()), 0);
  std::vector<char16_t> user(514, u'\0'), password(257, u'\0');
  EXPECT_EQ(proc->Call(nullptr, u"t", 0, user, password, nullptr, kPromptFlags),
            ERROR_FILE_NOT_FOUND);
}

// Builds a record whose `file` span points into the caller's vector, which must outlive it and
// keep its size. The vector is cleared first, so one buffer can serve several dialogs.
OpenFileName SaveRecord(std::vector<char16_t>& file, std::u16string_view name) {
  std::fill(file.begin(), file.end(), u'\0');
  std::copy(name.begin(), name.end(), file.begin());
  OpenFileName ofn;
  ofn.struct_size = sizeof(OpenFileName);
  ofn.owner = 5;
  // Static, because the returned record keeps a view of it.
  static constexpr char16_t kFilter[] = u"すべてのファイル (*.*)\0*.*\0Text\0*.txt;*.log\0";
  // Subtracting 1 drops the terminator the compiler adds. The view then ends with the zero of the
  // last pattern text, so this list ends by its length and not by an empty text.
  ofn.filter = std::u16string_view(kFilter, sizeof kFilter / sizeof(char16_t) - 1);
  ofn.file = file;
  ofn.max_file = static_cast<std::uint32_t>(file.size());
  ofn.title = u"Spyglass 名前を付けて保存";
  ofn.flags = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_EXPLORER;
  return ofn;
}

TEST_F(DialogsTest, SaveDialogArgumentsAndWindowsPath) {
  std::vector<char16_t> file(MAX_PATH);
  OpenFileName ofn = SaveRecord(file, u"report.pdf");
  zenity_.Answer(drive_d_ + "/sub/report.pdf\n", 0);
  ASSERT_TRUE(dialogs_->GetSaveFileName(ofn));
  EXPECT_EQ(Z(file), u"D:\\sub\\report.pdf");
  const std::vector<std::string> want = {
      "--file-selection",
      "--save",
      "--attach=5",
      "--confirm-overwrite",
      "--title=Spyglass 名前を付けて保存",
      "--filename=report.pdf",
      "--file-filter=すべてのファイル (*.*) | *",
      "--file-filter=Text | *.txt *.log",
  };
  EXPECT_EQ(zenity_.Argv(), want);

  // The proposed name is bare, so the start path must combine it with the native form of
  // initial_dir. The answer may lie in another folder than the one proposed.
  ofn = SaveRecord(file, u"x.bin");
  ofn.initial_dir = u"D:\\sub";
  zenity_.Answer(drive_d_ + "/x.bin\n", 0);
  ASSERT_TRUE(dialogs_->GetSaveFileName(ofn));
  // Index 5 follows --file-selection, --save, --attach, --confirm-overwrite and --title.
  EXPECT_EQ(zenity_.Argv()[5], "--filename=" + drive_d_ + "/sub/x.bin");
}

TEST_F(DialogsTest, SaveDialogNotChosen) {
  struct Case {
    const char* name;
    std::string out;
    int code;
    std::size_t buffer = MAX_PATH;
  };
  // /etc exists, so that case passes the folder check and fails only at the drive table. In the
  // last case "D:\sub\report.pdf" has 17 units and needs 18 with its zero, more than the 12
  // available.
  const std::vector<Case> cases = {
      {"cancel", "", 1},
      {"fails", "", 255},
      {"outside every drive", "/etc/report.pdf\n", 0},
      {"folder missing", drive_d_ + "/nope/report.pdf\n", 0},
      {"relative answer", "report.pdf\n", 0},
      {"does not fit", drive_d_ + "/sub/report.pdf\n", 0, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char16_t> file(c.buffer);
    OpenFileName ofn = SaveRecord(file, u"r");
    zenity_.Answer(c.out, c.code);
    EXPECT_FALSE(dialogs_->GetSaveFileName(ofn));
  }
  // A program that cannot be started must count as no choice, too.
  ASSERT_EQ(::unlink(zenity_.path().c_str()), 0);
  std::vector<char16_t> file(MAX_PATH);
  OpenFileName ofn = SaveRecord(file, u"r");
  EXPECT_FALSE(dialogs_->GetSaveFileName(ofn));
}

TEST_F(DialogsTest, FolderBrowser) {
  BrowseInfo info;
  info.owner = 9;
  info.title = u"フォルダーの選択";
  info.flags = BIF_RETURNONLYFSDIRS | BIF_EDITBOX | BIF_NEWDIALOGSTYLE;
  zenity_.Answer(drive_d_ + "/sub\n", 0);
  auto item = dialogs_->SHBrowseForFolder(info);
  ASSERT_TRUE(item);
  const std::vector<std::string> want = {"--file-selection", "--directory", "--attach=9",
                                         "--title=フォルダーの選択"};
  EXPECT_EQ(zenity_.Argv(), want);
  // Filled with "x" so that a missing terminating zero would show in the comparison.
  std::vector<char16_t> path(MAX_PATH, u'x');
  ASSERT_TRUE(dialogs_->SHGetPathFromIDList(*item, path));
  EXPECT_EQ(Z(path), u"D:\\sub");

  // Outside every drive the browser still returns an item; only the conversion to a Windows path
  // fails.
  zenity_.Answer("/etc\n", 0);
  item = dialogs_->SHBrowseForFolder(info);
  ASSERT_TRUE(item);
  EXPECT_FALSE(dialogs_->SHGetPathFromIDList(*item, path));

  // Cancel, closed window and failure look the same to the caller: no item.
  for (int code : {1, 252, 255}) {
    SCOPED_TRACE(code);
    zenity_.Answer("", code);
    EXPECT_FALSE(dialogs_->SHBrowseForFolder(info));
  }
}

TEST_F(DialogsTest, MessageBoxes) {
  struct Case {
    std::uint32_t type;
    int code;
    int want;
    const char* kind;
  };
  // Dismissing an OK-only box (code 1) still gives IDOK, while a failing program (255) gives 0.
  // The icon picks the kind only for MB_OK; boxes with two buttons are questions whatever the
  // icon.
  const std::vector<Case> cases = {
      {MB_OK | MB_ICONERROR, 0, IDOK, "--error"},
      {MB_OK | MB_ICONWARNING, 1, IDOK, "--warning"},
      {MB_OK, 0, IDOK, "--info"},
      {MB_OK | MB_ICONINFORMATION, 255, 0, "--info"},
      {MB_YESNO | MB_ICONQUESTION, 0, IDYES, "--question"},
      {MB_YESNO, 1, IDNO, "--question"},
      {MB_OKCANCEL, 0, IDOK, "--question"},
      {MB_OKCANCEL, 252, IDCANCEL, "--question"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    zenity_.Answer("", c.code);
    EXPECT_EQ(dialogs_->MessageBox(0, u"a<b>", u"タイトル", c.type), c.want);
    std::vector<std::string> argv = zenity_.Argv();
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.front(), c.kind);
    // Title and text come last for each kind of box, so counting from the end works despite the
    // button labels. The title is passed unescaped.
    EXPECT_EQ(argv[argv.size() - 2], "--title=タイトル");
    EXPECT_EQ(argv.back(), "--text=a&lt;b&gt;");
  }
  // With an owner, --attach stands between the button labels and the title.
  zenity_.Answer("", 0);
  EXPECT_EQ(dialogs_->MessageBox(3, u"t", u"c", MB_YESNO), IDYES);
  const std::vector<std::string> want = {"--question", "--ok-label=はい", "--cancel-label=いいえ",
                                         "--attach=3", "--title=c",       "--text=t"};
  EXPECT_EQ(zenity_.Argv(), want);
}

TEST(DialogTextTest, Utf8ToUtf16Into) {
  struct Case {
    std::string in;
    std::size_t room;
    bool ok;
    std::u16string want;
  };
  // `room` includes the terminating zero: the fourth case needs one unit, a surrogate pair and the
  // zero, so 4 just fits. The rejected inputs are an overlong NUL, an embedded NUL, an encoded
  // surrogate and a sequence cut off after two of three bytes. The embedded NUL needs the explicit
  // length 3, or the string would end at "a".
  const std::vector<Case> cases = {
      {"", 1, true, u""},
      {"abc", 4, true, u"abc"},
      {"abc", 3, false, u""},
      {"\xE6\x97\xA5\xF0\x9F\x98\x80", 4, true, u"日😀"},
      {"\xF0\x9F\x98\x80", 2, false, u""},
      {"\xC0\x80", 4, false, u""},
      {std::string("a\0b", 3), 4, false, u""},
      {"\xED\xA0\x80", 4, false, u""},
      {"\xE6\x97", 4, false, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<char16_t> out(c.room, u'x');
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(c.in.data()),
                                     c.in.size());
    EXPECT_EQ(internal::Utf8ToUtf16Into(in, out), c.ok);
    // After a failure the buffer may hold partial text, so its content is compared only on
    // success.
    if (c.ok) {
      EXPECT_EQ(Z(out), c.want);
    }
  }
}

TEST(DialogTextTest, Filters) {
  // The empty pattern between the two ";" is skipped. The double zero after "Empty" ends the list,
  // which leaves "Empty" without a partner, so it is dropped, and "Half" is never reached.
  static constexpr char16_t kList[] = u"All\0*.*\0Images\0*.png;;*.jpg\0Empty\0\0Half\0";
  std::u16string_view list(kList, sizeof kList / sizeof(char16_t) - 1);
  const std::vector<std::string> want = {"--file-filter=All | *",
                                         "--file-filter=Images | *.png *.jpg"};
  EXPECT_EQ(internal::ZenityFilters(list), want);
  EXPECT_TRUE(internal::ZenityFilters(u"").empty());
}

}  // namespace
}  // namespace kv::platform
