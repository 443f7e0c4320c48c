#include "cmd/helm/assets.h"

namespace kv::helm {

std::optional<std::string_view> Asset(std::string_view name) {
  for (std::size_t i = 0; i < internal::kEmbeddedFileCount; ++i) {
    const internal::EmbeddedFile& f = internal::kEmbeddedFiles[i];
    if (name == f.name) return std::string_view(reinterpret_cast<const char*>(f.data), f.size);
  }
  return std::nullopt;
}

}  // namespace kv::helm
