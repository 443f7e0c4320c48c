#include "internal/logx/redact.h"

#include <re2/re2.h>

#include <cassert>
#include <cstddef>
#include <optional>

namespace kv::logx {
namespace {

// Keyword and separator. Group 1 is the opening quote of the value, with the
// backslashes that escape it.
const RE2& Pattern() {
  static const RE2 pattern(R"((?i)(?:password|passwd|secret|token|master[_ \-]?key))"
                           R"((?:\\*")?[\t\n\f\r ]*[=:][\t\n\f\r ]*(\\*")?)");
  assert(pattern.ok());
  return pattern;
}

constexpr std::string_view kMask = "***";

bool EndsUnquotedValue(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '\f':
    case ',':
    case '"':
    case '\'':
    case ';':
    case '}':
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

// The unquoted value starting at `pos`, if not empty. In `escaped` text (a quoted
// form, known by an escaped opening quote) the value also ends where a tab, line
// feed, carriage return, form feed or quote is written as an escape.
std::optional<Span> UnquotedValue(std::string_view text, std::size_t pos, bool escaped) {
  std::string_view rest = text.substr(pos);
  if (rest.size() > kMask.size() && rest.starts_with(kMask) && rest[kMask.size()] == '\\') {
    return Span{pos, pos + kMask.size()};
  }
  std::size_t end = pos;
  while (end < text.size() && !EndsUnquotedValue(text[end])) {
    if (escaped && text[end] == '\\') {
      std::size_t next = end;
      while (next < text.size() && text[next] == '\\') ++next;
      if (next < text.size()) {
        char c = text[next];
        if (c == 't' || c == 'n' || c == 'r' || c == 'f' || c == '"') break;
      }
      end = next;
      continue;
    }
    ++end;
  }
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

// The value after an opening quote of `depth` ending at `pos`.
std::optional<Span> ValueAfterQuote(std::string_view text, std::size_t pos, int depth) {
  bool closed = false;
  std::optional<Span> value = QuotedValue(text, pos, depth, closed);
  if (value || closed) return value;
  return UnquotedValue(text, pos, depth > 0);
}

std::size_t BackslashRun(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && text[end] == '\\') ++end;
  return end - pos;
}

// The value after a separator that ends at `pos`; `quote` is the opening quote the
// pattern took, if any.
std::optional<Span> FindValue(std::string_view text, std::size_t pos, std::size_t quote) {
  if (quote > 0) return ValueAfterQuote(text, pos, QuoteDepth(quote - 1));
  // A quoted form writes the tabs and line feeds of a separator as escapes. Where
  // such escapes lead to a quote or to "***", they belong to the separator, so that
  // a masked text keeps its form once quoted.
  std::size_t p = pos;
  bool escaped_space = false;
  while (p < text.size()) {
    if (text[p] == ' ' || text[p] == '\t' || text[p] == '\n' || text[p] == '\r' ||
        text[p] == '\f') {
      ++p;
      continue;
    }
    std::size_t run = BackslashRun(text, p);
    if (run == 0 || p + run >= text.size()) break;
    char c = text[p + run];
    if (c != 't' && c != 'n' && c != 'r' && c != 'f') break;
    p += run + 1;
    escaped_space = true;
  }
  if (escaped_space) {
    // Only escaped white space before the end of the value: an empty value.
    if (p == text.size() || EndsUnquotedValue(text[p])) return std::nullopt;
    std::size_t run = BackslashRun(text, p);
    if (p + run < text.size() && text[p + run] == '"') {
      return ValueAfterQuote(text, p + run + 1, QuoteDepth(run));
    }
    std::string_view rest = text.substr(p);
    if (rest.starts_with(kMask) &&
        (rest.size() == kMask.size() || EndsUnquotedValue(rest[kMask.size()]) ||
         rest[kMask.size()] == '\\')) {
      return Span{p, p + kMask.size()};
    }
  }
  return UnquotedValue(text, pos, false);
}

}  // namespace

std::string Redact(std::string_view text) {
  const RE2& re = Pattern();
  const re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  std::string out;
  std::size_t copied = 0;  // text before this offset is in `out`
  std::size_t search = 0;
  while (search < text.size() && re.Match(input, search, text.size(), RE2::UNANCHORED, groups, 2)) {
    const std::size_t start = static_cast<std::size_t>(groups[0].data() - text.data());
    const std::size_t value_pos = start + groups[0].size();
    const std::optional<Span> value = FindValue(text, value_pos, groups[1].size());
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
