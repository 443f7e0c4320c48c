/*
 * Exercises registration files through Path, Save and Load with a real machine protector and a
 * temporary data directory. The good path is checked down to the bytes of the record and the file
 * modes. The failure tests plant hand-made records, move a file or switch the protector, so that
 * each error can be tied to the check that raises it.
 */
#include "internal/encryptionstore/encryptionstore.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/repocrypto/test_temp_dir.h"
#include "internal/secret/secret.h"

namespace kv::encryptionstore {
namespace {

// Contains hex letters, so upper-casing it in LoadErrors gives a different text for the same UUID.
constexpr char kRepo[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kMachine[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr char kOtherRepo[] = "16fd2706-8baf-433b-82eb-8c7fada847da";

// The two fills differ so that swapped key fields would show.
repocrypto::Keys TestKeys() {
  repocrypto::Keys keys;
  keys.Repository.fill(0x11);
  keys.Machine.fill(0x22);
  return keys;
}

repocrypto::Slot SlotFor(const std::string& repo, const std::string& machine) {
  repocrypto::Slot slot;
  slot.repository_id = repo;
  slot.machine_id = machine;
  return slot;
}

// The machine key file lies beside `data_`, not in it, and SetUp does not create it;
// PathChecksIdsFirst relies on that to see whether a call got as far as the protector.
class EncryptionStoreTest : public repocrypto::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    data_ = dir_ + "/data";
    protect_ = platform::NewLinuxMachineProtect({dir_ + "/machine.key", nullptr});
  }
  // Spells the layout out instead of calling Path, which makes it an independent expectation for
  // Path's result.
  std::string BlobPath(const std::string& repo = kRepo, const std::string& machine = kMachine) {
    return data_ + "/encryption/" + repo + "/" + machine + ".blob";
  }
  // Protects a hand-made record the way Save does.
  void WriteRecord(const std::string& json) {
    auto blob = secret::ProtectMachine(AsBytes(json), *protect_);
    ASSERT_TRUE(blob);
    WriteText(BlobPath(), std::string(AsString(*blob)));
  }

  std::string data_;
  std::unique_ptr<platform::MachineProtect> protect_;
};

TEST_F(EncryptionStoreTest, SaveAndLoad) {
  ASSERT_TRUE(Save(data_, SlotFor(kRepo, kMachine), TestKeys(), *protect_));
  EXPECT_EQ(Mode(BlobPath()), 0600);
  EXPECT_EQ(Mode(data_ + "/encryption/" + kRepo), 0700);
  EXPECT_EQ(Mode(data_ + "/encryption"), 0700);
  // Save also creates the data directory itself, so the folder mode applies from there down.
  EXPECT_EQ(Mode(data_), 0700);

  // The file is the bare protected record.
  auto plain = secret::UnprotectMachine(AsBytes(ReadText(BlobPath())), *protect_);
  ASSERT_TRUE(plain);
  // An exact text comparison: it fixes the field order, the lack of spaces and the unpadded keys,
  // 43 characters each.
  EXPECT_EQ(AsString(plain->view()),
            std::string("{\"repository_id\":\"") + kRepo + "\",\"machine_id\":\"" + kMachine +
                "\",\"repository_key\":\"" + Base64EncodeRaw(Bytes(32, 0x11)) +
                "\",\"machine_key\":\"" + Base64EncodeRaw(Bytes(32, 0x22)) + "\"}");

  auto keys = Load(data_, kRepo, kMachine, *protect_);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(keys->Repository, TestKeys().Repository);
  EXPECT_EQ(keys->Machine, TestKeys().Machine);

  // Saving again replaces the registration whole.
  repocrypto::Keys other = TestKeys();
  other.Machine.fill(0x33);
  ASSERT_TRUE(Save(data_, SlotFor(kRepo, kMachine), other, *protect_));
  EXPECT_EQ(Load(data_, kRepo, kMachine, *protect_)->Machine, other.Machine);
  // A count of one shows that the atomic replace left no temporary file next to the blob.
  int entries = 0;
  for ([[maybe_unused]] auto& e :
       std::filesystem::directory_iterator(data_ + "/encryption/" + kRepo)) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST_F(EncryptionStoreTest, PathChecksIdsFirst) {
  struct Case {
    const char* repo;
    const char* machine;
    const char* error;
  };
  // Both IDs are bad in the first row, which shows that the repository ID is reported first.
  std::vector<Case> cases = {
      {"not-a-uuid", "also-not", "invalid repository ID"},
      {"../../../../etc", kMachine, "invalid repository ID"},
      {kRepo, "..", "invalid machine ID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(Path(data_, c.repo, c.machine).error().message(), c.error);
    // The same message from Load means that the IDs are checked before a file is looked for;
    // otherwise the missing file would give ErrNotRegistered.
    EXPECT_EQ(Load(data_, c.repo, c.machine, *protect_).error().message(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/machine.key"));  // the disk was not touched
  // The trailing slash must not show up as a double slash in the result.
  auto path = Path(data_ + "/", kRepo, kMachine);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, BlobPath());
}

TEST_F(EncryptionStoreTest, LoadErrors) {
  // Not even the data directory exists yet, and that still counts as "not registered".
  auto missing = Load(data_, kRepo, kMachine, *protect_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotRegistered));
  EXPECT_EQ(missing.error().message(), "暗号化設定がこのPCに登録されていません");

  const std::string k32 = Base64EncodeRaw(Bytes(32, 1));
  // Valid Base64 of 42 characters, so it decodes and only the length check can refuse it.
  const std::string k31 = Base64EncodeRaw(Bytes(31, 1));
  auto record = [&](const std::string& repo, const std::string& machine, const std::string& rk,
                    const std::string& mk) {
    return "{\"repository_id\":\"" + repo + "\",\"machine_id\":\"" + machine +
           "\",\"repository_key\":\"" + rk + "\",\"machine_key\":\"" + mk + "\"}";
  };
  std::string upper = kRepo;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  struct Case {
    const char* name;
    std::string json;
    const char* error;
  };
  // Each row breaks one thing, except the third: there both keys are bad, and the Repository key
  // must be the one reported. The padded key in the last row holds the right 32 bytes, but its
  // 44th character is "=".
  std::vector<Case> cases = {
      {"other repository", record(kOtherRepo, kMachine, k32, k32),
       "暗号化登録の識別子が一致しません"},
      {"upper-case id", record(upper, kMachine, k32, k32), "暗号化登録の識別子が一致しません"},
      {"repository key 31 bytes, machine key bad too", record(kRepo, kMachine, k31, "!"),
       "暗号化登録のRepository鍵が不正です"},
      {"machine key 31 bytes", record(kRepo, kMachine, k32, k31),
       "暗号化登録のMachine鍵が不正です"},
      {"machine key with padding", record(kRepo, kMachine, k32, Base64Encode(Bytes(32, 1))),
       "暗号化登録のMachine鍵が不正です"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the same blob for each row; the record is protected properly, so Load gets past
    // unprotecting and fails on the content.
    WriteRecord(c.json);
    auto keys = Load(data_, kRepo, kMachine, *protect_);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().message(), c.error);
  }
}

TEST_F(EncryptionStoreTest, MovedIntoAnotherRepositoryFolder) {
  ASSERT_TRUE(Save(data_, SlotFor(kRepo, kMachine), TestKeys(), *protect_));
  std::filesystem::create_directories(data_ + "/encryption/" + std::string(kOtherRepo));
  // The new path is valid and the protector is the same, so the file opens normally. Only the
  // repository ID inside the record tells that it is in the wrong folder.
  std::filesystem::rename(BlobPath(), BlobPath(kOtherRepo));
  EXPECT_EQ(Load(data_, kOtherRepo, kMachine, *protect_).error().message(),
            "暗号化登録の識別子が一致しません");
}

TEST_F(EncryptionStoreTest, RegistrationCopiedToAnotherPcFails) {
  ASSERT_TRUE(Save(data_, SlotFor(kRepo, kMachine), TestKeys(), *protect_));
  const std::string other_data = dir_ + "/other-pc-data";
  // Path and record IDs both fit here, which leaves the other machine key as the only reason to
  // fail.
  WriteText(other_data + "/encryption/" + kRepo + "/" + kMachine + ".blob", ReadText(BlobPath()));
  auto other_pc = platform::NewLinuxMachineProtect({dir_ + "/other-pc.key", nullptr});
  auto keys = Load(other_data, kRepo, kMachine, *other_pc);
  ASSERT_FALSE(keys);
  // The protector's own error code comes through Load unchanged.
  EXPECT_EQ(keys.error().code().value(), platform::kNteBadKeyState);
}

}  // namespace
}  // namespace kv::encryptionstore
