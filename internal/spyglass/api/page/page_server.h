#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The server of spyglass's page: the page itself and the style sheet and browser
// build of the tree grid, all built into the program.
namespace kv::spyglass::api {

// The paths at which the page loads the tree grid.
inline constexpr char kWunderbaumCSSPath[] = "/assets/wunderbaum/wunderbaum.css";
inline constexpr char kWunderbaumJSPath[] = "/assets/wunderbaum/wunderbaum.umd.min.js";

// One reply of the page server: status, headers in order, body.
struct PageReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The reply for a request of any method to `path` (the request path without its
// query): the two assets, unchanged and cacheable for a year, at their paths; at
// every other path the page, with the program version (HTML-escaped) in place of
// every "{{BUILD_VERSION}}", not stored, and with headers that keep it from being
// framed or sniffed and that let it load only from its own origin.
PageReply uiPage(std::string_view path);

// The page as built in, before the version is put in.
std::string_view PageTemplate();
// The tree grid's style sheet and browser build (Wunderbaum 0.14.1) as built in.
std::string_view WunderbaumCSS();
std::string_view WunderbaumJS();

}  // namespace kv::spyglass::api
