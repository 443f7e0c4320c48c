// Two PCs sharing one repository folder, each with its own data directory and
// machine key: the key preparation a backup service does before a run, end to end
// over key slots, the repository-key file, recovery slots, registrations and the
// stored SMB credential.

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/encryptionstore/encryptionstore.h"
#include "internal/recovery/recovery.h"
#include "internal/recovery/recovery_internal.h"
#include "internal/repocrypto/repository_key.h"
#include "internal/repocrypto/slot.h"
#include "internal/repocrypto/test_temp_dir.h"
#include "internal/secret/secret.h"

namespace kv {
namespace {

constexpr char kRepo[] = "9a1c3e2f-4b5d-4e6f-8a7b-0c1d2e3f4a5b";

// One simulated PC. Its data directory, machine ID and protector are its own, while the repository
// folder and the installation settings belong to the fixture and are shared.
struct Pc {
  std::string name;
  std::string data;
  std::string machine;
  std::unique_ptr<platform::MachineProtect> protect;
};

class TwoPcsTest : public repocrypto::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    repo_ = dir_ + "/nas/backups";
    // The machine IDs have to be UUIDs, since encryptionstore::Path refuses anything else.
    a_ = MakePc("PC-A", "11111111-2222-4333-8444-555555555555");
    b_ = MakePc("PC-B", "66666666-7777-4888-9999-aaaaaaaaaaaa");
    // The private half stays in the fixture so that a test can play the support side; the
    // installation settings get only the public half.
    escrow_private_ = Bytes(32, 0x42);
    installation_.EscrowPublicKey =
        Base64Encode(*recovery::internal::X25519PublicKey(escrow_private_));
    installation_.RepositoryKeyWrapMaterial = "shared-by-every-pc-of-this-site!";
  }

  Pc MakePc(const std::string& name, const std::string& machine) {
    return Pc{name, dir_ + "/" + name + "/data", machine,
              platform::NewLinuxMachineProtect({dir_ + "/" + name + "/etc/machine.key", nullptr})};
  }

  // What the service does when it prepares a run for `pc`.
  Result<repocrypto::Keys> PrepareKeys(Pc& pc, const std::string& password) {
    // There are three ways through: a registration gives the keys without the password, a key slot
    // in the repository is unlocked with it, and with neither a new slot is made.
    auto registered = encryptionstore::Load(pc.data, kRepo, pc.machine, *pc.protect);
    if (registered) {
      // This path returns early, so recovery::Ensure runs only on the two paths that go through a
      // key slot.
      KV_TRY(repocrypto::EnsureRepositoryKey(repo_, kRepo, registered->Repository, installation_));
      return registered;
    }
    // A registration that exists but cannot be opened stops the run. Going on would replace it
    // with a new one and hide the problem.
    if (!Is(registered.error(), encryptionstore::ErrNotRegistered)) return registered.error();
    repocrypto::Keys keys;
    auto slot = repocrypto::Load(repo_, pc.machine);
    if (slot) {
      // A wrong password returns here, before anything is written.
      KV_ASSIGN_OR_RETURN(keys, slot->Unlock(password));
      KV_TRY(encryptionstore::Save(pc.data, *slot, keys, *pc.protect));
      KV_TRY(repocrypto::EnsureRepositoryKey(repo_, kRepo, keys.Repository, installation_));
    } else if (Is(slot.error(), repocrypto::ErrNoKeySlot)) {
      auto existing = repocrypto::LoadRepositoryKey(repo_, installation_);
      // Only "not found" may lead to a new Repository key. If an unreadable file were taken for a
      // missing one, this PC would make a second key and stop sharing objects with the others.
      if (!existing && !IsNotFound(existing.error())) return existing.error();
      // With a stored key the new slot takes that key over. With null, the Repository key comes
      // from the pair that New returns, and it is stored next.
      KV_ASSIGN_OR_RETURN(auto made, repocrypto::New(kRepo, pc.machine, password,
                                                     existing ? &existing->key : nullptr));
      if (!existing) {
        // Saved before the slot and the registration, so an interrupted run can be repeated: the
        // next one finds no slot but loads this same key. If only the registration is missing, the
        // next run unlocks the slot instead.
        KV_TRY(repocrypto::SaveRepositoryKey(repo_, kRepo, made.keys.Repository, installation_));
      }
      KV_TRY(repocrypto::Save(repo_, made.slot));
      KV_TRY(encryptionstore::Save(pc.data, made.slot, made.keys, *pc.protect));
      keys = made.keys;
    } else {
      return slot.error();
    }
    // Reached from both slot paths, so a PC that lost its registration gets its recovery slot
    // checked too.
    KV_TRY(recovery::Ensure(repo_, kRepo, pc.machine, pc.name, keys, installation_));
    return keys;
  }

  // Every file under `root` is 0600 and every folder 0700.
  void ExpectPrivateTree(const std::string& root) {
    // The iterator yields what lies below `root`, not `root` itself.
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) {
      SCOPED_TRACE(e.path().string());
      EXPECT_EQ(Mode(e.path().string()), e.is_directory() ? 0700 : 0600);
    }
  }

  std::string repo_;
  Pc a_, b_;
  Bytes escrow_private_;
  repocrypto::InstallationSettings installation_;
};

TEST_F(TwoPcsTest, SharedRepositoryKeyAndPrivateMachineKeys) {
  // A goes first and finds an empty repository, so it makes the Repository key; B then finds that
  // key stored and has only its Machine key made new.
  auto a = PrepareKeys(a_, "password of A");
  ASSERT_TRUE(a) << a.error().message();
  auto b = PrepareKeys(b_, "B has its own password");
  ASSERT_TRUE(b) << b.error().message();

  // B took A's Repository key over, so both name and encrypt objects alike.
  EXPECT_EQ(repocrypto::ObjectKey(a->Repository), repocrypto::ObjectKey(b->Repository));
  // The Machine keys differ, so metadata written by one PC is under a key that the other does not
  // hold.
  EXPECT_NE(repocrypto::MetadataKey(a->Machine), repocrypto::MetadataKey(b->Machine));

  // Later runs use the registration, without the password.
  auto again = PrepareKeys(b_, "");
  ASSERT_TRUE(again);
  // The Machine key would differ if this run had made a new slot instead of using the
  // registration.
  EXPECT_EQ(again->Machine, b->Machine);

  // A's slot needs A's password.
  auto slot_a = repocrypto::Load(repo_, a_.machine);
  ASSERT_TRUE(slot_a);
  auto wrong = slot_a->Unlock("B has its own password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), repocrypto::ErrWrongPassword));

  ExpectPrivateTree(repo_);
  ExpectPrivateTree(a_.data);
  ExpectPrivateTree(b_.data);
  // The machine key file lies outside the data directory and needs its own check.
  ExpectPrivateTree(dir_ + "/PC-A/etc");
}

TEST_F(TwoPcsTest, PasswordChangeMakesANewRevision) {
  auto a = PrepareKeys(a_, "password of A");
  ASSERT_TRUE(a);
  auto slot = repocrypto::Load(repo_, a_.machine);
  ASSERT_TRUE(slot);
  auto changed = repocrypto::ChangePassword(*slot, "password of A", "a better password");
  ASSERT_TRUE(changed);
  // ChangePassword only returns the new slot; the repository has it once it is saved.
  ASSERT_TRUE(repocrypto::Save(repo_, *changed));

  auto current = repocrypto::Load(repo_, a_.machine);
  ASSERT_TRUE(current);
  // One change after the first slot gives 2, and Load picks that revision.
  EXPECT_EQ(current->revision, 2u);
  EXPECT_TRUE(Is(current->Unlock("password of A").error(), repocrypto::ErrWrongPassword));
  auto keys = current->Unlock("a better password");
  ASSERT_TRUE(keys);
  // A new password changes how the keys are locked, not the keys, so existing data and the PC's
  // registration stay usable.
  EXPECT_EQ(keys->Repository, a->Repository);
  EXPECT_EQ(keys->Machine, a->Machine);
  EXPECT_TRUE(
      std::filesystem::exists(repo_ + "/machines/" + a_.machine + "/encryption/keyslot.2.json"));
}

TEST_F(TwoPcsTest, RecoveryThroughSupport) {
  // `b` holds A's result here; the pair that recovery has to give back is `b_keys`.
  auto b = PrepareKeys(a_, "password of A");
  ASSERT_TRUE(b);
  auto b_keys = PrepareKeys(b_, "B has its own password");
  ASSERT_TRUE(b_keys);
  // B forgets its password and sends recovery-info.txt to support, who open the
  // escrow box with the private key and send back the recovery password.
  auto slot = recovery::Load(repo_, b_.machine);
  // PrepareKeys left this recovery slot in the repository through recovery::Ensure.
  ASSERT_TRUE(slot);
  auto secret = recovery::internal::OpenEscrowBox(*slot, escrow_private_);
  ASSERT_TRUE(secret);
  std::string password = recovery::internal::FormatPassword(secret->view());
  // Takes only the repository folder, the machine ID and the password, so it needs neither B's
  // data directory nor its machine key.
  auto keys = recovery::Unlock(repo_, b_.machine, password);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->Machine, b_keys->Machine);
  EXPECT_EQ(keys->Repository, b_keys->Repository);

  // The character changes whatever it was: "Q" becomes "R" and anything else becomes "Q".
  password[12] = password[12] == 'Q' ? 'R' : 'Q';  // one mistyped character
  auto mistyped = recovery::Unlock(repo_, b_.machine, password);
  ASSERT_FALSE(mistyped);
  EXPECT_TRUE(Is(mistyped.error(), recovery::ErrWrongRecoveryPassword));
  // A's recovery password does not open B's slot.
  auto a_secret =
      recovery::internal::OpenEscrowBox(*recovery::Load(repo_, a_.machine), escrow_private_);
  // The same private key opens the escrow boxes of both PCs, but the secret inside belongs to one
  // slot.
  ASSERT_TRUE(a_secret);
  EXPECT_TRUE(
      Is(recovery::Unlock(repo_, b_.machine, recovery::internal::FormatPassword(a_secret->view()))
             .error(),
         recovery::ErrWrongRecoveryPassword));
}

TEST_F(TwoPcsTest, RegistrationsAndSecretsStayOnTheirPc) {
  ASSERT_TRUE(PrepareKeys(a_, "password of A"));
  ASSERT_TRUE(PrepareKeys(b_, "B has its own password"));
  secret::ConnectionSecret smb;
  smb.profile_id = "default";
  smb.username = "nasuser";
  smb.password = "nas password";
  ASSERT_TRUE(
      secret::Save(a_.data + "/master.key", a_.data + "/secret_default.blob", smb, *a_.protect));
  auto loaded =
      secret::Load(a_.data + "/master.key", a_.data + "/secret_default.blob", *a_.protect);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->username, "nasuser");
  EXPECT_EQ(loaded->password, "nas password");
  // Checked after the credential was saved, so master.key and the secret blob are covered as well.
  ExpectPrivateTree(a_.data);

  // A's registration copied into B's data directory cannot be opened on B.
  const std::string from = a_.data + "/encryption/" + kRepo + "/" + a_.machine + ".blob";
  const std::string to = b_.data + "/encryption/" + kRepo + "/" + a_.machine + ".blob";
  // B's own registration already created the target folder, and the name carries A's machine ID,
  // so B's file is not touched.
  std::filesystem::copy_file(from, to);
  // Asks for A's machine ID, which matches both the path and the record; B's protector is what
  // refuses the file.
  auto copied = encryptionstore::Load(b_.data, kRepo, a_.machine, *b_.protect);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code().value(), platform::kNteBadKeyState);
  // Nor A's stored credential with B's machine key.
  std::filesystem::copy_file(a_.data + "/master.key", b_.data + "/master.key");
  // Both files are copied, so the protector is the only thing that differs from the successful
  // load above.
  std::filesystem::copy_file(a_.data + "/secret_default.blob", b_.data + "/secret_default.blob");
  EXPECT_FALSE(
      secret::Load(b_.data + "/master.key", b_.data + "/secret_default.blob", *b_.protect));
}

}  // namespace
}  // namespace kv
