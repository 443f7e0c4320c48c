/*
 * Keeps header fields in a plain list searched without regard to ASCII case, and takes apart the
 * text forms that come with requests: escapes, queries and URLs. ParseQuery relies on Unescape for
 * keys and values, and QueryValue searches ParseQuery's result. Malformed input is reported as an
 * empty optional or, in a query, by leaving the pair out.
 */
#include "internal/httpx/headers.h"

#include <algorithm>

#include "internal/base/encoding.h"
#include "internal/base/unicode.h"

namespace kv::httpx {

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return std::nullopt;
}

std::size_t Headers::Count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& field : fields_) {
    if (EqualFoldAscii(field.first, name)) ++n;
  }
  return n;
}

// The replaced field moves to the end of the list. Neither argument may point into this list's own
// fields, since Remove destroys or shifts them before the copies are made.
void Headers::Set(std::string_view name, std::string_view value) {
  Remove(name);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFoldAscii(f.first, name); });
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 413:
      return "Request Entity Too Large";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// Makes a single pass, so decoded text is not decoded again: "%2541" becomes "%41".
std::optional<std::string> Unescape(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Both digits must lie inside the text: "%4" has size 2 and fails at i = 0, while "%2F" has
      // size 3 and goes on.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexDigitValue(text[i + 1]);
      int lo = HexDigitValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the code of "/".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Splits at "&" and "=" before decoding, so an escaped "%26" or "%3D" stays part of its key or
// value. Only the first "=" divides a pair: "a=b=c" gives "a" and "b=c".
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (part.empty()) continue;
    std::size_t eq = part.find('=');
    auto key = Unescape(part.substr(0, eq), true);
    auto value = eq == std::string_view::npos ? std::optional<std::string>("")
                                              : Unescape(part.substr(eq + 1), true);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Compares decoded keys with regard to case, and parses the whole query on each call.
std::string QueryValue(std::string_view query, std::string_view key) {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == key) return v;
  }
  return "";
}

std::optional<URL> ParseURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (url.size() < kScheme.size() || !EqualFoldAscii(url.substr(0, kScheme.size()), kScheme)) {
    return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  // A "#" is refused wherever it stands, in the query as well as the path.
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  std::size_t end = rest.find_first_of("/?");
  URL out;
  out.host = std::string(rest.substr(0, end));
  // Only the part before the first "/" or "?" is searched, so user information is refused but an
  // "@" in the path is allowed.
  if (out.host.empty() || out.host.find('@') != std::string::npos) return std::nullopt;
  if (end == std::string_view::npos) {
    out.target = "/";
  } else if (rest[end] == '?') {
    out.target = "/" + std::string(rest.substr(end));
  } else {
    out.target = std::string(rest.substr(end));
  }
  return out;
}

}  // namespace kv::httpx
