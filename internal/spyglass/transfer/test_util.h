/*
 * Supplies in-memory ends for the stream code and small builders for plans and stages.
 * MemorySource and MemorySink let a test choose piece sizes and the point of failure. StageFrom
 * turns a map of contents into the callback that Send uses to fill stage files, and StreamOf joins
 * sink, stage and Send into a finished stream.
 */
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/base/native_file.h"
#include "internal/spyglass/transfer/plan.h"
#include "internal/spyglass/transfer/send.h"
#include "internal/spyglass/transfer/stream.h"

namespace kv::spyglass::transfer::testing {

// Both conversions copy byte for byte, NULs included, with no check of the encoding.
inline std::string ToString(ByteView b) { return std::string(b.begin(), b.end()); }
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Collects everything written.
class MemorySink final : public ByteSink {
 public:
  Result<> Write(ByteView data) override {
    // A write that would pass the limit is refused whole: with fail_after 10 and 8 bytes held, 3
    // more fail and leave 8, while 2 more fit.
    if (fail_after && bytes.size() + data.size() > *fail_after) return Error("sink closed");
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  Result<> Flush() override {
    flushes.push_back(bytes.size());
    return {};
  }
  Bytes bytes;
  std::vector<std::size_t> flushes;  // sizes at each flush
  std::optional<std::size_t> fail_after;
};

// Delivers `data` in pieces of at most `piece` bytes; optionally fails with
// `error` once `fail_at` bytes have been delivered.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(Bytes data, std::size_t piece = 1000)
      : data_(std::move(data)), piece_(piece) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    ++reads;
    // The position no longer moves, so each later Read fails again. A fail_at beyond the data is
    // not reached; the source then just ends.
    if (fail_at && pos_ >= *fail_at) return *error;
    std::size_t end = std::min(data_.size(), pos_ + std::min(piece_, out.size()));
    // Bytes before the failure point still go out: with pieces of 1000 and fail_at 1024, reads
    // give 1000, then 24, then the error.
    if (fail_at) end = std::min(end, *fail_at);
    std::copy(data_.begin() + pos_, data_.begin() + end, out.begin());
    std::size_t n = end - pos_;
    pos_ = end;
    return n;
  }
  // Sets both fields together, as Read dereferences `error` once `fail_at` is reached.
  void FailAt(std::size_t at, Error e) {
    fail_at = at;
    error = std::move(e);
  }
  // Counts failing calls and those at the end of the data too.
  int reads = 0;
  std::optional<std::size_t> fail_at;
  std::optional<Error> error;

 private:
  Bytes data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Every path below `root` (relative, folders with a trailing "/"), with the content
// of files, so that tests can compare whole trees.
inline std::map<std::string, std::string> Tree(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With an error code the walk does not throw: a root that cannot be opened gives an empty map,
  // and a failing step ends the walk.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(root).string();
    // Tested before is_directory, which follows links. A link `a` to `b` becomes the key "a@" with
    // the value "b".
    if (it->is_symlink()) {
      out[rel + "@"] = std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel + "/"] = "";
    } else {
      // A file that cannot be opened is listed with empty content.
      std::FILE* f = std::fopen(it->path().c_str(), "rb");
      std::string content;
      char buf[4096];
      std::size_t n;
      while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
      if (f) std::fclose(f);
      out[rel] = content;
    }
  }
  return out;
}

// Fields not set here keep Item's defaults.
inline Item FileItem(std::string path, std::int64_t size) {
  Item item;
  item.Path = std::move(path);
  item.Size = size;
  return item;
}

inline Item FolderItem(std::string path) {
  Item item;
  item.Path = std::move(path);
  item.Directory = true;
  return item;
}

// Writes the given content of each item into the stage file.
inline StageFunc StageFrom(std::map<std::size_t, std::string> contents,
                           std::vector<std::string>* stage_files = nullptr) {
  // `contents` is copied into the closure, but `stage_files` stays a pointer, so that vector must
  // outlive it. Paths are recorded before the open, failed ones included.
  return [contents, stage_files](std::size_t index, const std::string& path) -> Result<> {
    if (stage_files) stage_files->push_back(path);
    // O_EXCL turns a path that already exists into an error.
    KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600));
    auto it = contents.find(index);
    // An index not in the map leaves an empty file.
    if (it != contents.end()) KV_TRY(WriteAll(fd.get(), ToBytes(it->second), path));
    return fd.Close();
  };
}

// The restore stream of `plan` with the given file contents, as Send writes it.
inline Bytes StreamOf(const Plan& plan, std::map<std::size_t, std::string> contents) {
  MemorySink sink;
  auto sent = Send({}, sink, plan, StageFrom(std::move(contents)));
  // The return type has no room for an error, so a failing Send ends the test process.
  if (!sent) std::abort();
  return sink.bytes;
}

}  // namespace kv::spyglass::transfer::testing
