#pragma once

// A recording reply writer and a tar reader of the tests' own, to read what the
// host sends without the code under test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "internal/httpx/server.h"

namespace kv::spyglass::api::testing {

class RecordingWriter final : public httpx::ResponseWriter {
 public:
  int status = 0;
  httpx::Headers headers;
  std::string body;
  httpx::Headers trailers;
  bool finished = false;
  bool chunked = false;

  Result<> Reply(int s, const httpx::Headers& h, std::string_view b) override {
    status = s;
    headers = h;
    body = std::string(b);
    finished = true;
    return {};
  }
  Result<> Begin(int s, const httpx::Headers& h, std::optional<std::uint64_t> length) override {
    status = s;
    headers = h;
    chunked = !length.has_value();
    return {};
  }
  Result<> Write(ByteView data) override {
    body.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {};
  }
  Result<> Flush() override { return {}; }
  Result<> Finish(const httpx::Headers& t) override {
    trailers = t;
    finished = true;
    return {};
  }
  void Abort() override {}
  bool started() const override { return status != 0; }
};

struct TarEntry {
  std::string name;
  char type = 0;
  std::string content;
};

struct TarArchive {
  std::vector<TarEntry> entries;
  // Two zero blocks closed the archive.
  bool ended = false;
  // The bytes ran out inside an entry.
  bool truncated = false;
};

// Reads ustar headers (name at 0, octal size at 124, type at 156) block by block.
inline TarArchive ReadTar(const std::string& bytes) {
  TarArchive out;
  std::size_t pos = 0;
  while (pos + 512 <= bytes.size()) {
    const std::string_view header(bytes.data() + pos, 512);
    if (header.find_first_not_of('\0') == std::string_view::npos) {
      out.ended = pos + 1024 <= bytes.size();
      return out;
    }
    TarEntry e;
    e.name = std::string(header.substr(0, 100).data());
    e.type = header[156];
    const std::size_t size = std::strtoull(std::string(header.substr(124, 12)).c_str(), nullptr, 8);
    pos += 512;
    if (pos + size > bytes.size()) {
      out.truncated = true;
      return out;
    }
    e.content = bytes.substr(pos, size);
    pos += (size + 511) / 512 * 512;
    out.entries.push_back(std::move(e));
  }
  if (pos != bytes.size()) out.truncated = true;
  return out;
}

inline std::vector<std::string> Names(const TarArchive& tar) {
  std::vector<std::string> out;
  for (const auto& e : tar.entries) out.push_back(e.name);
  return out;
}

}  // namespace kv::spyglass::api::testing
