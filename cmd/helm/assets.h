#pragma once

#include <optional>
#include <string_view>

// The page's files, embedded into the program when it is built.
namespace kv::helm {

// The bytes of the embedded file `name` ("index.html", "app.css", "app.js",
// "favicon.ico"), or none.
std::optional<std::string_view> Asset(std::string_view name);

}  // namespace kv::helm
