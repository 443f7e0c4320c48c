/*
 * Turns a request path into a complete reply built from data linked into the program. The two
 * exact asset paths return their bytes as they are; any other path falls through to the HTML page,
 * so an unknown path gives no error status.
 */
#include "internal/spyglass/api/page/page_server.h"

#include "internal/version/version.h"

namespace kv::spyglass::api {

// Generated from the page and the installed tree grid at build time.
extern const std::string_view kPageHTML;
extern const std::string_view kWunderbaumCSS;
extern const std::string_view kWunderbaumJS;

namespace {

// 31536000 is 365 * 86400 seconds. With immutable a browser need not ask again, so bytes changed
// under the same path may go unseen until then.
constexpr char kAssetCache[] = "public, max-age=31536000, immutable";
// Because of default-src 'none', a kind of resource with no directive of its own here, such as a
// font, is refused.
constexpr char kPagePolicy[] =
    "default-src 'none'; style-src 'self' 'unsafe-inline'; script-src 'self' 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' blob:";

PageReply Asset(const char* type, std::string_view body) {
  PageReply r;
  r.headers = {{"Content-Type", type}, {"Cache-Control", kAssetCache}};
  r.body = std::string(body);
  return r;
}

}  // namespace

std::string_view PageTemplate() { return kPageHTML; }
std::string_view WunderbaumCSS() { return kWunderbaumCSS; }
std::string_view WunderbaumJS() { return kWunderbaumJS; }

PageReply uiPage(std::string_view path) {
  if (path == kWunderbaumCSSPath) return Asset("text/css; charset=utf-8", kWunderbaumCSS);
  if (path == kWunderbaumJSPath) return Asset("text/javascript; charset=utf-8", kWunderbaumJS);
  PageReply r;
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"Cache-Control", "no-store"},
               {"X-Content-Type-Options", "nosniff"},
               {"X-Frame-Options", "DENY"},
               {"Content-Security-Policy", kPagePolicy}};
  r.body = version::HTML(kPageHTML);
  return r;
}

}  // namespace kv::spyglass::api
