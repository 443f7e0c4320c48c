/*
 * Checks the fall-back rules case by case against real files in a fresh temporary directory. One
 * test gives ApplySettings a settings file or none, compares all three options, and then checks
 * that RequireSourceAndDestination agrees with the outcome. The other follows ResolveMachineID
 * from the flag to the file to a newly stored ID.
 */
#include "cmd/anvil/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"

namespace kv::anvil {
namespace {

using kv::testing::TempDir;

// Binary mode keeps line ends as written. The stream is a temporary, so the file is flushed and
// closed before the function returns and the code under test can read it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(ApplySettingsTest, FallsBackToSettings) {
  const std::string two_sources =
      R"({"connection":{"backend":"smb","unc_or_path":"\\\\nas\\backup"},)"
      R"("source_paths":["D:\\","c:\\","C:\\"]})";
  struct Case {
    std::string name;
    std::optional<std::string> settings;  // absent: no settings.json
    Options given;
    Options want;
  };
  // Options are written as source, destination, machine ID. A rejected file contributes nothing,
  // not even its readable parts: with backend "ftp" the destination stays empty although the file
  // names X.
  const std::vector<Case> cases = {
      {"no settings, no flags", std::nullopt, {}, {}},
      {"defaults file", "{}", {}, {}},
      {"first normalised source and the smb path",
       two_sources,
       {},
       {"c:\\", "\\\\nas\\backup", ""}},
      {"flags are never replaced",
       two_sources,
       {"E:\\", "", "id"},
       {"E:\\", "\\\\nas\\backup", "id"}},
      {"destination given", two_sources, {"", "R", ""}, {"c:\\", "R", ""}},
      {"both given: file not read", "not json", {"E:\\", "R", ""}, {"E:\\", "R", ""}},
      {"older single source",
       R"({"source_path":" F:\\ ","connection":{"unc_or_path":"L"}})",
       {},
       {"F:\\", "L", ""}},
      {"malformed json ignored", R"({"source_paths":["C:\\"],)", {"", "R", ""}, {"", "R", ""}},
      {"invalid backend ignored",
       R"({"connection":{"backend":"ftp","unc_or_path":"X"},"source_paths":["C:\\"]})",
       {"C:\\", "", ""},
       {"C:\\", "", ""}},
      {"wrong kind ignored", R"({"source_paths":"C:\\","connection":{"unc_or_path":"X"}})", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/settings.json";
    if (c.settings) WriteFile(path, *c.settings);
    Options options = c.given;
    ApplySettings(options, path);
    EXPECT_EQ(options.Source, c.want.Source);
    EXPECT_EQ(options.Destination, c.want.Destination);
    EXPECT_EQ(options.MachineID, c.want.MachineID);
    // The expected result follows from the wanted values, so a new case needs no column of its own
    // for it.
    auto required = RequireSourceAndDestination(options);
    if (c.want.Source.empty() || c.want.Destination.empty()) {
      ASSERT_FALSE(required);
      EXPECT_EQ(required.error().message(), "-source and -destination are required");
    } else {
      EXPECT_TRUE(required);
    }
  }
}

TEST(ResolveMachineIDTest, FlagThenFile) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string name;
    std::string flag;
    std::optional<std::string> file;
    std::optional<std::string> want;  // absent: fails; "*": any new UUID
  };
  // A line end after the stored ID is not part of the result, and a file that holds no UUID is an
  // error rather than a reason to make a new ID.
  const std::vector<Case> cases = {
      {"flag is not checked", "not-a-uuid", std::nullopt, "not-a-uuid"},
      {"flag wins over the file", "given", id + "\n", "given"},
      {"file", "", id + "\r\n", id},
      {"missing file gets a new ID", "", std::nullopt, "*"},
      {"file not a UUID", "", "garbage\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/machine_id";
    if (c.file) WriteFile(path, *c.file);
    Options options;
    options.MachineID = c.flag;
    auto got = ResolveMachineID(options, path);
    if (!c.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    if (*c.want == "*") {
      // A UUID in text form has 32 hex digits and 4 hyphens. Reading the file back shows that the
      // new ID was stored and not just returned.
      EXPECT_EQ(got->size(), 36u);
      std::ifstream in(path);
      std::string stored;
      std::getline(in, stored);
      EXPECT_EQ(stored, *got);
    } else {
      EXPECT_EQ(*got, *c.want);
    }
  }
}

}  // namespace
}  // namespace kv::anvil
