/*
 * Makes and deletes volume shadow copies through WMI and translates a source path into its place
 * inside the copy. Create makes the path absolute, splits off the volume, has createShadow obtain
 * an ID and a device, and joins the device with the remaining path. The resulting Snapshot then
 * owns the copy: closed_ decides whether its destructor still has to delete it, and com_ is the
 * connection the deletion goes through.
 */
#include "internal/vss/vss.h"

#include <utility>

#include "internal/base/unicode.h"
#include "internal/platform/core/native_path.h"
#include "internal/wbem/wbem.h"
#include "internal/winpath/path.h"

namespace kv::vss {
namespace {

constexpr std::string_view kNamespace = "root\\cimv2";
constexpr std::string_view kClass = "Win32_ShadowCopy";

std::string_view TrimTrailingBackslashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

std::string InstancePath(std::string_view id) {
  return std::string(kClass) + ".ID=\"" + std::string(id) + "\"";
}

struct Shadow {
  std::string id;
  std::string device;
};

// The device name is sought in the method's output, then in the instance's property, then by a
// query. A failed lookup is not reported; it just leads to the next source or to the final error.
Result<Shadow> createShadow(platform::Com& com, const std::string& volume_root) {
  KV_ASSIGN_OR_RETURN(wbem::MethodResult result, wbem::ExecMethod(kNamespace, kClass, "Create",
                                                                  {{"Volume", volume_root}}, com));
  if (result.return_value != 0) {
    return Error("Win32_ShadowCopy.Create failed: ReturnValue=" +
                 std::to_string(result.return_value));
  }
  // The returned view points into result.outputs, so it is valid while result lives. A missing
  // output reads as empty.
  auto output = [&](const char* name) -> std::string_view {
    auto it = result.outputs.find(name);
    return it == result.outputs.end() ? std::string_view() : std::string_view(it->second);
  };
  Shadow shadow;
  shadow.id = std::string(TrimSpace(output("ShadowID")));
  // The ID is checked first because both fallback lookups need it.
  if (shadow.id.empty()) return ErrEmptyShadowID;
  shadow.device = std::string(TrimSpace(output("DeviceObject")));
  if (shadow.device.empty()) {
    auto property = wbem::GetProperty(kNamespace, InstancePath(shadow.id), "DeviceObject", com);
    if (property) shadow.device = std::string(TrimSpace(property->text));
  }
  if (shadow.device.empty()) {
    auto values = wbem::QueryValues(
        kNamespace, "SELECT DeviceObject FROM Win32_ShadowCopy WHERE ID='" + shadow.id + "'",
        "DeviceObject", com);
    if (values && !values->empty()) shadow.device = values->front();
  }
  if (shadow.device.empty()) return Error("shadow device が見つかりません: " + shadow.id);
  return shadow;
}

// For the relative path "data/x" the result is the device plus "\data\x"; for "." or an empty path
// it is the device plus a single backslash, which names the root folder.
std::string joinDevice(std::string_view device, std::string_view relative) {
  std::string out(TrimTrailingBackslashes(device));
  std::string rel = winpath::FromSlash(relative);
  std::size_t start = rel.find_first_not_of('\\');
  rel = start == std::string::npos ? std::string() : rel.substr(start);
  if (rel.empty() || rel == ".") return out + "\\";
  return out + "\\" + rel;
}

}  // namespace

Snapshot::Snapshot(Snapshot&& other) noexcept
    : ID(std::move(other.ID)),
      DevicePath(std::move(other.DevicePath)),
      SourcePath(std::move(other.SourcePath)),
      ReadPath(std::move(other.ReadPath)),
      com_(other.com_),
      closed_(other.closed_) {
  // A moved-from string has no guaranteed content, so the ID is cleared explicitly; otherwise two
  // objects could delete the same copy.
  other.ID.clear();
  other.closed_ = true;
}

Snapshot& Snapshot::operator=(Snapshot&& other) noexcept {
  if (this != &other) {
    // The copy held so far is deleted before its ID is overwritten, as nothing else remembers it.
    if (!closed_) (void)Close();
    ID = std::move(other.ID);
    DevicePath = std::move(other.DevicePath);
    SourcePath = std::move(other.SourcePath);
    ReadPath = std::move(other.ReadPath);
    com_ = other.com_;
    closed_ = other.closed_;
    other.ID.clear();
    other.closed_ = true;
  }
  return *this;
}

Snapshot::~Snapshot() {
  if (!closed_) (void)Close();
}

Result<> Snapshot::Close() {
  // Set before the deletion is tried, so a failed Close is not repeated by the destructor.
  closed_ = true;
  if (ID.empty() || !com_) return {};
  return wbem::DeleteInstance(kNamespace, InstancePath(ID), *com_);
}

Result<Snapshot> Create(std::string_view source_path, platform::Com& com,
                        const platform::MachineDescription& machine) {
  std::string_view source = source_path.empty() ? std::string_view(".") : source_path;
  KV_ASSIGN_OR_RETURN(std::string full, platform::GetFullPathName(source, machine));
  std::string absolute = winpath::Clean(full);
  std::string_view volume = winpath::VolumeName(absolute);
  if (volume.empty()) return ErrNotLocalVolume;
  std::string volume_root = std::string(volume) + "\\";
  KV_ASSIGN_OR_RETURN(Shadow shadow, createShadow(com, volume_root));

  // From here the snapshot owns the copy, and com_ and ID are what its deletion needs.
  Snapshot snapshot;
  snapshot.com_ = &com;
  snapshot.ID = shadow.id;
  snapshot.DevicePath = std::string(TrimTrailingBackslashes(shadow.device));
  snapshot.SourcePath = absolute;
  auto relative = winpath::Rel(volume_root, absolute);
  // The copy already exists at this point, so it is deleted first; the caller gets the path error,
  // not the outcome of the deletion.
  if (!relative) {
    (void)snapshot.Close();
    return relative.error();
  }
  snapshot.ReadPath = joinDevice(snapshot.DevicePath, *relative);
  return snapshot;
}

Result<Snapshot> Create(std::string_view source_path) {
  KV_ASSIGN_OR_RETURN(const platform::MachineDescription* machine, platform::CurrentMachine());
  return Create(source_path, platform::LocalCom(), *machine);
}

}  // namespace kv::vss
