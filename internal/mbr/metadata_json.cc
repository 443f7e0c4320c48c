#include "internal/base/encoding.h"
#include "internal/mbr/mbr.h"

namespace kv::mbr {
namespace {

Result<> ReadBase64(const JsonValue& object, std::string_view key, Bytes& out) {
  const JsonValue* v = object.Find(key);
  if (!v || v->is_null()) return {};
  auto text = v->AsString();
  if (!text) return text.error().Wrap(key);
  auto bytes = Base64Decode(*text);
  if (!bytes) return bytes.error().Wrap(key);
  out = std::move(*bytes);
  return {};
}

Result<> EntryFromJson(const JsonValue& json, Entry& entry) {
  if (!json.is_object()) return Error("not an object");
  KV_TRY(ReadField(json, "type", entry.Type));
  KV_TRY(ReadField(json, "start_lba", entry.Start));
  KV_TRY(ReadField(json, "sectors", entry.Sectors));
  KV_TRY(ReadField(json, "active", entry.Active));
  return {};
}

// Reads the array under `key` element by element with `read`.
Result<> ReadArray(const JsonValue& object, std::string_view key, auto&& read) {
  const JsonValue* v = object.Find(key);
  if (!v) return {};
  if (v->is_null()) return read(std::vector<JsonValue>{});
  if (!v->is_array()) return Error(std::string(key) + ": not an array");
  auto r = read(v->items());
  if (!r) return r.error().Wrap(key);
  return {};
}

}  // namespace

OrderedJson ToJson(const Entry& entry) {
  OrderedJson j = OrderedJson::object();
  j["type"] = entry.Type;
  j["start_lba"] = entry.Start;
  j["sectors"] = entry.Sectors;
  j["active"] = entry.Active;
  return j;
}

OrderedJson ToJson(const Metadata& m) {
  OrderedJson j = OrderedJson::object();
  j["disk_number"] = m.DiskNumber;
  j["size"] = m.Size;
  j["logical_sector"] = m.LogicalSector;
  j["physical_sector"] = m.PhysicalSector;
  j["disk_signature"] = m.Signature;
  j["lba0"] = Base64Encode(m.LBA0);
  OrderedJson primary = OrderedJson::array();
  for (const Entry& e : m.Primary) primary.push_back(ToJson(e));
  j["primary"] = std::move(primary);
  if (!m.EBR.empty()) {
    OrderedJson ebr = OrderedJson::array();
    for (const Sector& s : m.EBR) {
      OrderedJson o = OrderedJson::object();
      o["lba"] = s.LBA;
      o["data"] = Base64Encode(s.Data);
      ebr.push_back(std::move(o));
    }
    j["ebr"] = std::move(ebr);
  }
  if (!m.Logical.empty()) {
    OrderedJson logical = OrderedJson::array();
    for (const Entry& e : m.Logical) logical.push_back(ToJson(e));
    j["logical"] = std::move(logical);
  }
  return j;
}

Result<> FromJson(const JsonValue& json, Metadata& m) {
  if (!json.is_object()) return Error("boot records: not an object");
  KV_TRY(ReadField(json, "disk_number", m.DiskNumber));
  KV_TRY(ReadField(json, "size", m.Size));
  KV_TRY(ReadField(json, "logical_sector", m.LogicalSector));
  KV_TRY(ReadField(json, "physical_sector", m.PhysicalSector));
  KV_TRY(ReadField(json, "disk_signature", m.Signature));
  KV_TRY(ReadBase64(json, "lba0", m.LBA0));
  KV_TRY(ReadArray(json, "primary", [&m](const std::vector<JsonValue>& items) -> Result<> {
    for (std::size_t i = 0; i < items.size() && i < m.Primary.size(); ++i) {
      if (items[i].is_null()) continue;
      auto r = EntryFromJson(items[i], m.Primary[i]);
      if (!r) return r.error().Wrap(std::to_string(i));
    }
    return {};
  }));
  KV_TRY(ReadArray(json, "ebr", [&m](const std::vector<JsonValue>& items) -> Result<> {
    m.EBR.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      Sector s;
      if (!items[i].is_null()) {
        if (!items[i].is_object()) return Error(std::to_string(i) + ": not an object");
        Result<> r = ReadField(items[i], "lba", s.LBA);
        if (r) r = ReadBase64(items[i], "data", s.Data);
        if (!r) return r.error().Wrap(std::to_string(i));
      }
      m.EBR.push_back(std::move(s));
    }
    return {};
  }));
  KV_TRY(ReadArray(json, "logical", [&m](const std::vector<JsonValue>& items) -> Result<> {
    m.Logical.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      Entry e;
      if (!items[i].is_null()) {
        auto r = EntryFromJson(items[i], e);
        if (!r) return r.error().Wrap(std::to_string(i));
      }
      m.Logical.push_back(e);
    }
    return {};
  }));
  return {};
}

}  // namespace kv::mbr
