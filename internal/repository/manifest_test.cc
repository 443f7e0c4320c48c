/*
 * Pins the JSON form of a manifest and the leniency of its decoder. FullManifest supplies a value
 * with every field set, which the golden test compares with exact text and the round-trip test
 * sends through encoding and decoding. The other tests cover the opposite ends: an almost empty
 * manifest, input that is irregular but accepted, and input that must be refused with an error
 * naming the key.
 */
#include "internal/repository/manifest.h"

#include <gtest/gtest.h>

namespace kv::repository {
namespace {

// A field added to Manifest needs a value here too, or neither the golden text nor the round trip
// will cover it.
Manifest FullManifest() {
  Manifest m;
  m.GenerationID = "20240102T030405.123456789Z-0f8fad5b-d9cb-469f-a165-70867728950e";
  m.MachineID = "6ba7b810-9dad-41d1-80b4-00c04fd430c8";
  m.MachineName = "PC-01";
  // This is 2024-01-02T03:04:05 UTC plus 123456780 ns. The final zero is dropped in the output,
  // which gives .12345678.
  m.CreatedAt = Time::FromUnix(1704164645, 123456780);
  m.BackupKind = "incremental";
  m.ParentGenerationID = "20231231T000000.000000000Z-1b4e28ba-2fa1-41d2-883f-0016d3cca427";
  m.ExcludeSummary = "既定の除外";
  m.Warnings = {"<BitLocker> & key"};
  m.SkippedCount = 3;
  m.SourceRoots = {"C:\\"};
  DisasterRecoveryMetadata dr;
  dr.SystemRoot = "C:\\";
  dr.Layout = kLayoutExactGPT;
  m.DisasterRecovery = dr;
  // Present but default: it must still be written, with "disks" as null.
  m.DiskLayout = DiskLayoutMetadata{};
  hostenv::Environment env;
  env.Hostname = "PC-01";
  // An explicit false is written as well, not treated as empty.
  env.TPMPresent = false;
  m.SourceEnvironment = env;
  bitlocker::Volume v;
  v.MountPoint = "C:\\";
  v.VolumeStatus = "FullyEncrypted";
  v.ProtectionStatus = "On";
  v.LockStatus = "Unlocked";
  v.EncryptionPercentage = 100;
  v.KeyProtectors = {"Tpm"};
  m.EncryptionVolumes = {v};
  m.CatalogSHA256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  return m;
}

TEST(ManifestTest, GoldenIndentedJson) {
  // Compared byte for byte, so key order, indentation, escapes and the final newline are all
  // fixed.
  EXPECT_EQ(
      EncodeManifest(FullManifest()),
      "{\n"
      "  \"generation_id\": \"20240102T030405.123456789Z-0f8fad5b-d9cb-469f-a165-70867728950e\",\n"
      "  \"machine_id\": \"6ba7b810-9dad-41d1-80b4-00c04fd430c8\",\n"
      "  \"machine_name\": \"PC-01\",\n"
      "  \"created_at\": \"2024-01-02T03:04:05.12345678Z\",\n"
      "  \"backup_kind\": \"incremental\",\n"
      "  \"parent_generation_id\": "
      "\"20231231T000000.000000000Z-1b4e28ba-2fa1-41d2-883f-0016d3cca427\",\n"
      "  \"exclude_summary\": \"既定の除外\",\n"
      "  \"warnings\": [\n"
      "    \"\\u003cBitLocker\\u003e \\u0026 key\"\n"
      "  ],\n"
      "  \"skipped_count\": 3,\n"
      "  \"source_roots\": [\n"
      "    \"C:\\\\\"\n"
      "  ],\n"
      "  \"disaster_recovery\": {\n"
      "    \"version\": 1,\n"
      "    \"system_root\": \"C:\\\\\",\n"
      "    \"layout\": \"exact-gpt\"\n"
      "  },\n"
      "  \"disk_layout\": {\n"
      "    \"version\": 1,\n"
      "    \"disks\": null\n"
      "  },\n"
      "  \"source_environment\": {\n"
      "    \"hostname\": \"PC-01\",\n"
      "    \"tpm_present\": false\n"
      "  },\n"
      "  \"encryption_volumes\": [\n"
      "    {\n"
      "      \"mount\": \"C:\\\\\",\n"
      "      \"volume_status\": \"FullyEncrypted\",\n"
      "      \"protection_status\": \"On\",\n"
      "      \"lock_status\": \"Unlocked\",\n"
      "      \"encryption_percentage\": 100,\n"
      "      \"key_protectors\": [\n"
      "        \"Tpm\"\n"
      "      ]\n"
      "    }\n"
      "  ],\n"
      "  \"catalog_sha256\": "
      "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"\n"
      "}\n");
}

TEST(ManifestTest, EmptyFieldsAreLeftOutButWarningsStay) {
  Manifest m;
  m.GenerationID = "g";
  m.MachineID = "m";
  m.BackupKind = "base";
  // The unset time is written as year 1 because created_at is not optional. Of the empty members
  // only warnings appears, as []; the zero skipped_count is left out.
  EXPECT_EQ(JsonCompact(ToJson(m)),
            "{\"generation_id\":\"g\",\"machine_id\":\"m\",\"created_at\":\"0001-01-01T00:00:00Z\","
            "\"backup_kind\":\"base\",\"warnings\":[]}");
}

TEST(ManifestTest, RoundTrip) {
  const Manifest m = FullManifest();
  auto back = DecodeManifest(EncodeManifest(m));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // Comparing the encoded texts covers every written member at once; the checks below compare some
  // decoded values directly.
  EXPECT_EQ(EncodeManifest(*back), EncodeManifest(m));
  EXPECT_EQ(back->CreatedAt, m.CreatedAt);
  EXPECT_EQ(back->DisasterRecovery, m.DisasterRecovery);
  EXPECT_EQ(back->SourceEnvironment, m.SourceEnvironment);
}

TEST(ManifestTest, LenientDecoding) {
  // The first two keys differ only in case and so count as duplicates, and the later "b" wins. The
  // two nulls leave an empty list and an absent optional.
  auto m = DecodeManifest(
      R"({"Generation_ID":"a","generation_id":"b","unknown":{"x":1},"SKIPPED_COUNT":2,)"
      R"("warnings":null,"source_roots":["D:\\"],"disaster_recovery":null})");
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->GenerationID, "b");
  EXPECT_EQ(m->SkippedCount, 2);
  EXPECT_TRUE(m->Warnings.empty());
  EXPECT_EQ(m->SourceRoots, std::vector<std::string>{"D:\\"});
  EXPECT_FALSE(m->DisasterRecovery.has_value());
  EXPECT_TRUE(m->CreatedAt.IsZero());
}

TEST(ManifestTest, DecodingFailures) {
  // Each row pairs an input with the start of its error message. An empty prefix accepts any
  // message, so the first row requires only that decoding fails.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", ""},
      {"[]", "manifest is not a JSON object"},
      {R"({"generation_id":5})", "generation_id: "},
      {R"({"created_at":"yesterday"})", "created_at: "},
      {R"({"warnings":"one"})", "warnings: not an array"},
      {R"({"warnings":[1]})", "warnings[0]: "},
      {R"({"skipped_count":1.5})", "skipped_count: "},
      {R"({"disk_layout":[]})", "disk_layout: not an object"},
      {R"({"encryption_volumes":[{"mount":1}]})", "encryption_volumes[0]: "},
  };
  for (const auto& [text, prefix] : cases) {
    SCOPED_TRACE(text);
    auto m = DecodeManifest(text);
    ASSERT_FALSE(m.has_value());
    // Only the start is compared: the key, with an index for list elements as in warnings[0], must
    // lead the message, while the cause after it may vary.
    EXPECT_TRUE(m.error().message().starts_with(prefix)) << m.error().message();
  }
}

}  // namespace
}  // namespace kv::repository
