/*
 * Exercises machine protection against key files in a temporary folder, covering the round trip,
 * the blob's bytes, refused input and racing first use. Instances made on the same path share
 * nothing but the key file, so a second instance plays another process and a second path plays
 * another PC. The key file appears only with the first call that gets past the scope check, so
 * several tests look at the folder as well as at the result.
 */
#include "internal/platform/sys/machine_protect.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace kv::platform {
namespace {

constexpr std::uint32_t kFlags = CRYPTPROTECT_LOCAL_MACHINE | CRYPTPROTECT_UI_FORBIDDEN;

class MachineProtectTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = temp_.path(); }

  std::unique_ptr<MachineProtect> Make(const std::string& key_path,
                                       RandomSource* random = nullptr) {
    return NewLinuxMachineProtect({key_path, random});
  }

  // The mask drops the file type and keeps the permission, set-id and sticky bits, so an
  // unexpected special bit also fails the comparison.
  static int Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  kv::testing::TempDir temp_;
  std::string dir_;
};

TEST_F(MachineProtectTest, RoundTripMakesPrivateKeyFileOnFirstUse) {
  // Neither "etc" nor "kelvora" exists yet, so the call has to make both folders.
  const std::string key_path = dir_ + "/etc/kelvora/machine.key";
  auto dpapi = Make(key_path);
  const Bytes data = ToBytes("registration record");
  auto blob = dpapi->CryptProtectData(data, kFlags);
  ASSERT_TRUE(blob) << blob.error().message();
  EXPECT_EQ(Mode(key_path), 0600);
  EXPECT_EQ(Mode(dir_ + "/etc/kelvora"), 0700);
  EXPECT_EQ(Mode(dir_ + "/etc"), 0700);
  EXPECT_EQ(std::filesystem::file_size(key_path), 32u);

  // Another process of the same PC (a fresh instance on the same key file) opens it.
  auto opened = Make(key_path)->CryptUnprotectData(*blob, kFlags);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), data);
}

TEST_F(MachineProtectTest, BlobLayoutWithFixedRandomness) {
  const std::string key_path = dir_ + "/machine.key";
  // The order matters: the key is drawn first and takes 32 bytes, so the nonce starts at 0x40 + 32
  // = 0x60.
  FixedRandom random(0x40);  // key 40..5f, then nonce 60..6b
  auto blob = Make(key_path, &random)->CryptProtectData(ToBytes("abc"), kFlags);
  ASSERT_TRUE(blob);
  // Header, nonce, three bytes of ciphertext and tag: 37 bytes, as GCM does not pad.
  ASSERT_EQ(blob->size(), 6u + 12 + 3 + 16);
  EXPECT_EQ(Bytes(blob->begin(), blob->begin() + 6), (Bytes{'K', 'V', 'D', 'P', 1, 1}));
  for (int i = 0; i < 12; ++i) EXPECT_EQ((*blob)[6 + i], 0x60 + i);
  // The key is what the random source gave.
  std::ifstream in(key_path, std::ios::binary);
  Bytes key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_EQ(key.size(), 32u);
  EXPECT_EQ(key[0], 0x40);
  EXPECT_EQ(key[31], 0x5f);
}

TEST_F(MachineProtectTest, BlobOfAnotherMachineKeyFails) {
  auto a = Make(dir_ + "/a/machine.key");
  auto b = Make(dir_ + "/b/machine.key");
  auto blob = a->CryptProtectData(ToBytes("secret"), kFlags);
  ASSERT_TRUE(blob);
  // b has no key file yet, so this call makes one. The blob's header is well formed, so the
  // failure comes from the tag not matching under b's key.
  auto opened = b->CryptUnprotectData(*blob, kFlags);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().code().value(), kNteBadKeyState);
  EXPECT_STREQ(opened.error().code().category().name(), "win32");
  EXPECT_EQ(opened.error().message(),
            "CryptUnprotectData: キーは指定された状態で使用するのに有効ではありません。");
}

TEST_F(MachineProtectTest, MalformedBlobs) {
  auto dpapi = Make(dir_ + "/machine.key");
  auto good = dpapi->CryptProtectData(ToBytes("x"), kFlags);
  ASSERT_TRUE(good);
  struct Case {
    const char* name;
    Bytes blob;
    int code;
  };
  // Each copy gets a single changed byte, so each case reaches exactly one of the checks.
  Bytes bad_magic = *good, bad_version = *good, bad_scope = *good, flipped = *good;
  bad_magic[0] = 'X';
  bad_version[4] = 2;
  bad_scope[5] = 0;
  // The last byte belongs to the tag. The header stays valid, so this blob passes the format
  // checks and fails only at authentication.
  flipped.back() ^= 1;
  std::vector<Case> cases = {
      {"empty", {}, kErrorInvalidData},
      {"short", Bytes(good->begin(), good->begin() + 20), kErrorInvalidData},
      {"magic", bad_magic, kErrorInvalidData},
      {"version", bad_version, kErrorInvalidData},
      {"scope", bad_scope, kErrorInvalidData},
      {"tag", flipped, kNteBadKeyState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = dpapi->CryptUnprotectData(c.blob, kFlags);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().code().value(), c.code);
  }
}

TEST_F(MachineProtectTest, UserScopeIsNotSupported) {
  auto blob =
      Make(dir_ + "/machine.key")->CryptProtectData(ToBytes("x"), CRYPTPROTECT_UI_FORBIDDEN);
  ASSERT_FALSE(blob);
  EXPECT_EQ(blob.error().code().value(), kErrorNotSupported);
  // The scope is refused before any key is loaded, so no file may appear.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/machine.key"));
}

TEST_F(MachineProtectTest, KeyFileOfWrongSizeIsRefused) {
  const std::string key_path = dir_ + "/machine.key";
  // The temporary stream is closed at the end of this statement, so all 9 bytes are in the file
  // before it is read.
  std::ofstream(key_path) << "too short";
  auto blob = Make(key_path)->CryptProtectData(ToBytes("x"), kFlags);
  ASSERT_FALSE(blob);
  // The wrong size must surface as an error; a new key in its place would make older blobs
  // unreadable.
  EXPECT_EQ(blob.error().code().value(), kErrorInvalidData);
  EXPECT_EQ(blob.error().message(), "machine key " + key_path + ": 9 bytes, want 32");
}

TEST_F(MachineProtectTest, ConcurrentFirstUseEndsWithOneKey) {
  const std::string key_path = dir_ + "/kelvora/machine.key";
  constexpr int kWriters = 8;
  // Sized in advance so that each thread writes only its own element and no lock is needed.
  std::vector<Bytes> blobs(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      auto blob = Make(key_path)->CryptProtectData(ToBytes("same"), kFlags);
      // A failed call leaves its element empty, which the main thread asserts on after the joins.
      if (blob) blobs[i] = *blob;
    });
  }
  for (auto& t : threads) t.join();
  auto reader = Make(key_path);
  for (int i = 0; i < kWriters; ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(blobs[i].empty());
    // Had two writers sealed under different keys, the blobs of one of them would fail here with
    // NTE_BAD_KEY_STATE.
    EXPECT_TRUE(reader->CryptUnprotectData(blobs[i], kFlags));
  }
  // No temporary key files are left beside the key.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_ + "/kelvora")) ++entries;
  // Only machine.key may remain: writers that lose the link race must remove their temporary file
  // just as the winner does.
  EXPECT_EQ(entries, 1);
}

}  // namespace
}  // namespace kv::platform
