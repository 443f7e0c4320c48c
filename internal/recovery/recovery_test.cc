/*
 * Exercises creating, loading and unlocking recovery slots in a temporary repository, and the text
 * forms of the key payload and the recovery ID. The fixture fixes the clock, the escrow key pair
 * and the random bytes, so whole files and the password can be compared with literals. Tests of
 * existing slots first call EnsureFixed, then change or remove files under Enc() and look at what
 * Load, Unlock or a second Ensure makes of them.
 */
#include "internal/recovery/recovery.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/recovery/recovery_internal.h"
#include "internal/repocrypto/test_temp_dir.h"

namespace kv::recovery {
namespace {

constexpr char kRepo[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kMachine[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// The recovery ID and password of the secret 00 01 .. 1f, from an independent
// implementation of the two labelled SHA-256 tags.
constexpr char kRecoveryID[] = "KVR-ABVJ-Y7RN-CVS3-UYAW";
constexpr char kPassword[] = "KRK1-AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQTCQKRMFYYDENBWHA5DYPQUKXS44";

// Repository runs from 200 to 231 and Machine from 0 to 217 (31 * 7), so the values fit a byte and
// a mix-up of the two keys would show.
repocrypto::Keys TestKeys() {
  repocrypto::Keys keys;
  for (int i = 0; i < 32; ++i) {
    keys.Repository[i] = static_cast<std::uint8_t>(200 + i % 50);
    keys.Machine[i] = static_cast<std::uint8_t>(i * 7);
  }
  return keys;
}

// SetUp derives the public key from this value and the escrow test opens the box with it, so both
// must use the same bytes.
Bytes EscrowPrivateKey() { return Bytes(32, 0x5a); }

class RecoveryTest : public repocrypto::testing::TempDirTest {
 protected:
  void SetUp() override {
    // GoogleTest calls just the overriding SetUp, so the base class's part has to be run from
    // here.
    TempDirTest::SetUp();
    auto pub = internal::X25519PublicKey(EscrowPrivateKey());
    // A fatal failure in SetUp keeps the test body from running with an unset escrow key.
    ASSERT_TRUE(pub);
    installation_.EscrowPublicKey = Base64Encode(*pub);
    // 32 bytes fill 11 groups of three with padding, and 11 * 4 gives 44 characters.
    ASSERT_EQ(installation_.EscrowPublicKey.size(), 44u);
  }

  // Ensure with the secret 00..1f (FixedRandom counts from 0).
  Result<Slot> EnsureFixed(const repocrypto::Keys& keys = TestKeys()) {
    // A new source for each call restarts the count at 0, so repeated calls get the same secret.
    FixedRandom random(0);
    return Ensure(dir_, kRepo, kMachine, "OFFICE-PC", keys, installation_, clock_, random);
  }
  // Ends with a slash, so tests append a bare file name.
  std::string Enc() const { return dir_ + "/machines/" + kMachine + "/encryption/"; }

  repocrypto::InstallationSettings installation_;
  // The nanoseconds are there to show that the slot keeps them in created_at while
  // recovery-info.txt gives whole seconds.
  FakeClock clock_{Time::FromUnix(1769850900, 123456789)};  // 2026-01-31T09:15:00.123456789Z
};

TEST_F(RecoveryTest, EnsureWritesSlotAndInfo) {
  auto slot = EnsureFixed();
  ASSERT_TRUE(slot) << slot.error().message();
  EXPECT_EQ(slot->recovery_id, kRecoveryID);
  EXPECT_EQ(slot->company_escrow_box.key_id, "support-key-2026-01");
  EXPECT_EQ(slot->company_escrow_box.ephemeral_public_key.size(), 44u);

  const std::string slot_text = ReadText(Enc() + "recovery-slot.1.json");
  EXPECT_EQ(slot_text, internal::EncodeSlotIndented(*slot));
  EXPECT_TRUE(
      slot_text.starts_with("{\n  \"version\": 1,\n  \"revision\": 1,\n  \"repository_id\": "));
  EXPECT_NE(slot_text.find("\"created_at\": \"2026-01-31T09:15:00.123456789Z\""),
            std::string::npos);
  // The random source counts upward, so this literal depends on how many bytes were drawn before
  // the nonce. Changing the order of the draws in Ensure fails here.
  EXPECT_NE(slot_text.find("\"recovery_box\": {\n    \"nonce\": \"ICEiIyQlJicoKSor\""),
            std::string::npos);

  const std::string compact = internal::EncodeSlotCompact(*slot);
  // Everything but the Support Data line is compared as literal text, so a change in wording, line
  // order or blank lines fails. That line is computed from the returned slot, which ties the info
  // file to the slot's compact form.
  EXPECT_EQ(ReadText(InfoPath(dir_, kMachine)),
            "Kelvora 復旧情報\n"
            "\n"
            "PC名: OFFICE-PC\n"
            "Machine ID: 7c9e6679-7425-40de-944b-e07fc1f90ae7\n"
            "Repository ID: 0f8fad5b-d9cb-469f-a165-70867728950e\n"
            "Recovery ID: KVR-ABVJ-Y7RN-CVS3-UYAW\n"
            "登録日: 2026-01-31T09:15:00Z\n"
            "Support Data: " +
                Base64EncodeRaw(AsBytes(compact)) +
                "\n"
                "\n"
                "バックアップパスワードを忘れた場合は、このファイルをKelvoraサポートへお送りくださ"
                "い。\n");
  EXPECT_TRUE(compact.starts_with("{\"version\":1,\"revision\":1,\"repository_id\":\""));
  EXPECT_EQ(compact.find('\n'), std::string::npos);

  // Both files must be readable and writable by the owner alone, and the folders checked below
  // closed to others.
  for (const std::string& file : {Enc() + "recovery-slot.1.json", InfoPath(dir_, kMachine)}) {
    EXPECT_EQ(Mode(file), 0600) << file;
  }
  EXPECT_EQ(Mode(Enc()), 0700);
  EXPECT_EQ(Mode(dir_ + "/machines"), 0700);
}

TEST_F(RecoveryTest, EscrowOpensWithThePrivateKeyAndThePasswordUnlocks) {
  auto slot = EnsureFixed();
  ASSERT_TRUE(slot);
  // The slot is read back from disk, so the test also covers the escrow box surviving the write
  // and the decoding.
  auto loaded = Load(dir_, kMachine);
  ASSERT_TRUE(loaded);
  auto secret = internal::OpenEscrowBox(*loaded, EscrowPrivateKey());
  ASSERT_TRUE(secret) << secret.error().message();
  std::string password = internal::FormatPassword(secret->view());
  EXPECT_EQ(password, kPassword);
  // This closes the support path: escrow box to secret, secret to password text, password to the
  // original keys.
  auto keys = Unlock(dir_, kMachine, password);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->Repository, TestKeys().Repository);
  EXPECT_EQ(keys->Machine, TestKeys().Machine);

  // Another escrow key does not open the box.
  EXPECT_FALSE(internal::OpenEscrowBox(*loaded, Bytes(32, 0x11)));
}

TEST_F(RecoveryTest, PasswordForms) {
  ASSERT_TRUE(EnsureFixed());
  std::string lower = kPassword;
  for (char& c : lower) c = static_cast<char>(tolower(c));
  // Cuts off the five characters "KRK1-" and leaves 58, which is why 57 and 59 are the wrong
  // lengths tried below.
  std::string b32 = std::string(kPassword).substr(5);
  std::string changed = kPassword;
  // Index 10 lies behind the prefix, and the replacement is still a Base32 letter, so prefix,
  // length and alphabet stay valid and just the check can reject it.
  changed[10] = changed[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // The second case cuts the text at 5, 9 and 39 and puts extra dashes there, with blanks around
  // the whole, so separators need not follow a fixed grouping. The "bad character" case keeps the
  // length at 58 and ends in "1", which is not in the Base32 alphabet.
  std::vector<Case> cases = {
      {"as made", kPassword, true},
      {"lower case with blanks and dashes",
       " \t" + lower.substr(0, 5) + "-" + lower.substr(5, 4) + "-" + lower.substr(9, 30) + "--" +
           lower.substr(39) + "\n",
       true},
      {"no prefix", b32, false},
      {"other prefix", "KRK2-" + b32, false},
      {"check mismatch", changed, false},
      {"57 characters", "KRK1-" + b32.substr(0, 57), false},
      {"59 characters", "KRK1-" + b32 + "A", false},
      {"padding", "KRK1-" + b32 + "======", false},
      {"bad character", "KRK1-" + b32.substr(0, 57) + "1", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = Unlock(dir_, kMachine, c.text);
    if (c.ok) {
      ASSERT_TRUE(keys) << keys.error().message();
      EXPECT_EQ(keys->Machine, TestKeys().Machine);
    } else {
      ASSERT_FALSE(keys);
      // Each malformed form must give the same error kind and message, so a caller needs to handle
      // one failure and the user sees one text.
      EXPECT_TRUE(Is(keys.error(), ErrWrongRecoveryPassword));
      EXPECT_EQ(keys.error().message(), "復旧パスワードが正しくありません");
    }
  }
}

TEST_F(RecoveryTest, MalformedPasswordFailsBeforeAnyFileIsRead) {
  // No slot at all: a malformed password still reports the password, not the slot.
  EXPECT_TRUE(Is(Unlock(dir_, kMachine, "KRK1-AAAA").error(), ErrWrongRecoveryPassword));
  // With a well-formed password the same empty repository now reports the missing slot, which
  // shows that the format is checked first.
  auto missing = Unlock(dir_, kMachine, kPassword);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNoRecoverySlot));
  EXPECT_EQ(missing.error().message(), "Recovery Keyが登録されていません");
}

TEST_F(RecoveryTest, PasswordOfAnotherMachineFails) {
  ASSERT_TRUE(EnsureFixed());
  std::string other = internal::FormatPassword(Bytes(32, 0xEE));
  // Proves that the text is well formed, so the failure below comes from the slot and not from the
  // password's format.
  ASSERT_TRUE(ParsePassword(other));
  EXPECT_TRUE(Is(Unlock(dir_, kMachine, other).error(), ErrWrongRecoveryPassword));
}

TEST_F(RecoveryTest, DamagedBoxFailsAsWrongPassword) {
  auto slot = EnsureFixed();
  ASSERT_TRUE(slot);
  struct Case {
    const char* name;
    void (*edit)(Slot&);
  };
  // The first two cases spoil the nonce. The third leaves the box itself untouched and changes
  // just the ID beside it, which must be enough to make Unlock refuse.
  std::vector<Case> cases = {
      {"nonce of 11 bytes", [](Slot& s) { s.recovery_box.nonce = Base64EncodeRaw(Bytes(11, 0)); }},
      {"nonce not base64", [](Slot& s) { s.recovery_box.nonce = "%%"; }},
      {"recovery id edited", [](Slot& s) { s.recovery_id = "KVR-AAAA-AAAA-AAAA-AAAA"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a copy of the intact slot, so the damage of one case does not carry
    // over to the next.
    Slot edited = *slot;
    c.edit(edited);
    WriteText(Enc() + "recovery-slot.1.json", internal::EncodeSlotIndented(edited));
    EXPECT_TRUE(Is(Unlock(dir_, kMachine, kPassword).error(), ErrWrongRecoveryPassword));
  }
}

TEST_F(RecoveryTest, EnsureKeepsAnExistingSlot) {
  auto first = EnsureFixed();
  ASSERT_TRUE(first);
  const std::string slot_text = ReadText(Enc() + "recovery-slot.1.json");
  const std::string info_text = ReadText(InfoPath(dir_, kMachine));

  repocrypto::Keys other;
  // These keys differ from those sealed first; the Unlock at the end still yields the first ones,
  // so the slot was not sealed anew.
  other.Repository.fill(1);
  // A day later, a slot or info file written again with the current time would no longer match the
  // saved text.
  clock_.Advance(std::chrono::hours(24));
  auto again = Ensure(dir_, kRepo, kMachine, "RENAMED-PC", other, installation_, clock_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->recovery_id, first->recovery_id);
  EXPECT_EQ(ReadText(Enc() + "recovery-slot.1.json"), slot_text);
  EXPECT_EQ(ReadText(InfoPath(dir_, kMachine)), info_text);  // never rewritten

  // With just the info file gone, Ensure rebuilds it from the kept slot: the date stays that of
  // the slot, while the PC name is the one passed in this call.
  std::filesystem::remove(InfoPath(dir_, kMachine));
  ASSERT_TRUE(Ensure(dir_, kRepo, kMachine, "RENAMED-PC", other, installation_, clock_));
  const std::string rewritten = ReadText(InfoPath(dir_, kMachine));
  EXPECT_NE(rewritten.find("PC名: RENAMED-PC\n"), std::string::npos);
  EXPECT_NE(rewritten.find("登録日: 2026-01-31T09:15:00Z\n"), std::string::npos);
  EXPECT_EQ(Unlock(dir_, kMachine, kPassword)->Machine, TestKeys().Machine);
}

TEST_F(RecoveryTest, BadEscrowKeyWritesNothing) {
  // The keys are empty, not Base64, and valid Base64 of 31 bytes, one short. Ensure has to reject
  // them before it writes either file, or a slot would remain that support cannot open.
  for (std::string key : {std::string(), std::string("not base64!"), Base64Encode(Bytes(31, 1))}) {
    SCOPED_TRACE(key);
    installation_.EscrowPublicKey = key;
    EXPECT_FALSE(EnsureFixed());
    EXPECT_FALSE(std::filesystem::exists(Enc() + "recovery-slot.1.json"));
    EXPECT_FALSE(std::filesystem::exists(InfoPath(dir_, kMachine)));
  }
}

TEST_F(RecoveryTest, LoadChoosesAmongCandidates) {
  auto made = EnsureFixed();
  ASSERT_TRUE(made);
  // Removes the valid slot so that Load has just the variants below to choose from.
  std::filesystem::remove(Enc() + "recovery-slot.1.json");
  // The label goes into recovery_id, where the assertions can read which file was chosen. The
  // revision given here is the one inside the JSON and may differ from the number in the file
  // name.
  auto variant = [&](std::uint64_t revision, int version, const std::string& machine,
                     const std::string& pc) {
    Slot s = *made;
    s.revision = revision;
    s.version = version;
    s.machine_id = machine;
    s.recovery_id = pc;
    return internal::EncodeSlotIndented(s);
  };
  std::string upper = kMachine;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // The suffix after ".json" does not rule this file out. It ties with the next one at revision 4,
  // and the earlier one has to win.
  WriteText(Enc() + "recovery-slot.1.json.bak", variant(4, 1, kMachine, "first"));
  WriteText(Enc() + "recovery-slot.2.json",
            variant(4, 1, kMachine, "second"));  // same revision, later
  // This and the following files must be passed over although most carry the higher revision 9:
  // for the version, the letter case of the machine ID, broken JSON, a number beyond 64 bits and a
  // name without digits.
  WriteText(Enc() + "recovery-slot.3.json", variant(9, 2, kMachine, "version 2"));
  WriteText(Enc() + "recovery-slot.4.json", variant(9, 1, upper, "upper case"));
  WriteText(Enc() + "recovery-slot.5.json", "garbage");
  WriteText(Enc() + "recovery-slot.99999999999999999999.json", variant(9, 1, kMachine, "too big"));
  WriteText(Enc() + "recovery-slot..json", variant(9, 1, kMachine, "no digits"));
  auto loaded = Load(dir_, kMachine);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->recovery_id, "first");
  // Revision 4 comes from the JSON, since the chosen file has 1 in its name.
  EXPECT_EQ(loaded->revision, 4u);
}

TEST_F(RecoveryTest, LoadWithoutSlot) {
  EXPECT_TRUE(Is(Load(dir_, kMachine).error(), ErrNoRecoverySlot));
  // An existing but empty folder must give the same error as a missing one.
  std::filesystem::create_directories(Enc());
  EXPECT_TRUE(Is(Load(dir_, kMachine).error(), ErrNoRecoverySlot));
}

TEST(RecoveryPayloadTest, KeyPayloadForm) {
  repocrypto::Keys keys;
  // Setting the first byte of one key and the last of the other pins the member order and the byte
  // order in the text.
  keys.Repository[0] = 255;
  keys.Machine[31] = 9;
  std::string text = internal::EncodeKeyPayload(keys);
  EXPECT_TRUE(text.starts_with("{\"Repository\":[255,0,0,"));
  EXPECT_TRUE(text.ends_with(",0,9]}"));
  auto back = internal::DecodeKeyPayload(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Repository, keys.Repository);
  EXPECT_EQ(back->Machine, keys.Machine);

  // Covers four allowances at once: a lower-case name, an array shorter than 32 that leaves the
  // rest zero, an unknown member, and a missing Machine.
  auto lenient = internal::DecodeKeyPayload(R"({"repository":[1,2],"x":1})");
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->Repository[1], 2);
  EXPECT_EQ(lenient->Repository[2], 0);
  EXPECT_EQ(lenient->Machine, repocrypto::Key32{});
  // Leniency ends at the values: 256 does not fit a byte, and a string does not stand in for the
  // array.
  EXPECT_FALSE(internal::DecodeKeyPayload(R"({"Machine":[256]})"));
  EXPECT_FALSE(internal::DecodeKeyPayload(R"({"Machine":"AAAA"})"));
}

TEST(RecoveryIDTest, FormIs23UpperCaseCharacters) {
  for (std::uint8_t fill : {0, 1, 0x7f, 0xff}) {
    std::string id = internal::RecoveryID(Bytes(32, fill));
    EXPECT_EQ(id.size(), 23u);
    EXPECT_TRUE(id.starts_with("KVR-"));
    // Index 8 follows the four characters of "KVR-" and the first group of four.
    EXPECT_EQ(id[8], '-');
    for (char c : id)
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7') || c == '-') << id;
  }
}

}  // namespace
}  // namespace kv::recovery
