#include "internal/repository/generation_listing.h"

#include <gtest/gtest.h>

#include "internal/base/native_file.h"
#include "internal/repository/generation_testing.h"

namespace kv::repository {
namespace {

using testing::kMachineA;
using testing::kMachineB;
using testing::TestGenerationID;
using testing::TestRepository;
using testing::WriteText;

TEST(GenerationIDTest, FixedWidthTimeThenUuid) {
  const std::string id =
      FormatGenerationID(Time::FromUnix(1704164645, 5), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(id, "20240102T030405.000000005Z-0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(id.size(), 63u);

  // FixedRandom(0) yields the bytes 00, 01, 02 and so on. The UUID shows them unchanged except for
  // the version, which turns 06 into 46, and the variant, which turns 08 into 88.
  FixedRandom random(0);
  auto fresh = NewGenerationID(Time::FromUnix(946684800), random);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, "20000101T000000.000000000Z-00010203-0405-4607-8809-0a0b0c0d0e0f");
  // The times 03:13:05 and 03:14:05 already decide this order, before the UUIDs are compared.
  EXPECT_LT(TestGenerationID(9), TestGenerationID(10));
}

TEST(GenerationListingTest, GoldenCompactMarker) {
  GenerationListing l;
  l.GenerationID = "20240102T030405.000000005Z-0f8fad5b-d9cb-469f-a165-70867728950e";
  l.MachineID = kMachineA;
  l.MachineName = "経理<PC>";
  l.CreatedAt = Time::FromUnix(1704164645, 5);
  l.BackupKind = "base";
  l.Layout = "exact-mbr";
  l.CommittedAt = Time::FromUnix(1704164700, 500000000);
  // The angle brackets are escaped while the Japanese text is written as it is. Fractions of a
  // second lose their trailing zeros, so 500000000 ns becomes .5, but 5 ns needs all nine digits.
  EXPECT_EQ(
      EncodeGenerationListing(l),
      "{\"generation_id\":\"20240102T030405.000000005Z-0f8fad5b-d9cb-469f-a165-70867728950e\","
      "\"machine_id\":\"6ba7b810-9dad-41d1-80b4-00c04fd430c8\","
      "\"machine_name\":\"経理\\u003cPC\\u003e\","
      "\"created_at\":\"2024-01-02T03:04:05.000000005Z\",\"backup_kind\":\"base\","
      "\"layout\":\"exact-mbr\",\"committed_at\":\"2024-01-02T03:05:00.5Z\"}\n");
  auto back = DecodeGenerationListing(EncodeGenerationListing(l));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, l);

  // Empty strings vanish from the JSON, but the two times are written even when zero.
  GenerationListing bare;
  bare.GenerationID = "g";
  EXPECT_EQ(EncodeGenerationListing(bare),
            "{\"generation_id\":\"g\",\"created_at\":\"0001-01-01T00:00:00Z\","
            "\"committed_at\":\"0001-01-01T00:00:00Z\"}\n");
}

TEST(GenerationListingTest, WriteCompleteMarkerOnce) {
  TestRepository repo;
  Manifest m = repo.ManifestOf(kMachineA, 1);
  DisasterRecoveryMetadata dr;
  // The manifest's own block supplies the layout here; NoWindowsPC below rules out an inferred
  // one.
  dr.Layout = kLayoutUnsupportedMBR;
  m.DisasterRecovery = dr;
  const std::string folder = repo.root() + "/gen";
  ASSERT_TRUE(MakeDirs(folder, 0700).has_value());
  // 1704200000 is 2024-01-02T12:53:20Z, and the 250000000 ns appear as .25 in committed_at. The
  // created_at value comes from the manifest instead: one minute after 03:04:05.
  repo.clock.Set(Time::FromUnix(1704200000, 250000000));
  ASSERT_TRUE(writeCompleteMarker(folder, m, repo.clock, testing::NoWindowsPC()).has_value());
  const std::string golden =
      "{\"generation_id\":\"" + m.GenerationID + "\",\"machine_id\":\"" + kMachineA +
      "\",\"machine_name\":\"PC-1\",\"created_at\":\"2024-01-02T03:05:05.000000007Z\","
      "\"backup_kind\":\"incremental\",\"layout\":\"unsupported-mbr\","
      "\"committed_at\":\"2024-01-02T12:53:20.25Z\"}\n";
  EXPECT_EQ(AsString(*ReadWholeFile(CompleteMarkerPath(folder))), golden);

  // With the clock moved, a second write would carry 12:53:25.25Z, so the last comparison would
  // notice a replaced marker.
  repo.clock.Advance(std::chrono::seconds(5));
  auto again = writeCompleteMarker(folder, m, repo.clock, testing::NoWindowsPC());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(IsExist(again.error()));
  EXPECT_EQ(AsString(*ReadWholeFile(CompleteMarkerPath(folder))), golden);
}

TEST(GenerationListingTest, LayoutComesFromTheEffectiveBlock) {
  Manifest m;
  m.GenerationID = "g";
  m.SourceRoots = {"C:\\"};
  // The first function returns an empty string for any argument; the second reports C:\Windows as
  // the one existing path. The manifest has no block of its own, so the layout can come only from
  // inference.
  SystemRootSources windows_on_c{[](const std::string&) { return std::string(); },
                                 [](const std::string& p) { return p == "C:\\Windows"; }};
  EXPECT_EQ(listingFromManifest(Time(), m, windows_on_c).Layout, "exact-gpt");
  EXPECT_EQ(listingFromManifest(Time(), m, testing::NoWindowsPC()).Layout, "");
}

TEST(GenerationListingTest, Decoding) {
  struct Case {
    std::string text;
    bool ok;
    std::string created_at;  // when ok
  };
  // The first case takes created_at from committed_at. The second shows that key case and unknown
  // keys do not matter, and that midnight at +09:00 is 15:00 UTC on the day before. The failures
  // cover a blank or absent ID, a bad time, a wrong value type, truncated JSON, empty text and a
  // non-object.
  const std::vector<Case> cases = {
      {R"({"generation_id":"g","committed_at":"2024-01-02T03:04:05Z"})", true,
       "2024-01-02T03:04:05Z"},
      {R"({"GENERATION_ID":"g","created_at":"2020-01-01T00:00:00+09:00","extra":[1],)"
       R"("committed_at":"2024-01-02T03:04:05Z"})",
       true, "2019-12-31T15:00:00Z"},
      {R"({"generation_id":"  "})", false, ""},
      {R"({"machine_id":"m"})", false, ""},
      {R"({"generation_id":"g","created_at":"later"})", false, ""},
      {R"({"generation_id":1})", false, ""},
      {R"({"generation_id":"g")", false, ""},
      {"", false, ""},
      {"[]", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto l = DecodeGenerationListing(c.text);
    if (c.ok) {
      ASSERT_TRUE(l.has_value()) << l.error().message();
      EXPECT_EQ(FormatRFC3339Nano(l->CreatedAt), c.created_at);
    } else {
      ASSERT_FALSE(l.has_value());
      // Callers see the same message whatever the cause, and can test for the sentinel.
      EXPECT_EQ(l.error().message(), "complete.marker を解析できません");
      EXPECT_TRUE(Is(l.error(), ErrCompleteMarkerUnparsable));
    }
  }
}

TEST(GenerationListingTest, ReadMissingMarkerIsNotFound) {
  TestRepository repo;
  // The root folder exists but holds no marker. The read error has to come through as not-found,
  // not as an unparsable marker.
  auto l = ReadGenerationListing(repo.root());
  ASSERT_FALSE(l.has_value());
  EXPECT_TRUE(IsNotFound(l.error()));
}

TEST(GenerationListingTest, KeylessListingOverATree) {
  TestRepository repo;
  const Bytes key_a = testing::MachineKey(0);
  const Bytes key_b = testing::MachineKey(1);
  const std::string gens = GenerationsDir(repo.root(), kMachineA);

  // Committed, oldest first by folder name even though written out of order.
  Manifest second = repo.ManifestOf(kMachineA, 2);
  // A blank name, not an empty one, so the marker does contain machine_name and the fallback must
  // trim before it decides.
  second.MachineName = " ";
  repo.AddGeneration(second, key_a);
  repo.AddGeneration(repo.ManifestOf(kMachineA, 1), key_a);
  // Sealed under another machine's key: still listed without keys.
  Manifest foreign = repo.ManifestOf(kMachineA, 3);
  // The empty ID is left out of the marker, so the listing has to fill it in. AddGeneration then
  // needs the machine passed separately to choose the folder.
  foreign.MachineID = "";
  repo.AddGeneration(foreign, key_b, true, nullptr, kMachineA);
  // Left out: uncommitted, tombstoned, ".building", a plain file, malformed marker.
  Manifest uncommitted = repo.ManifestOf(kMachineA, 4);
  repo.AddGeneration(uncommitted, key_a, /*commit=*/false);
  // This generation has a valid marker; the tombstone alone excludes it.
  repo.Tombstone(repo.AddGeneration(repo.ManifestOf(kMachineA, 5), key_a));
  // The marker inside is well formed, so the folder name's suffix is what keeps this one out.
  WriteText(gens + "/" + TestGenerationID(6) + ".building/complete.marker",
            "{\"generation_id\":\"x\"}\n");
  WriteText(gens + "/" + TestGenerationID(7), "not a folder");
  // generationFolders accepts this folder because the marker exists; it drops out later, when
  // decoding fails.
  WriteText(gens + "/" + TestGenerationID(8) + "/complete.marker", "{\"generation_id\":");
  // Another machine's generation does not appear.
  repo.AddGeneration(repo.ManifestOf(kMachineB, 9), key_b);

  struct Case {
    std::string name;
    std::string hostname;  // empty: no hostname file
    std::string fallback;
  };
  // The order matters: the cases share one repository and a hostname file stays once written, so
  // the case without one must run first.
  const std::vector<Case> cases = {
      {"no hostname file", "", kMachineA},
      {"blank hostname file", " \n", kMachineA},
      {"hostname file", "  経理PC\r\n", "経理PC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.hostname.empty()) WriteText(HostnamePath(repo.root(), kMachineA), c.hostname);
    auto listings = ListGenerationListings(repo.root(), kMachineA);
    ASSERT_TRUE(listings.has_value()) << listings.error().message();
    ASSERT_EQ(listings->size(), 3u);
    EXPECT_EQ((*listings)[0].GenerationID, TestGenerationID(1));
    EXPECT_EQ((*listings)[0].MachineName, "PC-1");
    EXPECT_EQ((*listings)[1].GenerationID, TestGenerationID(2));
    EXPECT_EQ((*listings)[1].MachineName, c.fallback);
    EXPECT_EQ((*listings)[2].GenerationID, TestGenerationID(3));
    EXPECT_EQ((*listings)[2].MachineID, kMachineA);
    // The clock was not advanced after the commits, so its current time is still the commit time.
    EXPECT_EQ((*listings)[2].CommittedAt, repo.clock.Now());
  }

  auto none = ListGenerationListings(repo.root(), "no-such-machine");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST(GenerationListingTest, UnreadableGenerationsFolderIsAnError) {
  TestRepository repo;
  // Opening a plain file as a folder fails with an error other than not-found, so it must not pass
  // for a machine without generations.
  WriteText(GenerationsDir(repo.root(), kMachineA), "a file where the folder belongs");
  auto listings = ListGenerationListings(repo.root(), kMachineA);
  ASSERT_FALSE(listings.has_value());
  EXPECT_FALSE(IsNotFound(listings.error()));
}

}  // namespace
}  // namespace kv::repository
