#include "internal/logx/redact.h"

#include <re2/re2.h>

#include <cstddef>
#include <optional>

namespace kv::logx {
namespace {

// Keyword and separator. Group 1 is the opening quote of the value, with the
// backslashes that escape it.
const RE2& Pattern() {
  static const RE2 pattern(
      R"((?i)(?:password|passwd|secret|token|master[_ \-]?key))"
      R"((?:\\*")?[\t\n\f\r ]*[=:][\t\n\f\r ]*(\\*")?)");
  return pattern;
}

constexpr std::string_view kMask = "***";

bool EndsUnquotedValue(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '\f':
    case ',': case '"': case '\'': case ';': case '}':
      return true;
    default:
      return false;
  }
}

// How many quoting levels deep a '"' preceded by `backslashes` backslashes sits: a
// plain quote is 0; each quoting doubles the backslashes and adds one, so that an
// odd run is one level deeper than the run (n - 1) / 2.
int QuoteDepth(std::size_t backslashes) {
  int depth = 0;
  while (backslashes % 2 == 1) {
    backslashes = (backslashes - 1) / 2;
    ++depth;
  }
  return depth;
}

struct Span {
  std::size_t begin;
  std::size_t end;
};

// The unquoted value starting at `pos`, if not empty.
std::optional<Span> UnquotedValue(std::string_view text, std::size_t pos) {
  std::string_view rest = text.substr(pos);
  if (rest.size() > kMask.size() && rest.starts_with(kMask) && rest[kMask.size()] == '\\') {
    return Span{pos, pos + kMask.size()};
  }
  std::size_t end = pos;
  while (end < text.size() && !EndsUnquotedValue(text[end])) ++end;
  if (end == pos) return std::nullopt;
  return Span{pos, end};
}

// The value starting at `pos` after an opening quote of `depth`: the text up to
// the closing quote of the same depth. nullopt with `closed` set when the value is
// empty; nullopt with `closed` clear when no closing quote follows before the
// quoted text that holds this one ends.
std::optional<Span> QuotedValue(std::string_view text, std::size_t pos, int depth, bool& closed) {
  closed = false;
  const std::size_t closing_backslashes = (std::size_t{1} << depth) - 1;
  for (std::size_t q = text.find('"', pos); q != std::string_view::npos;
       q = text.find('"', q + 1)) {
    std::size_t run = 0;
    while (q - run > pos && text[q - run - 1] == '\\') ++run;
    int d = QuoteDepth(run);
    if (d < depth) return std::nullopt;
    if (d > depth) continue;
    closed = true;
    std::size_t end = q - closing_backslashes;
    if (end == pos) return std::nullopt;
    return Span{pos, end};
  }
  return std::nullopt;
}

}  // namespace

std::string Redact(std::string_view text) {
  const RE2& re = Pattern();
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  std::string out;
  std::size_t copied = 0;  // text before this offset is in `out`
  std::size_t search = 0;
  while (search < text.size() &&
         re.Match(input, search, text.size(), RE2::UNANCHORED, groups, 2)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t value_pos = start + groups[0].size();
    std::optional<Span> value;
    if (!groups[1].empty()) {
      bool closed = false;
      value = QuotedValue(text, value_pos, QuoteDepth(groups[1].size() - 1), closed);
      if (!value && !closed) value = UnquotedValue(text, value_pos);
    } else {
      value = UnquotedValue(text, value_pos);
    }
    if (!value) {
      search = start + 1;
      continue;
    }
    out.append(text.substr(copied, value->begin - copied));
    out.append(kMask);
    copied = value->end;
    search = value->end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace kv::logx
