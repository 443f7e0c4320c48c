// Verification checks the key files that a machine's backups depend on: damage
// there passes every backup that runs on the PC's registration and shows only when
// the registration is gone.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/native_file.h"
#include "internal/recovery/recovery.h"
#include "internal/repocrypto/keys.h"
#include "internal/repocrypto/repository_key.h"
#include "internal/repocrypto/slot.h"
#include "internal/repocrypto/slot_internal.h"
#include "internal/repository/catalog_schema.h"
#include "internal/repository/generation_testing.h"
#include "internal/repository/info.h"
#include "internal/retention/verify_internal.h"

namespace kv::retention {
namespace {

using repository::testing::kMachineA;

constexpr char kRepositoryID[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

Bytes ToBytes(const repocrypto::Key32& key) { return Bytes(key.begin(), key.end()); }

// A repository whose machine A has a committed generation without rows, a key slot
// made without a password (sealed with the cheapest KDF the slot rules allow, so
// that many verifications stay quick), the repository-key file, a recovery slot
// and recovery-info.txt, all as a first backup start writes them.
class KeyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    installation_.EscrowPublicKey = Base64Encode(Bytes(32, 0x65));
    installation_.RepositoryKeyWrapMaterial = std::string(32, 'm');
    repository::Info info{kRepositoryID, 1, Time::FromUnix(1704000000), "mutable"};
    repository::testing::WriteText(root() + "/repository.json", repository::EncodeInfo(info));

    auto made = repocrypto::New(kRepositoryID, kMachineA, "", nullptr);
    ASSERT_TRUE(made) << made.error().message();
    keys_ = made->keys;
    repocrypto::Slot slot = made->slot;
    ASSERT_TRUE(repocrypto::internal::Rewrap(slot, "", keys_, {1, 8192, 1}, SecureRandom()));
    ASSERT_TRUE(repocrypto::Save(root(), slot));
    ASSERT_TRUE(
        repocrypto::SaveRepositoryKey(root(), kRepositoryID, keys_.Repository, installation_));
    ASSERT_TRUE(recovery::Ensure(root(), kRepositoryID, kMachineA, "PC-A", keys_, installation_,
                                 repo_.clock));
    const repository::Manifest m = repo_.ManifestOf(kMachineA, 0);
    const std::string folder = repo_.AddGeneration(m, metadata_key());
    generation_ = m.GenerationID;
    auto db = repository::CreateCatalog(repository::CatalogPath(folder), metadata_key());
    ASSERT_TRUE(db);
  }

  const std::string& root() const { return repo_.root(); }
  Bytes object_key() const { return ToBytes(repocrypto::ObjectKey(keys_.Repository)); }
  Bytes metadata_key() const { return ToBytes(repocrypto::MetadataKey(keys_.Machine)); }
  std::string EncryptionFile(const std::string& name) const {
    return root() + "/machines/" + kMachineA + "/encryption/" + name;
  }

  VerifyResult Verify() const {
    VerifyEnv env;
    env.installation = &installation_;
    env.workers = 1;
    return verifyGenerationEnv({}, {root(), object_key(), metadata_key()}, kMachineA, generation_,
                               "full", {}, env);
  }

  // Only the key-file checks of a verification.
  std::vector<std::string> KeyFileProblems() const {
    VerifyEnv env;
    env.installation = &installation_;
    return verifyKeyFiles({root(), object_key(), metadata_key()}, kMachineA, env);
  }

  // Whether one of `errors` reports `file` (Windows form, below the root) damaged.
  static bool Names(const std::vector<std::string>& errors, const std::string& file) {
    for (const std::string& e : errors) {
      if (e.starts_with(file + ": damaged key file: ")) return true;
    }
    return false;
  }

  repository::testing::TestRepository repo_;
  repocrypto::InstallationSettings installation_;
  repocrypto::Keys keys_;
  std::string generation_;
};

// Every single flipped byte of each key file is a verification problem that names
// the file. The recovery slot cannot be opened without its secret; it is held
// against the copy that recovery-info.txt keeps for support.
TEST_F(KeyFilesTest, EveryByteFlipOfEachKeyFileIsAProblemThatNamesIt) {
  ASSERT_TRUE(Verify().Passed()) << ::testing::PrintToString(Verify().Errors);
  const std::string slot_name = "machines\\" + std::string(kMachineA) + "\\encryption\\";
  struct Case {
    std::string path;      // the file whose bytes are flipped
    std::string named;     // the file the problem names
    std::string harmless;  // a text whose digits a flip may change without harm
  };
  const std::vector<Case> cases = {
      {root() + "/encryption/repository-key.json", "encryption\\repository-key.json", ""},
      // The revision orders the slots of one machine; with one slot any number serves.
      {EncryptionFile("keyslot.1.json"), slot_name + "keyslot.1.json", "\"revision\": 1"},
      {EncryptionFile("recovery-slot.1.json"), slot_name + "recovery-slot.1.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Bytes original = ReadWholeFile(c.path).value();
    const std::string text(AsString(original));
    std::size_t harmless_from = std::string::npos;
    if (!c.harmless.empty()) harmless_from = text.find(c.harmless);
    std::vector<std::size_t> unnoticed;
    for (std::size_t at = 0; at < original.size(); ++at) {
      if (harmless_from != std::string::npos && at >= harmless_from &&
          at < harmless_from + c.harmless.size() && std::isdigit(original[at])) {
        continue;
      }
      Bytes damaged = original;
      damaged[at] ^= 0x01;
      WriteBytes(c.path, damaged);
      if (!Names(KeyFileProblems(), c.named)) unnoticed.push_back(at);
    }
    WriteBytes(c.path, original);
    EXPECT_TRUE(unnoticed.empty()) << unnoticed.size() << " of " << original.size()
                                   << " flips unnoticed, the first at byte " << unnoticed.front();
  }
  EXPECT_TRUE(Verify().Passed());
}

// The support data of recovery-info.txt is what reaches support: a line of it that
// no longer decodes is a problem of the info file, and one that decodes to another
// slot is reported against the slot, naming both.
TEST_F(KeyFilesTest, RecoveryInfoSupportData) {
  const std::string path = EncryptionFile("recovery-info.txt");
  const std::string original(AsString(ReadWholeFile(path).value()));
  const std::size_t at = original.find("Support Data: ") + std::string("Support Data: ").size();
  const std::string dir = "machines\\" + std::string(kMachineA) + "\\encryption\\";
  struct Case {
    std::string name;
    std::string text;
    std::string entry;
  };
  std::string broken = original;
  broken[at] = '*';
  // The support data begins with the Base64 of {"version":1; one character more
  // makes it {"version":2, a record that decodes but is not the slot's.
  std::string other = original;
  ASSERT_EQ(other.substr(at, 16), "eyJ2ZXJzaW9uIjox");
  other[at + 15] = 'y';
  const std::vector<Case> cases = {
      {"undecodable", broken,
       dir + "recovery-info.txt: damaged key file: the support data does not decode"},
      {"of another record", other,
       dir + "recovery-slot.1.json: damaged key file: it differs from the support data in "
             "recovery-info.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(path, Bytes(c.text.begin(), c.text.end()));
    EXPECT_EQ(Verify().Errors, std::vector<std::string>{c.entry});
  }
  WriteBytes(path, Bytes(original.begin(), original.end()));
  EXPECT_TRUE(Verify().Passed());
}

// The texts of the common cases, and the checks that do not need a flipped byte:
// a slot that seals other keys than the backups use, and a slot made with a
// password, which is checked for its shape only.
TEST_F(KeyFilesTest, Texts) {
  const std::string dir = "machines\\" + std::string(kMachineA) + "\\encryption\\";
  const std::string key_file = root() + "/encryption/repository-key.json";
  const Bytes key_original = ReadWholeFile(key_file).value();
  // Another valid Base64 character in the sealed key: the box no longer opens.
  Bytes edited = key_original;
  const std::size_t data_at = std::string(AsString(key_original)).find("\"data\": \"") + 9;
  edited[data_at] = edited[data_at] == 'A' ? 'B' : 'A';
  WriteBytes(key_file, edited);
  EXPECT_EQ(Verify().Errors,
            std::vector<std::string>{"encryption\\repository-key.json: damaged key "
                                     "file: invalid repository key file"});
  WriteBytes(key_file, key_original);

  const std::string slot_file = EncryptionFile("keyslot.1.json");
  const Bytes slot_original = ReadWholeFile(slot_file).value();
  auto other = repocrypto::New(kRepositoryID, kMachineA, "", nullptr);
  ASSERT_TRUE(other);
  std::filesystem::remove(slot_file);
  ASSERT_TRUE(repocrypto::Save(root(), other->slot));
  EXPECT_EQ(Verify().Errors,
            std::vector<std::string>{dir + "keyslot.1.json: damaged key file: it seals other keys "
                                           "than this machine's backups use"});

  auto protected_slot = repocrypto::New(kRepositoryID, kMachineA, "password-1", nullptr);
  ASSERT_TRUE(protected_slot);
  std::filesystem::remove(slot_file);
  ASSERT_TRUE(repocrypto::Save(root(), protected_slot->slot));
  EXPECT_TRUE(Verify().Passed()) << ::testing::PrintToString(Verify().Errors);
  const Bytes protected_original = ReadWholeFile(slot_file).value();
  const std::string text(AsString(protected_original));
  struct Case {
    std::string name;
    std::string find;  // the first byte after this text is flipped
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"field name", "\"", "unknown field \"wersion\""},
      {"version", "\"version\": ", "invalid encryption key slot"},
      {"repository ID", "\"repository_id\": \"", "repository_id does not match repository.json"},
      {"machine ID", "\"machine_id\": \"", "machine_id does not match its folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = protected_original;
    damaged[text.find(c.find) + c.find.size()] ^= 0x01;
    WriteBytes(slot_file, damaged);
    EXPECT_EQ(Verify().Errors,
              std::vector<std::string>{dir + "keyslot.1.json: damaged key file: " + c.cause});
  }
  WriteBytes(slot_file, slot_original);
  EXPECT_TRUE(Verify().Passed());
}

}  // namespace
}  // namespace kv::retention
