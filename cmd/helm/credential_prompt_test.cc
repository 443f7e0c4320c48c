/*
 * Checks the two text helpers with tables and promptCredentials against FakeDialogs, which answers
 * with scripted text and records the arguments it was called with. This covers both directions:
 * what is handed to the system prompt and how the entered text is split into domain and user.
 * Failures are raised at separate stages, as each has its own form of error.
 */
#include "cmd/helm/credential_prompt.h"

#include <gtest/gtest.h>

#include "internal/base/bytes.h"
#include "internal/base/unicode.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/ui/testing/fake_dialogs.h"
#include "internal/version/version.h"

namespace kv::helm {
namespace {

TEST(CredentialTarget, ServerAndShare) {
  struct Case {
    const char* path;
    const char* target;
  };
  // "\\nas" has no share and stays whole, while "\\nas\" has an empty one whose separator is kept.
  // A path of blanks is trimmed to nothing and gets the same fallback as an empty one.
  const std::vector<Case> cases = {
      {"\\\\nas\\share\\dir\\sub", "\\\\nas\\share"},
      {"//nas/share", "\\\\nas\\share"},
      {"\\\\nas", "\\\\nas"},
      {"\\\\nas\\", "\\\\nas\\"},
      {"  D:/Backup ", "D:\\Backup"},
      {"", "Kelvora"},
      {"   ", "Kelvora"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(credentialTarget(c.path), c.target);
  }
}

TEST(CredentialPrefill, DomainAndUser) {
  struct Case {
    const char* domain;
    const char* user;
    const char* prefill;
  };
  // An empty user name still gets the domain and its separator, "CORP\", as only the domain and
  // the characters of the name are tested.
  const std::vector<Case> cases = {
      {"", " alice ", "alice"},         {".", "alice", "alice"},
      {"CORP", "alice", "CORP\\alice"}, {"CORP", "alice@corp", "alice@corp"},
      {"CORP", "X\\alice", "X\\alice"}, {"CORP", "", "CORP\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.domain) + "|" + c.user);
    EXPECT_EQ(credentialPrefill(c.domain, c.user), c.prefill);
  }
}

TEST(PromptCredentials, CallsThePromptAndSplitsTheUser) {
  struct Case {
    std::u16string entered;
    const char* given_domain;
    const char* domain;
    const char* user;
  };
  // In "CORP\alice@other" the part after "@" wins and the backslash stays in the user name.
  // "@alice" has nothing before the "@" and is not split. " WG " is used, trimmed, because "alice"
  // names no domain.
  const std::vector<Case> cases = {
      {u"alice@corp.example", "", "corp.example", "alice"},
      {u"CORP\\alice", "", "CORP", "alice"},
      {u"@alice", "", "", "@alice"},
      {u"CORP\\alice@other", "", "other", "CORP\\alice"},
      {u"alice", " WG ", "WG", "alice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FromUtf16(c.entered));
    platform::testing::FakeDialogs dialogs;
    dialogs.AnswerPrompt(0, c.entered, u"pa55");
    auto got = promptCredentials(dialogs, 0, "\\\\nas\\share\\x", c.given_domain, "bob");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->domain, c.domain);
    EXPECT_EQ(got->username, c.user);
    EXPECT_EQ(AsString(got->password.view()), "pa55");
  }

  platform::testing::FakeDialogs dialogs;
  dialogs.AnswerPrompt(0, u"x", u"y");
  // The path and names differ from their expected forms below, which shows that the results of
  // credentialTarget and credentialPrefill are what reaches the dialog.
  ASSERT_TRUE(promptCredentials(dialogs, 0, "//nas/share/dir", "CORP", "bob"));
  const auto calls = dialogs.prompt_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].flags, 0x4008Au);
  EXPECT_EQ(calls[0].owner, 0u);
  EXPECT_EQ(calls[0].target, u"\\\\nas\\share");
  EXPECT_EQ(calls[0].user, u"CORP\\bob");
  // Room for the 513 units a prefill may have and the closing NUL.
  EXPECT_EQ(calls[0].user_units, 514u);
  EXPECT_EQ(calls[0].password_units, 257u);
  EXPECT_EQ(calls[0].caption, *ToUtf16(version::Header("Kelvora")));
  EXPECT_EQ(calls[0].message, *ToUtf16(kCredentialPromptMessage));
}

TEST(PromptCredentials, ALongUserNameIsCut) {
  platform::testing::FakeDialogs dialogs;
  dialogs.AnswerPrompt(0, u"u", u"p");
  ASSERT_TRUE(promptCredentials(dialogs, 0, "\\\\nas\\s", "", std::string(600, 'a')));
  // Of 600 characters 513 arrive, one less than the buffer of 514 units holds, which leaves a
  // place for the NUL.
  EXPECT_EQ(dialogs.prompt_calls().at(0).user, std::u16string(513, u'a'));
}

// Three failures with three forms: a cancel becomes the sentinel, another system error gets the
// dialog's prefix, and a failed binding is passed on without it.
TEST(PromptCredentials, CancelAndFailure) {
  platform::testing::FakeDialogs cancelled;
  cancelled.AnswerPrompt(platform::ERROR_CANCELLED);
  auto c = promptCredentials(cancelled, 0, "\\\\nas\\s", "", "");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(errCredentialPromptCanceled));
  EXPECT_EQ(c.error().message(), "credential prompt canceled");

  platform::testing::FakeDialogs failing;
  failing.AnswerPrompt(platform::ERROR_INVALID_PARAMETER);
  auto f = promptCredentials(failing, 0, "\\\\nas\\s", "", "");
  ASSERT_FALSE(f);
  EXPECT_EQ(
      f.error().message(),
      "資格情報ダイアログ: " + platform::Win32Error(platform::ERROR_INVALID_PARAMETER).message());

  platform::testing::FakeDialogs unbound;
  // Fails before the prompt could be shown, so no answer is scripted.
  unbound.FailBinding(platform::Win32Error(platform::ERROR_MOD_NOT_FOUND));
  auto u = promptCredentials(unbound, 0, "\\\\nas\\s", "", "");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), platform::Win32Error(platform::ERROR_MOD_NOT_FOUND).message());
}

// helm's prompt is the shared one: its cancel is the one every caller matches, a
// cut prefill keeps whole characters, and a text with a NUL never reaches the dialog.
TEST(PromptCredentials, TheSharedPrompt) {
  platform::testing::FakeDialogs cancelled;
  cancelled.AnswerPrompt(platform::ERROR_CANCELLED);
  auto c = promptCredentials(cancelled, 0, "\\\\nas\\s", "", "");
  ASSERT_FALSE(c);
  EXPECT_TRUE(wincred::IsCanceled(c.error()));

  platform::testing::FakeDialogs dialogs;
  dialogs.AnswerPrompt(0, u"u", u"p");
  // 512 units and a character outside the BMP that would take units 513 and 514.
  ASSERT_TRUE(
      promptCredentials(dialogs, 0, "\\\\nas\\s", "", std::string(512, 'a') + "\U0001F600"));
  // Unit 513 would be the first half of a surrogate pair, so the cut falls back to 512 instead of
  // leaving half a character.
  EXPECT_EQ(dialogs.prompt_calls().at(0).user, std::u16string(512, u'a'));

  platform::testing::FakeDialogs untouched;
  // The length 9 is spelled out because a string built from the pointer alone would end at the NUL
  // and lose the "x".
  auto nul = promptCredentials(untouched, 0, std::string("\\\\nas\\s\0x", 9), "", "");
  ASSERT_FALSE(nul);
  EXPECT_TRUE(Is(nul.error(), wincred::ErrInvalidText));
  EXPECT_TRUE(untouched.prompt_calls().empty());
}

}  // namespace
}  // namespace kv::helm
