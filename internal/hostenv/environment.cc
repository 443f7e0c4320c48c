/*
 * Converts the environment record and its disks to JSON and back through two tables that bind each
 * key to a struct field. Encoding and decoding share the same table, so a key cannot differ
 * between the two directions. The disk table is nested in the environment table as the element
 * type of the "disks" list.
 */
#include "internal/hostenv/environment.h"

#include <string_view>

#include "internal/base/json_record.h"

namespace kv::hostenv {
namespace {

using json::Member;

constexpr json::Options kOmitEmpty{.write = json::Write::kOmitEmpty};
constexpr json::Rules kRules{.not_object = "json: expected an object",
                             .not_array = "json: expected an array"};

const json::Record<DiskInfo>& DiskRecord() {
  // Built on the first call and shared by later ones; C++ makes the initialization of a local
  // static thread-safe.
  static const json::Record<DiskInfo> record(
      {
          Member("device_id", &DiskInfo::DeviceID, kOmitEmpty),
          Member("friendly_name", &DiskInfo::FriendlyName, kOmitEmpty),
          Member("bus_type", &DiskInfo::BusType, kOmitEmpty),
          Member("media_type", &DiskInfo::MediaType, kOmitEmpty),
          Member("size_bytes", &DiskInfo::SizeBytes, kOmitEmpty),
      },
      kRules);
  return record;
}

const json::Record<Environment>& EnvironmentRecord() {
  // Leaves out only an unset optional. A false value is a finding of its own and has to be
  // written, so these fields do not use kOmitEmpty.
  constexpr json::Options kTruth{.write = json::Write::kOmitAbsent};
  // The order of the members is the order of the keys in the output, which the golden text test
  // pins. "disks" also sets a null rule: a null there empties the list instead of keeping the
  // current one.
  static const json::Record<Environment> record(
      {
          Member("hostname", &Environment::Hostname, kOmitEmpty),
          Member("manufacturer", &Environment::Manufacturer, kOmitEmpty),
          Member("model", &Environment::Model, kOmitEmpty),
          Member("os_caption", &Environment::OSCaption, kOmitEmpty),
          Member("os_version", &Environment::OSVersion, kOmitEmpty),
          Member("os_build", &Environment::OSBuild, kOmitEmpty),
          Member("firmware_type", &Environment::FirmwareType, kOmitEmpty),
          Member("secure_boot", &Environment::SecureBoot, kOmitEmpty),
          Member("tpm_present", &Environment::TPMPresent, kTruth),
          Member("tpm_ready", &Environment::TPMReady, kTruth),
          Member("tpm_enabled", &Environment::TPMEnabled, kTruth),
          Member("disks", &Environment::Disks, DiskRecord(),
                 {.write = json::Write::kOmitEmpty, .null = json::Null::kClear}),
      },
      kRules);
  return record;
}

}  // namespace

OrderedJson ToJson(const DiskInfo& disk) { return DiskRecord().Encode(disk); }
OrderedJson ToJson(const Environment& env) { return EnvironmentRecord().Encode(env); }
Result<> FromJson(const JsonValue& json, Environment& env) {
  return EnvironmentRecord().Decode(json, env);
}

}  // namespace kv::hostenv
