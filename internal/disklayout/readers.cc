/*
 * Opens volumes and shadow copies by trying several spellings of a device path, and serves bounded
 * reads from open devices. OpenVolumeDevice walks the candidates in order and puts the first
 * handle that opens into a VolumeReader. Both readers share one bounded read, to which a partition
 * passes its start on the disk and a volume passes 0. Closing releases the handle and can be
 * repeated.
 */
#include <algorithm>
#include <string>
#include <string_view>

#include "internal/base/eof.h"
#include "internal/base/unicode.h"
#include "internal/disklayout/disklayout.h"
#include "internal/disklayout/disklayout_internal.h"
#include "internal/platform/core/win32.h"

namespace kv::disklayout {
namespace {

constexpr std::string_view kShadowCopy = "harddiskvolumeshadowcopy";

// The result is a view into the argument and must not outlive it. A path of backslashes alone
// becomes empty.
std::string_view TrimBackslashes(std::string_view s) {
  while (!s.empty() && s.back() == '\\') s.remove_suffix(1);
  return s;
}

// Reads up to out.size() bytes of a device of `size` bytes at `offset`, from byte
// `base + offset` of the device.
Result<std::size_t> ReadWithin(platform::DeviceFile* file, std::span<std::uint8_t> out,
                               std::int64_t base, std::int64_t offset, std::int64_t size) {
  // The range is checked before the handle, so after Close a read past the end still gives ErrEOF,
  // while one inside the range reports an invalid handle.
  if (offset < 0 || offset >= size) return Error(ErrEOF);
  if (file == nullptr) return platform::Win32Error(platform::ERROR_INVALID_HANDLE);
  // With size 10000, offset 8192 and a 4096-byte buffer, n is 1808. The check above keeps the
  // difference positive.
  const auto n = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(out.size()), size - offset));
  KV_ASSIGN_OR_RETURN(std::size_t got,
                      file->ReadAt(out.first(n), static_cast<std::uint64_t>(base + offset)));
  // A device that ends before the declared size reads as ended there, so that a
  // caller's read loop stops instead of seeing empty reads without an error.
  if (got == 0 && n > 0) return Error(ErrEOF);
  return got;
}

}  // namespace

namespace internal {

// Prefixes are matched on a lower-cased copy, but the result is built from the original, so the
// caller's spelling survives. Other paths only lose their trailing backslashes.
std::string NormalizeShadowDevicePath(std::string_view path) {
  std::string p(TrimBackslashes(path));
  const std::string lower = AsciiLower(p);
  if (lower.starts_with("\\device\\harddiskvolumeshadowcopy")) return "\\\\?\\GLOBALROOT" + p;
  if (lower.starts_with("\\\\.\\globalroot\\device\\harddiskvolumeshadowcopy")) {
    return "\\\\?\\" + p.substr(4);
  }
  return p;
}

std::string ShadowCopyName(std::string_view path) {
  std::string p(TrimBackslashes(path));
  std::size_t at = AsciiLower(p).find(kShadowCopy);
  if (at == std::string::npos) return "";
  return p.substr(at);
}

std::vector<std::string> VolumeOpenCandidates(std::string_view path) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view candidate) {
    std::string c(TrimBackslashes(TrimSpace(candidate)));
    if (c.empty()) return;
    for (const std::string& have : out) {
      if (EqualFold(have, c)) return;
    }
    out.push_back(std::move(c));
  };
  const std::string q(TrimBackslashes(TrimSpace(path)));
  add(q);
  add(NormalizeShadowDevicePath(q));
  if (AsciiLower(q).find(kShadowCopy) != std::string::npos) {
    const std::string name = ShadowCopyName(q);
    add("\\\\.\\" + name);
    add("\\\\?\\" + name);
    add("\\\\?\\GLOBALROOT\\Device\\" + name);
  }
  // Only the drive survives: "d:\" adds \\.\D: and \\?\D:. A path such as \\.\C: has no colon in
  // second place and gets no further forms.
  if (q.size() >= 2 && q[1] == ':') {
    const std::string letter = AsciiUpper(q.substr(0, 2));
    add("\\\\.\\" + letter);
    add("\\\\?\\" + letter);
  }
  return out;
}

}  // namespace internal

Result<std::size_t> PartitionReader::ReadAt(std::span<std::uint8_t> out, std::int64_t offset) {
  return ReadWithin(file_.get(), out, offset_, offset, size_);
}

// The handle is dropped even when closing it fails, so a second call finds none and succeeds.
Result<> PartitionReader::Close() {
  if (!file_) return {};
  auto result = file_->Close();
  file_.reset();
  return result;
}

Result<std::size_t> VolumeReader::ReadAt(std::span<std::uint8_t> out, std::int64_t offset) {
  auto n = ReadWithin(file_.get(), out, 0, offset, size_);
  // The end of the volume is passed on as it is; other errors gain the opened path and the
  // requested offset.
  if (!n && !n.error().Is(ErrEOF)) {
    return n.error().Wrap("read " + path_ + " @" + std::to_string(offset));
  }
  return n;
}

Result<> VolumeReader::Close() {
  if (!file_) return {};
  auto result = file_->Close();
  file_.reset();
  return result;
}

Result<std::unique_ptr<VolumeReader>> OpenVolumeDevice(const std::string& path, std::int64_t size,
                                                       platform::DeviceIo& io) {
  const std::string trimmed(TrimSpace(path));
  if (trimmed.empty()) return Error(ErrEmptyVolumeDevicePath);
  std::vector<std::string> tried;
  // Remains the result when there are no candidates, as for a path made only of backslashes, which
  // passes the blank check above.
  Error last(ErrNoCandidatePaths);
  for (const std::string& candidate : internal::VolumeOpenCandidates(trimmed)) {
    tried.push_back(candidate);
    auto file = io.CreateFile(
        candidate, platform::GENERIC_READ,
        platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE | platform::FILE_SHARE_DELETE,
        platform::OPEN_EXISTING, 0);
    // A failed candidate does not end the search, and a later failure replaces its error.
    if (!file) {
      last = file.error();
      continue;
    }
    if (*file == nullptr) {
      last = Error(ErrInvalidHandle);
      continue;
    }
    // Keeps the spelling that opened, not the one the caller gave, so Path() and read errors show
    // the former.
    return std::make_unique<VolumeReader>(std::move(*file), candidate, size);
  }
  std::string list;
  for (std::size_t i = 0; i < tried.size(); ++i) {
    if (i > 0) list += " | ";
    list += tried[i];
  }
  return last.Wrap("open volume device " + trimmed + " (tried " + list + ")");
}

}  // namespace kv::disklayout
