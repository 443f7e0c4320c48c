/*
 * Pins the repository-key file byte for byte and checks how saving, loading and ensuring treat
 * missing, edited and copied files, then covers the reading of the installation settings. Each
 * test works in the temporary folder of its fixture and passes its settings or their path in
 * directly, so the result does not depend on the settings of the machine it runs on. Seeded random
 * sources are used where the sealed bytes themselves are compared.
 */
#include "internal/repocrypto/repository_key.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/repocrypto/installation.h"
#include "internal/repocrypto/test_temp_dir.h"

namespace kv::repocrypto {
namespace {

constexpr char kRepo[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

InstallationSettings Installation(
    const std::string& material = "0123456789abcdef0123456789ABCDEF") {
  InstallationSettings s;
  s.RepositoryKeyWrapMaterial = material;
  return s;
}

Key32 Filled(std::uint8_t v) {
  Key32 k;
  k.fill(v);
  return k;
}

class RepositoryKeyTest : public testing::TempDirTest {};

TEST_F(RepositoryKeyTest, GoldenFileAndRoundTrip) {
  // A fixed source makes the nonce, and with it the sealed data, the same on every run, which the
  // comparison with a literal file needs.
  FixedRandom random(0x10);
  ASSERT_TRUE(SaveRepositoryKey(dir_, kRepo, Filled(7), Installation(), random));
  const std::string path = RepositoryKeyPath(dir_);
  EXPECT_EQ(path, dir_ + "/encryption/repository-key.json");
  // Checked against an independent HKDF and AES-GCM implementation.
  EXPECT_EQ(ReadText(path), R"({
  "version": 1,
  "repository_id": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "key": {
    "nonce": "EBESExQVFhcYGRob",
    "data": "xBbh1dMDb/AHxJy1xUCZoHfw3Ju39foNym+PuxMgvL0BpBKUCx13jbj0VybX8QW0"
  }
}
)");
  EXPECT_EQ(Mode(path), 0600);
  EXPECT_EQ(Mode(dir_ + "/encryption"), 0700);
  auto loaded = LoadRepositoryKey(dir_, Installation());
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->repository_id, kRepo);
  EXPECT_EQ(loaded->key, Filled(7));
}

TEST_F(RepositoryKeyTest, SaveErrors) {
  EXPECT_EQ(SaveRepositoryKey(dir_, "", Filled(1), Installation()).error().message(),
            "repository_id is required");
  EXPECT_EQ(SaveRepositoryKey(dir_, kRepo, Filled(1), InstallationSettings{}).error().message(),
            "installation setting RepositoryKeyWrapMaterial is not set");
  // Neither failed save may leave a file behind: this exclusive save would otherwise fail.
  ASSERT_TRUE(SaveRepositoryKey(dir_, kRepo, Filled(1), Installation()));
  const std::string before = ReadText(RepositoryKeyPath(dir_));
  auto again = SaveRepositoryKey(dir_, kRepo, Filled(2), Installation());
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsExist(again.error()));
  EXPECT_EQ(ReadText(RepositoryKeyPath(dir_)), before);
}

TEST_F(RepositoryKeyTest, LoadRefusesEditedFiles) {
  ASSERT_TRUE(SaveRepositoryKey(dir_, kRepo, Filled(3), Installation()));
  const std::string good = ReadText(RepositoryKeyPath(dir_));
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // The searched text is 10 characters long, so this is the first character of the nonce value.
  // Eleven zero bytes replace the value up to its closing quote: valid Base64, but one byte short
  // of a 12-byte nonce.
  auto nonce_at = good.find("\"nonce\": \"") + 10;
  std::string short_nonce = good.substr(0, nonce_at) + Base64EncodeRaw(Bytes(11, 0)) +
                            good.substr(good.find('"', nonce_at));
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The last two ID edits leave valid JSON with a non-empty ID; they fail because the ID goes into
  // both the wrap key and the additional data, so even a change of case keeps the box shut.
  std::vector<Case> cases = {
      {"version", edit("\"version\": 1", "\"version\": 2"), "invalid repository key file"},
      {"empty id", edit(kRepo, ""), "invalid repository key file"},
      {"edited id", edit("0f8fad5b", "1f8fad5b"), "invalid repository key file"},
      {"upper-case id", edit(kRepo, "0F8FAD5B-D9CB-469F-A165-70867728950E"),
       "invalid repository key file"},
      {"nonce of 11 bytes", short_nonce, "invalid repository key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteText(RepositoryKeyPath(dir_), c.text);
    auto loaded = LoadRepositoryKey(dir_, Installation());
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.error);
  }
  // The intact file is put back, so the wrong material is the sole cause of the failure.
  WriteText(RepositoryKeyPath(dir_), good);
  EXPECT_EQ(
      LoadRepositoryKey(dir_, Installation("ffffffffffffffffffffffffffffffff")).error().message(),
      "invalid repository key file");
}

TEST_F(RepositoryKeyTest, WrongKeyLength) {
  // A box holding 31 bytes, sealed the way SaveRepositoryKey seals.
  auto wrap = HkdfSha256(AsBytes(Installation().RepositoryKeyWrapMaterial), AsBytes(kRepo),
                         AsBytes("rk1"), 32);
  ASSERT_TRUE(wrap);
  // SaveRepositoryKey takes only 32-byte keys, so the box is sealed by hand. It authenticates
  // correctly, which carries the load past OpenBox to the length check.
  auto box =
      SealBox(wrap->view(), Bytes(31, 1), std::string("kelvora/repository-key/box1/") + kRepo);
  ASSERT_TRUE(box);
  OrderedJson j = OrderedJson::object();
  j["version"] = 1;
  j["repository_id"] = kRepo;
  j["key"] = BoxToJson(*box);
  WriteText(RepositoryKeyPath(dir_), JsonIndent(j));
  EXPECT_EQ(LoadRepositoryKey(dir_, Installation()).error().message(),
            "invalid repository key length");
}

TEST_F(RepositoryKeyTest, CaseOfTheIdMatters) {
  // Equal seeds give both saves the same nonce, and the key is the same too, so the ID is the sole
  // difference. The comparison starts at the data field because the ID stored before it differs
  // anyway.
  FixedRandom r1(0), r2(0);
  const std::string lower = dir_ + "/lower", upper = dir_ + "/upper";
  ASSERT_TRUE(SaveRepositoryKey(lower, "abc", Filled(5), Installation(), r1));
  ASSERT_TRUE(SaveRepositoryKey(upper, "ABC", Filled(5), Installation(), r2));
  auto a = ReadText(RepositoryKeyPath(lower)), b = ReadText(RepositoryKeyPath(upper));
  EXPECT_NE(a.substr(a.find("\"data\"")), b.substr(b.find("\"data\"")));
  EXPECT_EQ(LoadRepositoryKey(upper, Installation())->repository_id, "ABC");
}

TEST_F(RepositoryKeyTest, CopiedFileOpensWithItsOwnId) {
  ASSERT_TRUE(SaveRepositoryKey(dir_ + "/one", kRepo, Filled(4), Installation()));
  WriteText(RepositoryKeyPath(dir_ + "/two"), ReadText(RepositoryKeyPath(dir_ + "/one")));
  // Nothing ties the file to its folder: the ID stored in it is enough to open it elsewhere with
  // the same material.
  auto loaded = LoadRepositoryKey(dir_ + "/two", Installation());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->repository_id, kRepo);
  EXPECT_EQ(loaded->key, Filled(4));
}

TEST_F(RepositoryKeyTest, EnsureAndHas) {
  auto has = HasRepositoryKey(dir_);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  auto missing = LoadRepositoryKey(dir_, Installation());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));

  ASSERT_TRUE(EnsureRepositoryKey(dir_, kRepo, Filled(1), Installation()));
  EXPECT_TRUE(*HasRepositoryKey(dir_));
  const std::string first = ReadText(RepositoryKeyPath(dir_));
  // An existing file stays, whatever key and ID the caller has.
  ASSERT_TRUE(EnsureRepositoryKey(dir_, "another-id", Filled(2), Installation()));
  EXPECT_EQ(ReadText(RepositoryKeyPath(dir_)), first);
  EXPECT_EQ(LoadRepositoryKey(dir_, Installation())->key, Filled(1));

  // Valid JSON with a wrong version is a load failure other than not-found, so Ensure must return
  // it instead of writing a new file.
  WriteText(RepositoryKeyPath(dir_), "{\"version\": 3}");
  EXPECT_EQ(EnsureRepositoryKey(dir_, kRepo, Filled(1), Installation()).error().message(),
            "invalid repository key file");
}

class InstallationTest : public testing::TempDirTest {};

TEST_F(InstallationTest, ReadsTheSettingsFile) {
  const std::string path = dir_ + "/installation.json";
  // A missing settings file is no error and gives empty settings.
  auto absent = LoadInstallationSettings(path);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->EscrowPublicKey, "");
  EXPECT_EQ(absent->RepositoryKeyWrapMaterial, "");

  // Field names match without regard to case, and unknown fields are ignored.
  WriteText(
      path,
      R"({"escrowpublickey": "AAAA", "RepositoryKeyWrapMaterial": "0123456789abcdef0123456789abcdef", "other": 1})");
  chmod(path.c_str(), 0644);
  auto read = LoadInstallationSettings(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->EscrowPublicKey, "AAAA");
  EXPECT_EQ(read->RepositoryKeyWrapMaterial, "0123456789abcdef0123456789abcdef");

  // Mode 0644 above was accepted because others could only read; 0664 adds write permission for
  // the group and is refused.
  chmod(path.c_str(), 0664);
  EXPECT_EQ(LoadInstallationSettings(path).error().message(),
            "installation settings " + path + " must be writable by its owner only");
  // With the permissions in order again, the 5-character material reaches the length check.
  chmod(path.c_str(), 0600);
  WriteText(path, R"({"RepositoryKeyWrapMaterial": "short"})");
  EXPECT_EQ(LoadInstallationSettings(path).error().message(),
            "installation setting RepositoryKeyWrapMaterial must be 32 bytes");
}

}  // namespace
}  // namespace kv::repocrypto
