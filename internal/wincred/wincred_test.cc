/*
 * Drives the credential prompt and its user-name rules against a fake dialog facility, and once
 * against shell scripts. Tables feed the pure text functions. The fake-based cases script an
 * answer with AnswerPrompt, call Prompt, then read prompt_calls() to see which texts, buffer sizes
 * and flags went out. The answer has to be set first, as Prompt returns only once the dialog is
 * answered. Each fake belongs to one test or table row, so recorded calls do not mix.
 */
#include "internal/wincred/wincred.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "internal/platform/core/win32.h"
#include "internal/platform/fs/testing/temp_dir.h"
#include "internal/platform/ui/testing/fake_dialogs.h"

namespace kv::wincred {
namespace {

using platform::testing::FakeDialogs;

TEST(TargetNameTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Slashes count as backslashes, so "//server/share/folder" is a UNC path and is cut to
  // "\\server\share". The rows without a server name, "\\" and "\\\share", come back as they are.
  const std::vector<Case> cases = {
      {"//server/share/folder", "\\\\server\\share"},
      {"\\\\server\\share\\a\\b", "\\\\server\\share"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\\\\server\\", "\\\\server"},
      {"\\\\server", "\\\\server"},
      {"  \\\\nas\\b  ", "\\\\nas\\b"},
      {"\\\\", "\\\\"},
      {"\\\\\\share", "\\\\\\share"},
      {"D:\\Backups", "D:\\Backups"},
      {"D:/Backups", "D:\\Backups"},
      {"", "Kelvora"},
      {" \t ", "Kelvora"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(TargetName(c.in), c.want);
  }
}

TEST(FormatUserTest, Table) {
  struct Case {
    const char* domain;
    const char* user;
    const char* want;
  };
  // A blank user name gives "" even with a domain, so the field never shows "CORP\" alone. Only a
  // separator in the user name suppresses the domain: "a/b" has one itself and is still put in
  // front, as "a\b".
  const std::vector<Case> cases = {
      {"CORP", "alice", "CORP\\alice"},
      {" CORP ", " alice ", "CORP\\alice"},
      {".", "alice", "alice"},
      {"", "alice", "alice"},
      {"CORP", "OTHER\\alice", "OTHER\\alice"},
      {"CORP", "OTHER/alice", "OTHER\\alice"},
      {"CORP", "alice@corp.example", "alice@corp.example"},
      {"CORP", "", ""},
      {"CORP", "  ", ""},
      {"a/b", "alice", "a\\b\\alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + "|" + c.user);
    EXPECT_EQ(FormatUser(c.domain, c.user), c.want);
  }
}

TEST(SplitUserTest, Table) {
  struct Case {
    const char* in;
    UserName want;
  };
  // "@" wins over "\": "CORP\alice@corp" gives the domain "corp" and leaves "CORP\alice" whole as
  // the user. In "@a@corp" the last "@" is at index 2, so the text splits there; in "@alice" the
  // only one is at index 0 and stays in the name.
  const std::vector<Case> cases = {
      {"CORP\\alice", {"CORP", "alice"}},
      {"CORP/alice", {"CORP", "alice"}},
      {" CORP \\ alice ", {"CORP", "alice"}},
      {"alice@corp.example", {"corp.example", "alice"}},
      {"a@b@corp", {"corp", "a@b"}},
      {"@alice", {"", "@alice"}},
      {"@a@corp", {"corp", "@a"}},
      {"CORP\\alice@corp", {"corp", "CORP\\alice"}},
      {"A\\B\\alice", {"A", "B\\alice"}},
      {"alice", {"", "alice"}},
      {"", {"", ""}},
      {"   ", {"", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SplitUser(c.in), c.want);
  }
}

TEST(PromptTest, RecordBuffersAndFlags) {
  FakeDialogs dialogs;
  Prompter prompter(dialogs);
  dialogs.AnswerPrompt(0, u"bob", u"pa ss");
  auto got = prompter.Prompt(42, "  Cap  ", "  Msg  ", "//nas/share/dir", " CORP ", "alice", 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->domain, "CORP");  // a bare user name keeps the given domain, trimmed
  EXPECT_EQ(got->user, "bob");
  EXPECT_EQ(got->password, "pa ss");
  auto calls = dialogs.prompt_calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.info_size, sizeof(platform::CredUIInfo));
  EXPECT_EQ(c.owner, 42u);
  EXPECT_EQ(c.caption, u"Cap");
  EXPECT_EQ(c.message, u"Msg");
  EXPECT_EQ(c.banner, 0u);
  EXPECT_EQ(c.target, u"\\\\nas\\share");
  EXPECT_EQ(c.auth_error, 0u);
  EXPECT_EQ(c.user, u"CORP\\alice");
  EXPECT_EQ(c.user_units, 514u);
  EXPECT_EQ(c.password_units, 257u);
  EXPECT_TRUE(c.password_zeroed);
  EXPECT_TRUE(c.save_given);
  // 0x40000 + 0x80 + 0x8 + 0x2, one bit for each of the four fixed options listed at ShowPrompt.
  // Bit 0x1, the hint, is off because auth_error is 0.
  EXPECT_EQ(c.flags, 0x4008Au);
}

TEST(PromptTest, Table) {
  struct Case {
    const char* name;
    std::string caption, message, domain, user;
    std::uint32_t auth_error;
    std::uint32_t result;
    std::u16string entered_user;
    // Expectations.
    std::u16string want_caption, want_message, want_user_field;
    std::uint32_t want_flags;
    const char* want_error;  // null: success
    std::string want_domain, want_user;
  };
  // Result 0 is success, 1223 the user's cancel, and other codes are failures worded from the
  // system error: 87 has a known text, 1315 falls back to its number. An auth_error of 1326 adds
  // bit 0x1 to the flags, so 0x4008A becomes 0x4008B.
  const std::vector<Case> cases = {
      {"defaults", " ", "\t", "", "", 0, 0, u"alice", u"Kelvora",
       u"接続するためのユーザー名とパスワードを入力してください。", u"", 0x4008A, nullptr, "",
       "alice"},
      {"incorrect password hint", "c", "m", ".", "alice", 1326, 0, u"CORP\\alice", u"c", u"m",
       u"alice", 0x4008B, nullptr, "CORP", "alice"},
      {"upn answer", "c", "m", "CORP", "", 0, 0, u"alice@corp.example", u"c", u"m", u"", 0x4008A,
       nullptr, "corp.example", "alice"},
      {"cancel", "c", "m", "", "", 0, 1223, u"", u"c", u"m", u"", 0x4008A,
       "credential prompt canceled", "", ""},
      {"other failure", "c", "m", "", "", 0, 1315, u"", u"c", u"m", u"", 0x4008A,
       "資格情報ダイアログを表示できません: winapi error #1315", "", ""},
      {"known failure", "c", "m", "", "", 0, 87, u"", u"c", u"m", u"", 0x4008A,
       "資格情報ダイアログを表示できません: パラメーターが間違っています。", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDialogs dialogs;
    Prompter prompter(dialogs);
    dialogs.AnswerPrompt(c.result, c.entered_user, u"pw");
    auto got = prompter.Prompt(0, c.caption, c.message, "", c.domain, c.user, c.auth_error);
    auto calls = dialogs.prompt_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].caption, c.want_caption);
    EXPECT_EQ(calls[0].message, c.want_message);
    EXPECT_EQ(calls[0].user, c.want_user_field);
    EXPECT_EQ(calls[0].flags, c.want_flags);
    EXPECT_EQ(calls[0].target, u"Kelvora");
    EXPECT_EQ(calls[0].auth_error, c.auth_error);
    if (c.want_error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
      // Codes 1315 and 87 must not pass for a cancel, or a caller would take a broken prompt for
      // the user's choice.
      EXPECT_EQ(IsCanceled(got.error()), c.result == 1223);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->domain, c.want_domain);
    EXPECT_EQ(got->user, c.want_user);
    EXPECT_EQ(got->password, "pw");
  }
}

TEST(PromptTest, FailuresBeforeTheDialog) {
  struct Case {
    const char* name;
    std::string caption, message, target, user;
    const char* want;
  };
  // The length is given to std::string because a literal alone would end at its NUL and leave the
  // valid text "a". Each row spoils one text, so all four are shown to be checked.
  const std::vector<Case> cases = {
      {"NUL in caption", std::string("a\0b", 3), "m", "t", "", "invalid argument"},
      {"NUL in message", "c", std::string("a\0b", 3), "t", "", "invalid argument"},
      {"NUL in target", "c", "m", std::string("a\0b", 3), "", "invalid argument"},
      {"NUL in user", "c", "m", "t", std::string("a\0b", 3), "invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDialogs dialogs;
    Prompter prompter(dialogs);
    auto got = prompter.Prompt(0, c.caption, c.message, c.target, "", c.user, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(Is(got.error(), ErrInvalidText));
    EXPECT_TRUE(dialogs.prompt_calls().empty());
  }
}

TEST(PromptTest, BindingFailure) {
  FakeDialogs dialogs;
  Prompter prompter(dialogs);
  dialogs.FailBinding(platform::Win32Error(platform::ERROR_MOD_NOT_FOUND));
  auto got = prompter.Prompt(0, "c", "m", "t", "", "", 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "資格情報ダイアログを開けません: 指定されたモジュールが見つかりません。");
  EXPECT_EQ(platform::Win32CodeOf(got.error()), platform::ERROR_MOD_NOT_FOUND);
}

TEST(PromptTest, BindsOnceAcrossConcurrentPrompts) {
  FakeDialogs dialogs;
  Prompter prompter(dialogs);
  dialogs.AnswerPrompt(0, u"a", u"p");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // EXPECT rather than ASSERT, since a fatal failure would leave only this lambda and not the
    // test. The threads share one Prompter, so they compete for the first binding.
    threads.emplace_back([&] { EXPECT_TRUE(prompter.Prompt(0, "c", "m", "t", "", "", 0)); });
  }
  // The threads use prompter and dialogs by reference, so both must outlive them, and the counts
  // below are final only after the join.
  for (auto& t : threads) t.join();
  EXPECT_EQ(dialogs.bind_count(), 1);
  EXPECT_EQ(dialogs.prompt_calls().size(), 8u);
}

TEST(PromptTest, LongProposedUserIsCutToTheBuffer) {
  FakeDialogs dialogs;
  Prompter prompter(dialogs);
  dialogs.AnswerPrompt(1223);
  std::string long_user(600, 'u');
  ASSERT_FALSE(prompter.Prompt(0, "c", "m", "t", "", long_user, 0));
  // 600 characters are cut to 513: the 514 units of the buffer less one for the terminating zero.
  EXPECT_EQ(dialogs.prompt_calls()[0].user, std::u16string(513, u'u'));
  // A surrogate pair that would straddle the end is dropped whole.
  std::string straddling = std::string(512, 'u') + "\xF0\x9F\x98\x80";
  ASSERT_FALSE(prompter.Prompt(0, "c", "m", "t", "", straddling, 0));
  // 512 units plus the pair make 514. A cut at 513 would keep half of the pair, so it falls back
  // to 512.
  EXPECT_EQ(dialogs.prompt_calls()[1].user, std::u16string(512, u'u'));
}

TEST(CredentialTest, MoveLeavesNoPasswordBehind) {
  Credential a;
  // Text this short usually lies inside the std::string object itself, where a move copies the
  // characters instead of handing over a heap block.
  a.password = "short";
  Credential b(std::move(a));
  EXPECT_EQ(b.password, "short");
  EXPECT_TRUE(a.password.empty());  // NOLINT: checking the moved-from state
  Credential c;
  c = std::move(b);
  EXPECT_EQ(c.password, "short");
  EXPECT_TRUE(b.password.empty());  // NOLINT
}

// The whole prompt against the Linux stand-in and a scripted yad.
TEST(PromptTest, ScriptedYad) {
  platform::testing::TempDir dir;
  std::string zenity = dir.Join("zenity"), yad = dir.Join("yad");
  {
    std::ofstream(zenity) << "#!/bin/sh\nexit 1\n";
    // The script writes its arguments one per line to the file argv, then answers with user name
    // and password on two lines. Each stream is a temporary, closed at the end of its statement,
    // so no script is still open for writing when it is run.
    std::ofstream(yad) << "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                              dir.Join("argv") +
                              "'\n"
                              "printf 'bob\\nsecret\\n'\n";
  }
  ::chmod(zenity.c_str(), 0755);
  ::chmod(yad.c_str(), 0755);
  auto dialogs = platform::NewLocalDialogs({zenity, yad}, {});
  Prompter prompter(*dialogs);
  // A user name is given, so yad is the program that runs. Its answer "bob" names no domain, which
  // keeps "CORP".
  auto got = prompter.Prompt(0, "Cap", "Msg", "\\\\nas\\s", "CORP", "alice", 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->domain, "CORP");
  EXPECT_EQ(got->user, "bob");
  EXPECT_EQ(got->password, "secret");
  std::ifstream in(dir.Join("argv"));
  std::string argv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(argv.find("CORP\\alice\n"), std::string::npos);
  EXPECT_EQ(argv.find("secret"), std::string::npos);

  // Without a user name the prompt is zenity's, which here cancels.
  auto cancelled = prompter.Prompt(0, "Cap", "Msg", "t", "", "", 0);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(IsCanceled(cancelled.error()));
  EXPECT_EQ(cancelled.error().message(), "credential prompt canceled");

  auto missing = platform::NewLocalDialogs({dir.Join("none"), yad}, {});
  Prompter no_program(*missing);
  // The first program path does not exist, and that alone fails the binding, although yad is
  // there.
  auto failed = no_program.Prompt(0, "Cap", "Msg", "t", "", "", 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "資格情報ダイアログを開けません: 指定されたモジュールが見つかりません。");
}

}  // namespace
}  // namespace kv::wincred
