/*
 * Implements the header list, query lookup and small reply builders used around HTTP messages.
 * Header names are compared through EqualFold, whereas query names are compared exactly after
 * decoding. ReadUpTo drains a body source into memory up to a limit.
 */
#include "cmd/spyglass/http_message.h"

#include <algorithm>
#include <array>

namespace kv::spyglass {
namespace {

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

// Returns -1 for a character that is no hex digit, which Unescape takes as a malformed escape.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one query component; false for a malformed escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside the input: "%4" fails, while "%41" gives 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= in.size()) return false;
      int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return true;
}

}  // namespace

// An absent field and one with an empty value look the same here; Has tells them apart.
std::string HttpHeaders::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool HttpHeaders::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::size_t HttpHeaders::Count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(
      fields_.begin(), fields_.end(), [&](const Field& f) { return EqualFold(f.first, name); }));
}

// The new field goes to the end, so replacing a value also changes its place in the order.
void HttpHeaders::Set(std::string_view name, std::string value) {
  Remove(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void HttpHeaders::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

Result<std::string> ReadUpTo(transfer::ByteSource& source, std::size_t limit) {
  std::string out;
  std::array<std::uint8_t, 32 * 1024> buf;
  while (out.size() < limit) {
    // Never asks for more than is still allowed, so the result cannot exceed the limit and surplus
    // bytes stay in the source.
    std::size_t want = std::min(buf.size(), limit - out.size());
    KV_ASSIGN_OR_RETURN(std::size_t n, source.Read(std::span(buf.data(), want)));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

HttpReply TextReply(int status, std::string_view message) {
  HttpReply r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.headers.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(message) + "\n";
  return r;
}

HttpReply JsonReply(int status, std::string json) {
  HttpReply r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  r.body = std::move(json);
  r.body += "\n";
  return r;
}

// Splits at "&" and "=" before decoding, so an escaped "%26" stays part of a value. For "a=1&a=2"
// the name "a" gives "1".
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    std::string key, value;
    // A parameter whose name cannot be decoded is passed over, but a malformed value of the wanted
    // name ends the search with an empty result.
    if (!Unescape(part.substr(0, eq), key)) continue;
    if (key != name) continue;
    if (eq == std::string_view::npos) return {};
    if (!Unescape(part.substr(eq + 1), value)) return {};
    return value;
  }
  return {};
}

}  // namespace kv::spyglass
