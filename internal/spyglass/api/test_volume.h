/*
 * Two maps keyed by full path stand in for a disk: a listing looks in one and an open in the
 * other. Each opened file gets a reader over its own copy of the bytes, so it outlives changes to
 * the map.
 */
#pragma once

// An in-memory partition file system for the restore tests.

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/eof.h"
#include "internal/spyglass/api/restore_plan.h"

namespace kv::spyglass::api::testing {

class StringReaderAt final : public ReaderAt {
 public:
  explicit StringReaderAt(std::string data) : data_(std::move(data)) {}
  ReadAtResult ReadAt(std::span<std::uint8_t> out, std::int64_t offset) override {
    if (offset < 0) return {0, Error("negative offset")};
    const auto off = static_cast<std::size_t>(offset);
    const std::size_t n = off >= data_.size() ? 0 : std::min(out.size(), data_.size() - off);
    if (n > 0) std::memcpy(out.data(), data_.data() + off, n);
    // A short read returns its count together with end of file: with 4 bytes stored, asking for 8
    // at offset 2 gives count 2 and ErrEOF.
    if (n < out.size()) return {n, Error(ErrEOF)};
    return {n, std::nullopt};
  }

 private:
  std::string data_;
};

class MemoryVolume final : public RestoreVolume {
 public:
  // Nothing ties the two maps together, so a test can list a file whose open fails.
  std::map<std::string, std::vector<ImageItem>> folders;
  std::map<std::string, std::string> files;

  Result<std::vector<ImageItem>> ListAll(const std::string& path) override {
    auto it = folders.find(path);
    if (it == folders.end()) return Error("file does not exist");
    return it->second;
  }
  Result<ImageFileContent> Open(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return Error("path is a directory");
    return ImageFileContent{std::make_unique<StringReaderAt>(it->second),
                            static_cast<std::int64_t>(it->second.size())};
  }
};

inline MemoryVolume SampleVolume() {
  MemoryVolume v;
  const Time t = Time::FromUnix(1600000000);
  v.folders["Docs"] = {{"Sub", "Docs/Sub", 0, true, t},
                       {"desktop.ini", "Docs/desktop.ini", 4, false, t}};
  v.folders["Docs/Sub"] = {{"z.txt", "Docs/Sub/z.txt", 2, false, t}};
  // The content lengths match the sizes listed above, 4 and 2 bytes.
  v.files["Docs/desktop.ini"] = "ini!";
  v.files["Docs/Sub/z.txt"] = "zz";
  return v;
}

}  // namespace kv::spyglass::api::testing
