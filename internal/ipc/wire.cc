#include "internal/ipc/wire.h"

#include <array>
#include <cstdint>

#include "internal/base/eof.h"
#include "internal/base/scope_exit.h"
#include "internal/base/wipe.h"

namespace kv::ipc::internal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool EndsScalar(char c) {
  return IsSpace(c) || c == ',' || c == ':' || c == '[' || c == ']' || c == '{' || c == '}' ||
         c == '"';
}

// Finds where the first JSON value ends, one byte at a time.
class ValueScanner {
 public:
  // Feeds one byte; true when the value ended with it (for a scalar, the byte
  // after it ends it and is not part of the value).
  bool Feed(char c, bool& take) {
    take = true;
    if (!started_) {
      if (IsSpace(c)) {
        take = false;
        return false;
      }
      started_ = true;
      if (c == '{' || c == '[') {
        depth_ = 1;
      } else if (c == '"') {
        in_string_ = true;
        top_string_ = true;
      } else {
        scalar_ = true;
      }
      return false;
    }
    if (scalar_) {
      if (EndsScalar(c)) {
        take = false;
        return true;
      }
      return false;
    }
    if (in_string_) {
      if (escape_) {
        escape_ = false;
      } else if (c == '\\') {
        escape_ = true;
      } else if (c == '"') {
        in_string_ = false;
        if (top_string_) return true;
      }
      return false;
    }
    if (c == '"') {
      in_string_ = true;
    } else if (c == '{' || c == '[') {
      ++depth_;
    } else if (c == '}' || c == ']') {
      if (--depth_ == 0) return true;
    }
    return false;
  }

  bool started() const { return started_; }
  // A scalar at the top level ends with the stream too.
  bool EndsAtEof() const { return scalar_; }

 private:
  bool started_ = false;
  bool scalar_ = false;
  bool in_string_ = false;
  bool top_string_ = false;
  bool escape_ = false;
  int depth_ = 0;
};

}  // namespace

Result<std::string> ReadJsonValue(platform::PipeConnection& conn, std::size_t limit) {
  std::array<std::uint8_t, 4096> chunk{};
  ScopeExit wipe_chunk{[&] { Wipe(std::span<std::uint8_t>(chunk)); }};
  std::string text;
  text.reserve(chunk.size());  // fewer stray copies of a password in freed memory
  ValueScanner scanner;
  auto fail = [&](Error e) -> Result<std::string> {
    Wipe(text);
    return e;
  };
  for (;;) {
    auto n = conn.Read(chunk);
    if (!n) return fail(n.error());
    if (*n == 0) {
      if (scanner.EndsAtEof()) return text;
      return fail(scanner.started() ? Error(ErrUnexpectedEOF) : Error(ErrEOF));
    }
    for (std::size_t i = 0; i < *n; ++i) {
      bool take = false;
      bool done = scanner.Feed(static_cast<char>(chunk[i]), take);
      if (take) {
        if (text.size() >= limit) return fail(Error("message too large"));
        text.push_back(static_cast<char>(chunk[i]));
      }
      if (done) return text;
    }
  }
}

}  // namespace kv::ipc::internal
