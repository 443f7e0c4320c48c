/*
 * Checks how key slots are made, saved, loaded, unlocked and rewrapped, with one byte-exact file
 * and tables of good and bad input. Many tests start from CheapSlot, which seals the fixed
 * TestKeys with the smallest KDF settings, because Unlock derives its key with whatever settings
 * the slot carries. They then edit a copy of that slot and look at what Unlock, Load or Save makes
 * of it. File tests work in dir_, a temporary folder of their own.
 */
#include "internal/repocrypto/slot.h"

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/repocrypto/slot_internal.h"
#include "internal/repocrypto/test_temp_dir.h"

namespace kv::repocrypto {
namespace {

constexpr char kRepo[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kMachine[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kPassword[] = "correct horse";

// The cheapest parameters Unlock accepts, for tests that only need some slot.
constexpr internal::KdfParams kCheap{1, 8192, 1};

// The Repository key is bytes 0 to 31 and the Machine key bytes 0x80 to 0x9F. They share no value,
// so swapped keys fail a comparison.
Keys TestKeys() {
  Keys keys;
  for (int i = 0; i < 32; ++i) {
    keys.Repository[i] = static_cast<std::uint8_t>(i);
    keys.Machine[i] = static_cast<std::uint8_t>(0x80 + i);
  }
  return keys;
}

// A slot sealed with cheap parameters (the slot carries its own).
Slot CheapSlot(std::string_view password, const Keys& keys = TestKeys()) {
  Slot slot;
  slot.version = 1;
  slot.revision = 1;
  // The IDs must be in place before Rewrap, because Aad binds both boxes to them; a later change
  // beyond letter case makes Unlock fail with ErrWrongPassword.
  slot.repository_id = kRepo;
  slot.machine_id = kMachine;
  slot.password_protected = !password.empty();
  FixedRandom random(7);
  EXPECT_TRUE(internal::Rewrap(slot, password, keys, kCheap, random));
  return slot;
}

// A slot sealed without the password rule, the way an older program might have.
Slot HandSealed(std::string_view password) {
  // The empty password passes the rule, so Rewrap fills in a salt and the cheap settings; only the
  // two boxes are then replaced, under a key derived from the real password.
  Slot slot = CheapSlot("");
  // Without this the slot would count as made without a password, and Unlock would refuse a
  // non-empty one.
  slot.password_protected = true;
  auto salt = Base64DecodeRaw(slot.kdf.salt);
  auto kek = internal::Argon2id(password, *salt, kCheap.time, kCheap.memory_kib, kCheap.threads);
  EXPECT_TRUE(kek);
  // Each box is sealed with its own purpose in the additional data, which must match the one
  // Unlock uses for that box.
  slot.repository_key =
      *SealBox(kek->view(), TestKeys().Repository, internal::Aad("repository", slot));
  slot.machine_key = *SealBox(kek->view(), TestKeys().Machine, internal::Aad("machine", slot));
  return slot;
}

class SlotTest : public testing::TempDirTest {};

// The exact bytes New and Save produce for fixed inputs and randomness: random bytes
// 0..31 are the Repository key, 32..63 the Machine key, 64..79 the salt, then the
// two nonces.
TEST_F(SlotTest, GoldenSlotFile) {
  FixedRandom random(0);
  auto made = New(kRepo, kMachine, kPassword, nullptr, random);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(Save(dir_, made->slot));
  const std::string path = dir_ + "/machines/" + kMachine + "/encryption/keyslot.1.json";
  // The salt's 22 characters are 16 bytes and the 16 characters of a nonce are 12 bytes, so the
  // nonces are random bytes 80..91 and 92..103. Each data field holds 48 bytes, 16 more than the
  // key inside. A difference here means a changed file format, key derivation, sealing or order of
  // random draws.
  EXPECT_EQ(ReadText(path), R"({
  "version": 1,
  "repository_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "machine_id": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
  "revision": 1,
  "password_protected": true,
  "kdf": {
    "name": "argon2id",
    "salt": "QEFCQ0RFRkdISUpLTE1OTw",
    "time": 3,
    "memory_kib": 65536,
    "threads": 4
  },
  "repository_key": {
    "nonce": "UFFSU1RVVldYWVpb",
    "data": "koDolI7JHIuxuS1dSLlrw6dXiGfBBE/aboizqcoUQqjdDQCfB60oQMsBtt+ZfE7H"
  },
  "machine_key": {
    "nonce": "XF1eX2BhYmNkZWZn",
    "data": "IYTsQ7Yp4wHQwNFNRUtKYI/N3IiA9lJjOLnprCmsFd88i62L7UEBAjQJMb4i2gPA"
  }
}
)");
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(dir_ + "/machines/" + kMachine + "/encryption"), 0700);
  EXPECT_EQ(Mode(dir_ + "/machines/" + kMachine), 0700);

  auto loaded = Load(dir_, kMachine);
  ASSERT_TRUE(loaded);
  auto keys = loaded->Unlock(kPassword);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->Repository, made->keys.Repository);
  EXPECT_EQ(keys->Machine, made->keys.Machine);
  // The first bytes, 0 and 32, show that the Repository key is drawn before the Machine key.
  EXPECT_EQ(keys->Repository[0], 0);
  EXPECT_EQ(keys->Machine[0], 32);
}

TEST_F(SlotTest, NewTakesTheExistingRepositoryKey) {
  Key32 existing;
  existing.fill(0xAB);
  auto made = New(kRepo, kMachine, "", &existing);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->keys.Repository, existing);
  EXPECT_NE(made->keys.Machine, existing);
  // The field is optional, and an unset optional does not equal false, so this also requires New
  // to set the flag.
  EXPECT_EQ(made->slot.password_protected, false);
  EXPECT_EQ(made->slot.kdf.time, 3u);
  EXPECT_EQ(made->slot.kdf.memory_kib, 65536u);
  EXPECT_EQ(made->slot.kdf.threads, 4);
  // The unprotected slot opens with the empty password only.
  auto keys = made->slot.Unlock("");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->Repository, existing);
  EXPECT_TRUE(Is(made->slot.Unlock("anything at all").error(), ErrWrongPassword));
}

TEST_F(SlotTest, NewRefusesBadArguments) {
  struct Case {
    const char* repo;
    const char* machine;
    const char* password;
    const char* error;
  };
  std::vector<Case> cases = {
      {"", kMachine, kPassword, "repository_id and machine_id are required"},
      {kRepo, "", kPassword, "repository_id and machine_id are required"},
      {kRepo, kMachine, "1234567", "バックアップパスワードは8文字以上必要です"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto made = New(c.repo, c.machine, c.password, nullptr);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), c.error);
  }
}

// Calls the rule directly, which needs no key derivation. Lengths of 7 and 8 are tried with ASCII,
// with three-byte characters and with bytes that are not valid UTF-8, where each byte counts as
// one. The empty password passes because it asks for an unprotected slot.
TEST(PasswordRuleTest, CountsCodePoints) {
  struct Case {
    std::string password;
    bool ok;
  };
  std::vector<Case> cases = {
      {"", true},
      {"1234567", false},
      {"12345678", true},
      {"パスワード日本語", true},               // 8 code points, 24 bytes
      {"パスワード日本", false},                // 7 code points, 21 bytes
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9", false},  // 7 invalid bytes count 7
      {"\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", true},
      {"       \t", true},  // used as typed, no trimming
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    EXPECT_EQ(internal::ValidatePassword(c.password).has_value(), c.ok);
  }
}

TEST_F(SlotTest, UnlockPasswordCases) {
  Slot protected_slot = CheapSlot(kPassword);
  Slot open_slot = CheapSlot("");
  Slot legacy = protected_slot;  // written before password_protected existed
  // An unset flag reads as true, so the empty password must fail on this slot too.
  legacy.password_protected.reset();
  Slot short_password = HandSealed("abc");  // never made by New, still opens
  struct Case {
    const char* name;
    const Slot* slot;
    const char* password;
    bool ok;
  };
  std::vector<Case> cases = {
      {"right password", &protected_slot, kPassword, true},
      {"wrong password", &protected_slot, "wrong horse", false},
      {"empty password for protected slot", &protected_slot, "", false},
      {"open slot, empty password", &open_slot, "", true},
      {"open slot, some password", &open_slot, kPassword, false},
      {"absent flag counts as protected", &legacy, "", false},
      {"absent flag, right password", &legacy, kPassword, true},
      {"short password still unlocks", &short_password, "abc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keys = c.slot->Unlock(c.password);
    if (c.ok) {
      ASSERT_TRUE(keys) << keys.error().message();
      EXPECT_EQ(keys->Machine, TestKeys().Machine);
    } else {
      // A wrong password and one that disagrees with the flag end in the same error.
      ASSERT_FALSE(keys);
      EXPECT_TRUE(Is(keys.error(), ErrWrongPassword));
      EXPECT_EQ(keys.error().message(), "バックアップパスワードが正しくありません");
    }
  }
}

TEST_F(SlotTest, UnlockRefusesSlotsItCannotTrust) {
  const Slot base = CheapSlot(kPassword);
  struct Case {
    const char* name;
    void (*edit)(Slot&);
    const char* error;
  };
  // 8191 KiB, 0 passes and 0 lanes are each one below the kCheap settings, which Unlock accepts;
  // 1048577, 21 and 65 lie above the upper bounds. An edited ID changes the additional data, so
  // the boxes no longer open although the password is right. Unlock reports that as a wrong
  // password, just like a damaged nonce or data field.
  std::vector<Case> cases = {
      {"recovery only", [](Slot& s) { s.state = "recovery_only"; },
       "このPCは復旧専用です。復旧パスワードを使用してください"},
      {"version 2", [](Slot& s) { s.version = 2; }, "invalid encryption key slot"},
      {"kdf name", [](Slot& s) { s.kdf.name = "argon2i"; }, "invalid encryption key slot"},
      {"memory below", [](Slot& s) { s.kdf.memory_kib = 8191; }, "invalid encryption key slot"},
      {"memory above", [](Slot& s) { s.kdf.memory_kib = 1048577; }, "invalid encryption key slot"},
      {"time 0", [](Slot& s) { s.kdf.time = 0; }, "invalid encryption key slot"},
      {"time 21", [](Slot& s) { s.kdf.time = 21; }, "invalid encryption key slot"},
      {"threads 0", [](Slot& s) { s.kdf.threads = 0; }, "invalid encryption key slot"},
      {"threads 65", [](Slot& s) { s.kdf.threads = 65; }, "invalid encryption key slot"},
      {"salt 15 bytes", [](Slot& s) { s.kdf.salt = Base64EncodeRaw(Bytes(15, 1)); },
       "invalid encryption key slot salt"},
      {"salt not base64", [](Slot& s) { s.kdf.salt = "!!"; }, "invalid encryption key slot salt"},
      {"repository id edited", [](Slot& s) { s.repository_id[0] = '1'; },
       "バックアップパスワードが正しくありません"},
      {"machine id edited", [](Slot& s) { s.machine_id[0] = '1'; },
       "バックアップパスワードが正しくありません"},
      {"nonce of 11 bytes", [](Slot& s) { s.machine_key.nonce = Base64EncodeRaw(Bytes(11, 0)); },
       "バックアップパスワードが正しくありません"},
      {"data not base64", [](Slot& s) { s.repository_key.data = "***"; },
       "バックアップパスワードが正しくありません"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case keeps the edits from adding up.
    Slot slot = base;
    c.edit(slot);
    auto keys = slot.Unlock(kPassword);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(), c.error);
  }
}

// Aad gives the IDs in lower case, so a slot whose IDs were rewritten in capitals keeps the same
// additional data and still opens.
TEST_F(SlotTest, IdLetterCaseIsNotBound) {
  Slot slot = CheapSlot(kPassword);
  for (char& c : slot.repository_id) c = static_cast<char>(toupper(c));
  for (char& c : slot.machine_id) c = static_cast<char>(toupper(c));
  EXPECT_EQ(internal::Aad("machine", slot),
            std::string("kelvora/key-slots/v1/") + kRepo + "/" + kMachine + "/machine");
  EXPECT_TRUE(slot.Unlock(kPassword));
}

TEST_F(SlotTest, WrappedKeyOfWrongLength) {
  Slot slot = CheapSlot(kPassword);
  auto salt = Base64DecodeRaw(slot.kdf.salt);
  // These numbers must repeat kCheap, as Unlock derives its key from the settings in the slot.
  auto kek = internal::Argon2id(kPassword, *salt, 1, 8192, 1);
  ASSERT_TRUE(kek);
  // 31 bytes, sealed correctly for the machine purpose: the box opens, and only the length check
  // after it can fail.
  auto box = SealBox(kek->view(), Bytes(31, 9), internal::Aad("machine", slot));
  ASSERT_TRUE(box);
  slot.machine_key = *box;
  auto keys = slot.Unlock(kPassword);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), "invalid wrapped key length");
}

TEST(SlotNameTest, KeyslotFileNames) {
  struct Case {
    const char* name;
    bool ok;
  };
  // The number may be left out together with its dot, but an empty one is refused. The match
  // covers the whole name and its letter case. Revision 0 is a valid name, though Save writes 0 as
  // 1.
  std::vector<Case> cases = {
      {"keyslot.json", true},        {"keyslot.0.json", true},   {"keyslot.12.json", true},
      {"keyslot..json", false},      {"keyslot.1a.json", false}, {"keyslot.-1.json", false},
      {"keyslot.1.json.bak", false}, {"Keyslot.1.json", false},  {"recovery-slot.1.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::IsKeyslotFile(c.name), c.ok);
  }
}

TEST_F(SlotTest, LoadPicksTheHighestQualifyingRevision) {
  const std::string enc = dir_ + "/machines/" + kMachine + "/encryption/";
  Slot slot = CheapSlot(kPassword);
  // Changing the machine ID after sealing does not matter here: Load takes no password and so
  // cannot open the boxes. The state serves as a tag that tells which file was picked.
  auto with = [&](std::uint64_t revision, const std::string& machine, const std::string& state) {
    Slot s = slot;
    s.revision = revision;
    s.machine_id = machine;
    s.state = state;
    return internal::EncodeSlot(s);
  };
  // The revision that counts is the one inside the file: this one says 5 though its name says 1.
  // It ties with keyslot.json, which wins because '1' sorts before 'j'.
  WriteText(enc + "keyslot.1.json", with(5, kMachine, "a"));
  WriteText(enc + "keyslot.json", with(5, kMachine, "b"));            // same revision, sorts later
  WriteText(enc + "keyslot.9.json", with(9, "another-machine", ""));  // not this machine
  WriteText(enc + "keyslot.7.json", "{not json");                     // skipped
  WriteText(enc + "keyslot.8.json.bak", with(8, kMachine, "c"));      // not a slot name
  WriteText(enc + "keyslot.3.json", with(3, "", "d"));                // older layout, accepted
  std::filesystem::create_directories(enc + "keyslot.20.json");       // a folder, skipped
  auto loaded = Load(dir_, kMachine);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->revision, 5u);
  EXPECT_EQ(loaded->state, "b");
}

TEST_F(SlotTest, LoadWithoutSlot) {
  auto missing = Load(dir_, kMachine);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNoKeySlot));
  EXPECT_EQ(missing.error().message(), "このPCのバックアップパスワードが登録されていません");

  // A slot file that names another machine counts as no slot, even inside this machine's folder.
  Slot other = CheapSlot(kPassword);
  other.machine_id = "someone-else";
  WriteText(dir_ + "/machines/" + kMachine + "/encryption/keyslot.1.json",
            internal::EncodeSlot(other));
  EXPECT_TRUE(Is(Load(dir_, kMachine).error(), ErrNoKeySlot));
}

TEST_F(SlotTest, SaveNeverOverwrites) {
  Slot slot = CheapSlot(kPassword);
  slot.revision = 0;
  ASSERT_TRUE(Save(dir_, slot));
  const std::string path = dir_ + "/machines/" + kMachine + "/encryption/keyslot.1.json";
  const std::string first = ReadText(path);
  auto decoded = internal::DecodeSlot(first);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->revision, 1u);

  // With a different salt, an overwrite would show as changed text. Save takes the slot as const,
  // so its revision is still 0 and the second call aims at keyslot.1.json again.
  slot.kdf.salt = "changed";
  auto again = Save(dir_, slot);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error()));
  EXPECT_EQ(ReadText(path), first);
}

TEST_F(SlotTest, HasKeySlots) {
  auto none = HasKeySlots(dir_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A machine folder with no encryption folder in it means no slot, not an error.
  std::filesystem::create_directories(dir_ + "/machines/empty-machine");
  EXPECT_FALSE(*HasKeySlots(dir_));
  ASSERT_TRUE(Save(dir_, CheapSlot(kPassword)));
  EXPECT_TRUE(*HasKeySlots(dir_));
}

TEST_F(SlotTest, DecodeIsLenient) {
  // Field names match in any letter case, so Machine_ID and machine_id are duplicates. Unknown
  // fields are skipped, and a missing password_protected stays unset.
  auto slot = internal::DecodeSlot(
      R"({"VERSION":1,"Machine_ID":"m","revision":2,"unknown":[1,2],"kdf":{"Name":"argon2id"},)"
      R"("repository_key":{"nonce":"n","DATA":"d"},"recovery_id":"KVR-X","machine_id":"m2"})");
  ASSERT_TRUE(slot) << slot.error().message();
  EXPECT_EQ(slot->version, 1);
  EXPECT_EQ(slot->machine_id, "m2");  // the last duplicate wins
  EXPECT_EQ(slot->kdf.name, "argon2id");
  EXPECT_EQ(slot->repository_key.data, "d");
  EXPECT_EQ(slot->recovery_id, "KVR-X");
  EXPECT_FALSE(slot->password_protected.has_value());
  EXPECT_TRUE(slot->RequiresPassword());
}

TEST_F(SlotTest, ChangePasswordMakesTheNextRevision) {
  Slot first = CheapSlot(kPassword);
  ASSERT_TRUE(Save(dir_, first));
  auto wrong = ChangePassword(first, "not the password", "new password 2");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), ErrWrongPassword));
  // The old password is right here, so the error comes from the new one, which has 5 code points.
  EXPECT_EQ(ChangePassword(first, kPassword, "short").error().message(),
            "バックアップパスワードは8文字以上必要です");

  auto second = ChangePassword(first, kPassword, "new password 2");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->revision, 2u);
  // Goes to keyslot.2.json next to the first file, and Load then prefers it as the higher
  // revision.
  ASSERT_TRUE(Save(dir_, *second));
  auto current = Load(dir_, kMachine);
  ASSERT_TRUE(current);
  EXPECT_EQ(current->revision, 2u);
  EXPECT_TRUE(Is(current->Unlock(kPassword).error(), ErrWrongPassword));
  auto keys = current->Unlock("new password 2");
  ASSERT_TRUE(keys);
  // Only the wrapping changes: both keys stay the same under the new password.
  EXPECT_EQ(keys->Repository, TestKeys().Repository);
  EXPECT_EQ(keys->Machine, TestKeys().Machine);
}

}  // namespace
}  // namespace kv::repocrypto
