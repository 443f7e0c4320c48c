/*
 * Checks the replies of uiPage against files read from disk: the assets must match the installed
 * files byte for byte, and other paths must give the page with its version filled in. Headers are
 * compared as whole maps, so an extra or missing header fails just as a wrong value does.
 * KV_WUNDERBAUM_DIST and KV_PAGE_SOURCE must be defined at compile time to locate those files.
 */
#include "internal/spyglass/api/page/page_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "internal/version/version.h"

namespace kv::spyglass::api {
namespace {

// A file that cannot be opened gives an empty string and no error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A map has one entry per name and sorts them, so neither header order nor a repeated name shows
// in the comparisons.
std::map<std::string, std::string> Headers(const PageReply& r) {
  return {r.headers.begin(), r.headers.end()};
}

TEST(PageServer, AssetsAreTheInstalledFilesUnchanged) {
  struct Case {
    std::string path, file, type;
  } cases[] = {
      {"/assets/wunderbaum/wunderbaum.css", "/wunderbaum.css", "text/css; charset=utf-8"},
      {"/assets/wunderbaum/wunderbaum.umd.min.js", "/wunderbaum.umd.min.js",
       "text/javascript; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    PageReply r = uiPage(c.path);
    std::string want = ReadFile(std::string(KV_WUNDERBAUM_DIST) + c.file);
    // Without this, a wrong directory would show up as a difference in the asset.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.body == want) << "asset differs from the installed file";
    EXPECT_EQ(Headers(r), (std::map<std::string, std::string>{
                              {"Content-Type", c.type},
                              {"Cache-Control", "public, max-age=31536000, immutable"}}));
  }
}

TEST(PageServer, EveryOtherPathIsThePageWithTheVersion) {
  for (std::string path : {"/", "/index.html", "/assets/wunderbaum/other.js", "/api/nothing"}) {
    SCOPED_TRACE(path);
    PageReply r = uiPage(path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(Headers(r),
              (std::map<std::string, std::string>{
                  {"Content-Type", "text/html; charset=utf-8"},
                  {"Cache-Control", "no-store"},
                  {"X-Content-Type-Options", "nosniff"},
                  {"X-Frame-Options", "DENY"},
                  {"Content-Security-Policy",
                   "default-src 'none'; style-src 'self' 'unsafe-inline'; script-src 'self' "
                   "'unsafe-inline'; connect-src 'self'; img-src 'self' blob:"}}));
    // The expected text goes through version::HTML as well, so the checks below look for the
    // version in the result on their own.
    EXPECT_EQ(r.body, version::HTML(ReadFile(KV_PAGE_SOURCE)));
    EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("{{BUILD_VERSION}}")));
    EXPECT_THAT(r.body, ::testing::HasSubstr(std::string("<title>Spyglass v") + version::kVersion +
                                             "</title>"));
    EXPECT_THAT(r.body, ::testing::HasSubstr("<html lang=\"ja\">"));
  }
}

}  // namespace
}  // namespace kv::spyglass::api
