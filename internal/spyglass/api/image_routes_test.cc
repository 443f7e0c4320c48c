#include <gtest/gtest.h>

#include "internal/spyglass/api/test_fixture.h"
#include "internal/spyglass/diskimage/fixtures_testing.h"

namespace kv::spyglass::api {
namespace {

using testing::ErrorBody;
using testing::Host;
using testing::Machine;
using testing::Repo;

constexpr char kMe[] = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A generation whose catalog holds the FAT16 fixture as @partition/d0/p1.
class ImageRoutesTest : public testing::SharedRepositoryTest<ImageRoutesTest> {
 protected:
  ImageRoutesTest() : SharedRepositoryTest(kMe) {}
  static void SetUpTestSuite() {
    auto fat = diskimage::testing::Fixtures::Get().Fat(16);
    ASSERT_TRUE(fat) << fat.error().message();
    repo_ = new Repo();
    Machine& me = repo_->AddMachine(kMe, "");
    gen_ = repo_->AddGeneration(me, 0, {repo_->Image(me, "@partition/d0/p1", *fat)});
  }
  testing::Reply Entries(const std::string& image, const std::string& path) {
    return host_->Get("/api/image/entries?machine=" + std::string(kMe) + "&generation=" + gen_ +
                      "&image=" + httpx::QueryEscape(image) + "&path=" + httpx::QueryEscape(path));
  }

  // The names listed, or the error body.
  std::vector<std::string> Names(const testing::Reply& r) {
    std::vector<std::string> names;
    if (r.status != 200) return {r.body};
    const OrderedJson body = r.json();
    for (const auto& e : body["entries"]) names.push_back(e["name"]);
    return names;
  }

  std::string ImagePreflight(const std::string& image, const std::string& path) {
    OrderedJson j = OrderedJson::object();
    j["machine"] = kMe;
    j["generation"] = gen_;
    j["image"] = image;
    j["path"] = path;
    j["destination"] = "D:\\out";
    j["password"] = "";
    return JsonCompact(j);
  }
};

TEST_F(ImageRoutesTest, BrowseCleansTheImageAndRefusesNul) {
  const std::vector<std::string> docs = Names(Entries("@partition/d0/p1", "Docs"));
  ASSERT_EQ(docs, (std::vector<std::string>{"Sub"}));
  const std::vector<std::string> root = Names(Entries("@partition/d0/p1", ""));
  ASSERT_GT(root.size(), 3u) << root[0];

  struct Case {
    std::string name;
    std::string image;
    std::string path;
    std::vector<std::string> want;
  };
  const std::string nul_image = ErrorBody(415, "invalid partition image path");
  const std::string nul_path = ErrorBody(404, "invalid filesystem path");
  for (const Case& c : std::vector<Case>{
           {"leading slash", "/@partition/d0/p1", "Docs", docs},
           {"backslashes", "\\@partition\\d0\\p1", "Docs", docs},
           {"dot and doubled separators", " @partition/./d0//p1 ", "Docs", docs},
           {"climbs back", "@partition/d0/x/../p1", "", root},
           {"NUL after the image", std::string("@partition/d0/p1\0x", 18), "Docs", {nul_image}},
           {"NUL inside the image", std::string("@partition/d0/p\0", 16), "", {nul_image}},
           {"NUL as the folder", "@partition/d0/p1", std::string("\0", 1), {nul_path}},
           {"NUL after the folder", "@partition/d0/p1", std::string("Docs\0/..", 8), {nul_path}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(Entries(c.image, c.path)), c.want);
  }
}

TEST_F(ImageRoutesTest, RestoresKeepRefusingUnnormalisedImagePaths) {
  auto ok = host_->Post("/api/image/restore/preflight", ImagePreflight("@partition/d0/p1", "Docs"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["files"], 1);
  for (const std::string& image :
       {std::string("/@partition/d0/p1"), std::string("@partition/./d0/p1"),
        std::string("@partition/d0/p1\0x", 18), std::string("")}) {
    SCOPED_TRACE(image);
    auto r = host_->Post("/api/image/restore/preflight", ImagePreflight(image, "Docs"));
    EXPECT_EQ(r.body, ErrorBody(415, "invalid partition image path"));
  }
  auto nul_path = host_->Post("/api/image/restore/preflight",
                              ImagePreflight("@partition/d0/p1", std::string("Docs\0x", 6)));
  EXPECT_EQ(nul_path.body, ErrorBody(404, "invalid filesystem path"));
}

}  // namespace
}  // namespace kv::spyglass::api
