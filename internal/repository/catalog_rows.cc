#include "internal/repository/catalog_rows.h"

namespace kv::repository {

OrderedJson ToJson(const ChunkRef& chunk) {
  OrderedJson j = OrderedJson::object();
  j["ordinal"] = chunk.Ordinal;
  j["object_id"] = chunk.ObjectID;
  j["logical_size"] = chunk.LogicalSize;
  if (chunk.Offset != 0) j["offset"] = chunk.Offset;
  return j;
}

OrderedJson ToJson(const FileEntry& entry) {
  OrderedJson j = OrderedJson::object();
  j["path"] = entry.Path;
  j["size"] = entry.Size;
  j["mode"] = entry.Mode;
  j["modified_at"] = FormatRFC3339Nano(entry.ModifiedAt);
  if (entry.Attributes != 0) j["attributes"] = entry.Attributes;
  j["version_type"] = entry.VersionType;
  if (!entry.ObjectID.empty()) j["object_id"] = entry.ObjectID;
  if (!entry.Chunks.empty()) {
    OrderedJson chunks = OrderedJson::array();
    for (const ChunkRef& c : entry.Chunks) chunks.push_back(ToJson(c));
    j["chunks"] = std::move(chunks);
  }
  return j;
}

}  // namespace kv::repository
