/*
 * Runs the saving, loading, securing, removing and restoring of a connection secret against real
 * files in a temporary folder. The fixture fixes the paths of the master key and the blob and
 * makes one machine protector, and SaveSecret and LoadSecret pass these same three to the code
 * under test. A test either saves first and then damages, removes or replaces a file, or plants
 * bytes by hand before the call. The outcome is judged by the error, the bytes on disk, the file
 * modes and the number of folder entries, so a leftover temporary file shows up as a wrong count.
 */
#include "internal/secret/secret.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/secret/secret_internal.h"

namespace kv::secret {
namespace {

class SecretTest : public ::testing::Test {
 protected:
  // Only names the paths and creates none of the data folders, so the 0700 modes checked after a
  // first save must come from the save itself.
  void SetUp() override {
    dir_ = temp_.path();
    data_ = dir_ + "/ProgramData/Kelvora";
    master_ = data_ + "/master.key";
    blob_ = data_ + "/secret_default.blob";
    protect_ = platform::NewLinuxMachineProtect({dir_ + "/etc/machine.key", nullptr});
  }

  // Truncates an existing file and makes missing parent folders with default modes, so a 0600 seen
  // afterwards was set by the code under test.
  static void WriteBytes(const std::string& path, const Bytes& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  // A file that cannot be opened reads as empty bytes, not as a failure.
  static Bytes ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray special
  // bit also breaks a comparison with 0600.
  static int Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  // Counts direct children only: a folder is one entry whatever it holds.
  int EntriesIn(const std::string& dir) {
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
  }

  Result<> SaveSecret(const ConnectionSecret& s, RandomSource& random = SecureRandom()) {
    return Save(master_, blob_, s, *protect_, random);
  }
  Result<ConnectionSecret> LoadSecret() { return Load(master_, blob_, *protect_); }

  static ConnectionSecret Smb() {
    ConnectionSecret s;
    s.profile_id = "default";
    s.domain = "OFFICE";
    s.username = "backup";
    s.password = "p@ss<&>word";
    return s;
  }

  // Declared first and so destroyed last, after protect_, which was given a key path inside this
  // folder.
  kv::testing::TempDir temp_;
  std::string dir_, data_, master_, blob_;
  std::unique_ptr<platform::MachineProtect> protect_;
};

// The cast wraps at 256. Counting(0x01, 32) gives the bytes 01 to 20 in hexadecimal.
Bytes Counting(std::uint8_t start, std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

// The exact blob for a fixed master key (the older plain master.key form) and a fixed
// nonce.
TEST_F(SecretTest, GoldenSecretFile) {
  WriteBytes(master_, Counting(0x01, 32));
  FixedRandom random(0xA0);
  // The domain and user name stay empty and are left out of the JSON, which is then 42 bytes long.
  // The file is 4 bytes of magic, 24 of nonce, 42 of cipher text and 16 of tag, 86 in all.
  ConnectionSecret s;
  s.profile_id = "default";
  s.password = "pass";
  ASSERT_TRUE(SaveSecret(s, random));
  // "KVS1", the nonce a0..b7, then XChaCha20-Poly1305 of
  // {"profile_id":"default","password":"pass"}; checked against an independent
  // implementation.
  EXPECT_EQ(HexEncode(ReadBytes(blob_)),
            "4b565331a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7ff10f56dcc94ee4dc553629c0c55a0"
            "50ce6d0bf64e4f3bee8047a7729c56ccae3bb088b8164bb5fa4e7edceb0ffed03d5e656a60ed794b9c96"
            "c5");
}

TEST_F(SecretTest, RoundTripWithPrivateFiles) {
  ASSERT_TRUE(SaveSecret(Smb()));
  auto loaded = LoadSecret();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->profile_id, "default");
  EXPECT_EQ(loaded->domain, "OFFICE");
  EXPECT_EQ(loaded->username, "backup");
  EXPECT_EQ(loaded->password, "p@ss<&>word");

  Bytes master = ReadBytes(master_);
  // Makes begin() + 4 below valid and shows that something follows the magic.
  ASSERT_GT(master.size(), 4u);
  EXPECT_EQ(std::string(master.begin(), master.begin() + 4), "KVK1");
  Bytes blob = ReadBytes(blob_);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 4), "KVS1");
  EXPECT_EQ(Mode(master_), 0600);
  EXPECT_EQ(Mode(blob_), 0600);
  EXPECT_EQ(Mode(data_), 0700);
  EXPECT_EQ(Mode(dir_ + "/ProgramData"), 0700);
  EXPECT_EQ(EntriesIn(data_), 2);  // no temporary files left

  // A second save replaces the blob whole.
  ConnectionSecret other = Smb();
  other.password = "second";
  ASSERT_TRUE(SaveSecret(other));
  EXPECT_EQ(LoadSecret()->password, "second");
  EXPECT_EQ(EntriesIn(data_), 2);
}

// Length is decided before the magic: exactly 32 bytes is a plain key even when it starts with
// KVK1. Any other length needs the magic and a protected part that opens to 32 bytes. The wrapped
// 31-byte key opens correctly and fails only on its size, hence its different message.
TEST_F(SecretTest, MasterKeyForms) {
  Bytes plain_with_magic = Counting(0, 32);
  plain_with_magic[0] = 'K';
  plain_with_magic[1] = 'V';
  plain_with_magic[2] = 'K';
  plain_with_magic[3] = '1';
  Bytes protected_31 = ToBytes("KVK1");
  auto p = ProtectMachine(Bytes(31, 1), *protect_);
  ASSERT_TRUE(p);
  protected_31.insert(protected_31.end(), p->begin(), p->end());
  Bytes foreign = ToBytes("KVK1");
  // A protector with its own key file plays another PC. The wrapped key has the right length, so
  // only the protector can cause the failure.
  auto other_pc = platform::NewLinuxMachineProtect({dir_ + "/other/machine.key", nullptr});
  auto q = ProtectMachine(Bytes(32, 1), *other_pc);
  ASSERT_TRUE(q);
  foreign.insert(foreign.end(), q->begin(), q->end());
  struct Case {
    const char* name;
    Bytes file;
    const char* error;  // null: the key is the file's 32 bytes
  };
  std::vector<Case> cases = {
      {"plain key that begins with KVK1", plain_with_magic, nullptr},
      {"magic only", ToBytes("KVK1"), "invalid master key"},
      {"short", Bytes(10, 1), "invalid master key"},
      {"33 bytes", Bytes(33, 1), "invalid master key"},
      {"protected 31 bytes", protected_31, "invalid unprotected master key"},
      {"protected on another PC", foreign,
       "CryptUnprotectData: キーは指定された状態で使用するのに有効ではありません。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the file, so the converted key left by the first case does not reach
    // the next one.
    WriteBytes(master_, c.file);
    auto key = internal::EnsureKey(master_, *protect_, SecureRandom());
    if (!c.error) {
      ASSERT_TRUE(key) << key.error().message();
      EXPECT_EQ(Bytes(key->view().begin(), key->view().end()), c.file);
      // Converted to the protected form, and the same key comes back from it.
      Bytes converted = ReadBytes(master_);
      EXPECT_EQ(std::string(converted.begin(), converted.begin() + 4), "KVK1");
      // The first call read the plain form and this one reads the KVK1 form; equal bytes show that
      // the conversion kept the key.
      auto again = internal::EnsureKey(master_, *protect_, SecureRandom());
      ASSERT_TRUE(again);
      EXPECT_EQ(Bytes(again->view().begin(), again->view().end()), c.file);
      EXPECT_EQ(Mode(master_), 0600);
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.error);
    }
  }
}

TEST_F(SecretTest, BlobErrors) {
  ASSERT_TRUE(SaveSecret(Smb()));
  const Bytes good = ReadBytes(blob_);
  // The last byte belongs to the authentication tag, so a single changed bit there must be enough
  // to refuse the blob.
  Bytes flipped = good;
  flipped.back() ^= 1;
  Bytes magic = good;
  magic[3] = '2';
  struct Case {
    const char* name;
    Bytes blob;
    const Sentinel* want;
  };
  // The magic and the nonce take 4 + 24 = 28 bytes. With 27 the blob is malformed; with 28 it has
  // a full header but no tag, so it gets as far as authentication and fails there.
  std::vector<Case> cases = {
      {"27 bytes", Bytes(good.begin(), good.begin() + 27), &ErrInvalidSecretBlob},
      {"28 bytes", Bytes(good.begin(), good.begin() + 28), &ErrSecretAuthentication},
      {"wrong magic", magic, &ErrInvalidSecretBlob},
      {"damaged", flipped, &ErrSecretAuthentication},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(blob_, c.blob);
    auto loaded = LoadSecret();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(Is(loaded.error(), *c.want));
    EXPECT_EQ(loaded.error().message(), c.want->text);
    // Added context must not hide the sentinel from IsPasswordError.
    EXPECT_TRUE(IsPasswordError(loaded.error().Wrap("load")));
  }
}

// Loading makes a new master key when the file is gone, and that key cannot open the old blob. The
// caller therefore sees an authentication error, not a missing file.
TEST_F(SecretTest, LostMasterKeyMakesTheBlobUnreadable) {
  ASSERT_TRUE(SaveSecret(Smb()));
  std::filesystem::remove(master_);
  auto loaded = LoadSecret();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Is(loaded.error(), ErrSecretAuthentication));
  EXPECT_TRUE(IsPasswordError(loaded.error()));
  EXPECT_TRUE(std::filesystem::exists(master_));  // made anew
}

// The blob is looked for before the key is made, so loading with nothing saved leaves no
// master.key behind.
TEST_F(SecretTest, NoBlobMeansNotConfigured) {
  auto loaded = LoadSecret();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Is(loaded.error(), ErrPasswordNotConfigured));
  EXPECT_EQ(loaded.error().message(), "password is not configured");
  EXPECT_FALSE(std::filesystem::exists(master_));
  EXPECT_FALSE(IsPasswordError(Error("other")));
}

// The save fails at its last step, when the temporary file already exists, so this covers the
// cleanup on the error path.
TEST_F(SecretTest, FailedSaveLeavesNoTemporaryFile) {
  WriteBytes(master_, Bytes(32, 1));
  std::filesystem::create_directories(blob_ + "/in-the-way");  // rename onto a folder fails
  EXPECT_FALSE(SaveSecret(Smb()));
  EXPECT_EQ(EntriesIn(data_), 2);  // master.key and the folder
}

TEST_F(SecretTest, RemoveAndRestore) {
  EXPECT_TRUE(RemoveBlob(blob_));  // missing is fine
  // First-time save undone: the blob did not exist before.
  ASSERT_TRUE(SaveSecret(Smb()));
  // The third argument tells how the earlier read of the blob went. Not-found means there was
  // none, so restoring deletes the file instead of writing the empty bytes.
  Error not_found = Error::FromErrno(ENOENT, "open " + blob_);
  ASSERT_TRUE(RestoreBlob(blob_, {}, not_found));
  EXPECT_FALSE(std::filesystem::exists(blob_));

  // A later save undone: the earlier content comes back.
  ASSERT_TRUE(SaveSecret(Smb()));
  const Bytes before = ReadBytes(blob_);
  ConnectionSecret other = Smb();
  other.password = "changed";
  ASSERT_TRUE(SaveSecret(other));
  // No read error means the bytes are the true earlier content. They still decrypt because both
  // saves used the same master key.
  ASSERT_TRUE(RestoreBlob(blob_, before, std::nullopt));
  EXPECT_EQ(ReadBytes(blob_), before);
  EXPECT_EQ(Mode(blob_), 0600);
  EXPECT_EQ(LoadSecret()->password, "p@ss<&>word");
}

TEST_F(SecretTest, SecureExistingFiles) {
  WriteBytes(master_, Bytes(32, 1));
  chmod(master_.c_str(), 0644);
  ASSERT_TRUE(SecureExistingFiles({master_, blob_}));  // blob missing: skipped
  EXPECT_EQ(Mode(master_), 0600);

  // A path below a regular file fails with "not a directory" instead of "not found", so it is
  // reported and not skipped like the missing blob above.
  const std::string under_file = master_ + "/x";
  auto err = SecureExistingFiles({under_file});
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().message().starts_with("protect secret file " + under_file + ": "))
      << err.error().message();
}

// Each direction refuses empty input with its own message, while a single byte is enough to make
// the round trip.
TEST_F(SecretTest, ProtectMachineRefusesEmptyInput) {
  EXPECT_EQ(ProtectMachine({}, *protect_).error().message(), "empty secret");
  EXPECT_EQ(UnprotectMachine({}, *protect_).error().message(), "empty protected key");
  auto blob = ProtectMachine(ToBytes("x"), *protect_);
  ASSERT_TRUE(blob);
  auto back = UnprotectMachine(*blob, *protect_);
  ASSERT_TRUE(back);
  EXPECT_EQ(AsString(back->view()), "x");
}

}  // namespace
}  // namespace kv::secret
