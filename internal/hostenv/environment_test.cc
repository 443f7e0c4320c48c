/*
 * Pins the JSON form of the environment record: exact text, key order, which values are left out,
 * and how decoding treats odd input. Full supplies a populated record for the golden text and the
 * round trip, while the other tests build small records or JSON texts for one rule at a time.
 * Encoding is tested through both the indented and the compact writer.
 */
#include "internal/hostenv/environment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"

namespace kv::hostenv {
namespace {

Environment Full() {
  Environment env;
  env.Hostname = "kelvora-pc";
  env.Manufacturer = "LENOVO";
  env.Model = "20XW0055JP";
  env.OSCaption = "Windows 11 Pro 23H2";
  env.OSVersion = "10.0";
  env.OSBuild = "22631";
  env.FirmwareType = "UEFI";
  env.SecureBoot = "On";
  env.TPMPresent = true;
  env.TPMReady = true;
  env.TPMEnabled = true;
  // The second disk has no bus, no media type and size 0, so the golden text shows three keys left
  // out of a list element, while the first lacks only its media type.
  env.Disks = {{"0", "Samsung SSD 980", "NVMe", "", 512110190592}, {"1", "Disk 1", "", "", 0}};
  return env;
}

TEST(EnvironmentJsonTest, GoldenText) {
  // The expected text ends with a line break after the closing brace, so the indented writer has
  // to produce one too.
  EXPECT_EQ(JsonIndent(ToJson(Full())), R"({
  "hostname": "kelvora-pc",
  "manufacturer": "LENOVO",
  "model": "20XW0055JP",
  "os_caption": "Windows 11 Pro 23H2",
  "os_version": "10.0",
  "os_build": "22631",
  "firmware_type": "UEFI",
  "secure_boot": "On",
  "tpm_present": true,
  "tpm_ready": true,
  "tpm_enabled": true,
  "disks": [
    {
      "device_id": "0",
      "friendly_name": "Samsung SSD 980",
      "bus_type": "NVMe",
      "size_bytes": 512110190592
    },
    {
      "device_id": "1",
      "friendly_name": "Disk 1"
    }
  ]
}
)");
}

TEST(EnvironmentJsonTest, EmptyValuesAreLeftOutAndFalseIsWritten) {
  struct Case {
    const char* name;
    Environment env;
    std::string want;
  };
  // TPMReady stays unset between two false values: the output must hold both false keys and skip
  // the middle one.
  Environment tpm_off;
  tpm_off.TPMPresent = false;
  tpm_off.TPMEnabled = false;
  Environment media;
  media.Disks = {{"", "", "", "SSD", 0}};
  Environment escaped;
  escaped.Model = "<A&B>";
  const std::vector<Case> cases = {
      {"empty record", Environment{}, "{}"},
      {"determined false, undetermined ready", tpm_off,
       R"({"tpm_present":false,"tpm_enabled":false})"},
      {"media type when set", media, R"({"disks":[{"media_type":"SSD"}]})"},
      {"the system's escapes", escaped, R"({"model":"\u003cA\u0026B\u003e"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(JsonCompact(ToJson(c.env)), c.want);
  }
}

TEST(EnvironmentJsonTest, RoundTrip) {
  // The empty record matters here as well: it encodes to an object without keys, and decoding that
  // must leave each field at its default.
  for (const Environment& env : {Full(), Environment{}}) {
    auto parsed = ParseJson(JsonIndent(ToJson(env)));
    ASSERT_TRUE(parsed);
    Environment back;
    ASSERT_TRUE(FromJson(*parsed, back));
    EXPECT_EQ(back, env);
  }
}

TEST(EnvironmentJsonTest, DecodesLeniently) {
  // "HostName" and "hostname" name the same field, so the later "b" wins over "a". The null for
  // "tpm_ready" and the unknown "extra" must change nothing.
  auto parsed = ParseJson(R"({"HostName":"a","hostname":"b","extra":[1],"tpm_ready":null,
      "TPM_Present":false,"disks":[{"Device_ID":"2","size_bytes":7,"bus_type":null}]})");
  ASSERT_TRUE(parsed);
  Environment env;
  // Set beforehand so that a null which wrongly cleared the field would show.
  env.TPMReady = true;
  ASSERT_TRUE(FromJson(*parsed, env));
  EXPECT_EQ(env.Hostname, "b");
  EXPECT_EQ(env.TPMPresent, false);
  EXPECT_EQ(env.TPMReady, true);
  EXPECT_FALSE(env.TPMEnabled.has_value());
  ASSERT_EQ(env.Disks.size(), 1u);
  EXPECT_EQ(env.Disks[0], (DiskInfo{"2", "", "", "", 7}));

  // Decoded over the same env, which still holds one disk, so an empty list afterwards proves that
  // the null cleared it.
  auto null_disks = ParseJson(R"({"disks":null})");
  ASSERT_TRUE(null_disks);
  ASSERT_TRUE(FromJson(*null_disks, env));
  EXPECT_TRUE(env.Disks.empty());
}

TEST(EnvironmentJsonTest, WrongKindsFailWithTheKey) {
  struct Case {
    const char* json;
    std::string error;
  };
  // List errors carry the zero-based index: in [{}, 3] the empty object is accepted and the 3
  // fails as disks[1]. The -1 has the right kind but does not fit an unsigned size, hence the
  // range error.
  const std::vector<Case> cases = {
      {R"({"hostname":1})", "hostname: json: expected a string"},
      {R"({"tpm_present":"yes"})", "tpm_present: json: expected a boolean"},
      {R"({"disks":{}})", "disks: json: expected an array"},
      {R"({"disks":[{}, 3]})", "disks[1]: json: expected an object"},
      {R"({"disks":[{"size_bytes":-1}]})", "disks[0]: size_bytes: json: number out of range"},
      {R"([])", "json: expected an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto parsed = ParseJson(c.json);
    ASSERT_TRUE(parsed);
    Environment env;
    auto r = FromJson(*parsed, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kv::hostenv
