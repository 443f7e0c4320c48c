#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The page's files, embedded into the program when it is built.
namespace kv::helm {

// The bytes of the embedded file `name` ("index.html", "app.css", "app.js",
// "favicon.ico"), or none.
std::optional<std::string_view> Asset(std::string_view name);

namespace internal {
struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;
}  // namespace internal

}  // namespace kv::helm
