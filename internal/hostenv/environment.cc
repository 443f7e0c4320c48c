#include "internal/hostenv/environment.h"

#include <string_view>

namespace kv::hostenv {
namespace {

void PutText(OrderedJson& out, const char* key, const std::string& value) {
  if (!value.empty()) out[key] = value;
}

void PutBool(OrderedJson& out, const char* key, const std::optional<bool>& value) {
  if (value) out[key] = *value;
}

Result<> ReadOptionalBool(const JsonValue& object, std::string_view key,
                          std::optional<bool>& out) {
  const JsonValue* v = object.Find(key);
  if (!v || v->is_null()) return {};
  auto b = v->AsBool();
  if (!b) return b.error().Wrap(key);
  out = *b;
  return {};
}

Result<> FromJson(const JsonValue& json, DiskInfo& disk) {
  if (!json.is_object()) return Error("json: expected an object");
  KV_TRY(ReadField(json, "device_id", disk.DeviceID));
  KV_TRY(ReadField(json, "friendly_name", disk.FriendlyName));
  KV_TRY(ReadField(json, "bus_type", disk.BusType));
  KV_TRY(ReadField(json, "media_type", disk.MediaType));
  KV_TRY(ReadField(json, "size_bytes", disk.SizeBytes));
  return {};
}

}  // namespace

OrderedJson ToJson(const DiskInfo& disk) {
  OrderedJson out = OrderedJson::object();
  PutText(out, "device_id", disk.DeviceID);
  PutText(out, "friendly_name", disk.FriendlyName);
  PutText(out, "bus_type", disk.BusType);
  PutText(out, "media_type", disk.MediaType);
  if (disk.SizeBytes != 0) out["size_bytes"] = disk.SizeBytes;
  return out;
}

OrderedJson ToJson(const Environment& env) {
  OrderedJson out = OrderedJson::object();
  PutText(out, "hostname", env.Hostname);
  PutText(out, "manufacturer", env.Manufacturer);
  PutText(out, "model", env.Model);
  PutText(out, "os_caption", env.OSCaption);
  PutText(out, "os_version", env.OSVersion);
  PutText(out, "os_build", env.OSBuild);
  PutText(out, "firmware_type", env.FirmwareType);
  PutText(out, "secure_boot", env.SecureBoot);
  PutBool(out, "tpm_present", env.TPMPresent);
  PutBool(out, "tpm_ready", env.TPMReady);
  PutBool(out, "tpm_enabled", env.TPMEnabled);
  if (!env.Disks.empty()) {
    OrderedJson disks = OrderedJson::array();
    for (const DiskInfo& d : env.Disks) disks.push_back(ToJson(d));
    out["disks"] = std::move(disks);
  }
  return out;
}

Result<> FromJson(const JsonValue& json, Environment& env) {
  if (!json.is_object()) return Error("json: expected an object");
  KV_TRY(ReadField(json, "hostname", env.Hostname));
  KV_TRY(ReadField(json, "manufacturer", env.Manufacturer));
  KV_TRY(ReadField(json, "model", env.Model));
  KV_TRY(ReadField(json, "os_caption", env.OSCaption));
  KV_TRY(ReadField(json, "os_version", env.OSVersion));
  KV_TRY(ReadField(json, "os_build", env.OSBuild));
  KV_TRY(ReadField(json, "firmware_type", env.FirmwareType));
  KV_TRY(ReadField(json, "secure_boot", env.SecureBoot));
  KV_TRY(ReadOptionalBool(json, "tpm_present", env.TPMPresent));
  KV_TRY(ReadOptionalBool(json, "tpm_ready", env.TPMReady));
  KV_TRY(ReadOptionalBool(json, "tpm_enabled", env.TPMEnabled));
  const JsonValue* disks = json.Find("disks");
  if (!disks) return {};
  if (disks->is_null()) {
    env.Disks.clear();
    return {};
  }
  if (!disks->is_array()) return Error("disks: json: expected an array");
  std::vector<DiskInfo> list;
  for (std::size_t i = 0; i < disks->items().size(); ++i) {
    DiskInfo d;
    if (auto r = FromJson(disks->items()[i], d); !r) {
      return r.error().Wrap("disks[" + std::to_string(i) + "]");
    }
    list.push_back(std::move(d));
  }
  env.Disks = std::move(list);
  return {};
}

}  // namespace kv::hostenv
