#pragma once

// The storage back end that the FAT reader reads through: a random-access byte
// source seen as a read-only file of a given size.

#include <cstdint>
#include <span>
#include <string>

#include "internal/base/error.h"
#include "internal/base/reader_at.h"
#include "internal/base/time.h"

namespace kv::spyglass::diskimage {

inline constexpr Sentinel ErrNotOSFile{"backend is not an operating system file"};
inline constexpr Sentinel ErrReadOnlyBackend{"backend is not writable"};

// The file information of a back end.
struct imageInfo {
  std::string name;
  std::int64_t size = 0;

  const std::string& Name() const { return name; }
  std::int64_t Size() const { return size; }
  std::uint32_t Mode() const { return 0444; }
  Time ModTime() const { return Time(); }
  bool IsDir() const { return false; }
  const void* Sys() const { return nullptr; }
};

enum class Whence { kStart = 0, kCurrent = 1, kEnd = 2 };

// Holds the source by pointer; the caller keeps it alive.
class readerBackend {
 public:
  readerBackend(ReaderAt* source, std::int64_t size, std::string name)
      : source_(source), size_(size), name_(std::move(name)) {}

  // Reads at the current position and advances it by the count read.
  ReadAtResult Read(std::span<std::uint8_t> out);
  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) const;
  // A `whence` other than 0, 1 or 2, or a negative result, is an invalid-argument error.
  Result<std::int64_t> Seek(std::int64_t offset, int whence);
  Result<> Close() { return {}; }
  imageInfo Stat() const { return {name_, size_}; }
  Result<int> Sys() const { return Error(ErrNotOSFile); }
  Result<> Writable() const { return Error(ErrReadOnlyBackend); }
  std::string Path() const { return {}; }

  std::int64_t size() const { return size_; }

 private:
  ReaderAt* source_;
  std::int64_t size_;
  std::int64_t pos_ = 0;
  std::string name_;
};

}  // namespace kv::spyglass::diskimage
