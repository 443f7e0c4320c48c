/*
 * Applies Windows file attributes to a file given by a Windows or a native path. Both Set
 * overloads end in SetWith, which masks the bits, resolves the path and calls the file system; a
 * null `machine` selects the conversion without a given description.
 */
#include "internal/winattr/winattr.h"

#include <cerrno>

#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"

namespace kv::winattr {
namespace {

Result<std::string> ToNative(const std::string& path, const platform::MachineDescription* machine) {
  if (!path.empty() && path.front() == '/') return path;
  if (machine) return platform::NativePath(path, *machine);
  return platform::NativePath(path);
}

Result<> SetWith(const std::string& path, std::uint32_t attributes, platform::FileSystem& fs,
                 const platform::MachineDescription* machine) {
  // Checked before the conversion, so that this error stays without the "SetFileAttributes"
  // context.
  if (path.find('\0') != std::string::npos) return platform::ErrorFromErrno(EINVAL);
  std::uint32_t applied = SanitizeForSet(attributes);
  if (applied == 0) applied = platform::FILE_ATTRIBUTE_NORMAL;
  KV_ASSIGN_OR_RETURN(std::string native, ToNative(path, machine), "SetFileAttributes");
  KV_TRY_CTX(fs.SetAttributes(native, applied), "SetFileAttributes");
  return {};
}

}  // namespace

std::uint32_t SanitizeForSet(std::uint32_t attributes) {
  // NORMAL is only meaningful alone, so a kept bit pushes it out: 0x81 gives 0x1, 0x90 gives 0x80.
  if (attributes & kKeptAttributes) return attributes & kKeptAttributes;
  return attributes & platform::FILE_ATTRIBUTE_NORMAL;
}

Result<> Set(const std::string& path, std::uint32_t attributes) {
  return SetWith(path, attributes, platform::LocalFileSystem(), nullptr);
}

Result<> Set(const std::string& path, std::uint32_t attributes, platform::FileSystem& fs,
             const platform::MachineDescription& machine) {
  return SetWith(path, attributes, fs, &machine);
}

}  // namespace kv::winattr
