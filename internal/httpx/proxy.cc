/*
 * Relays one HTTP request to another server and passes the answer back. Forward rebuilds the URL
 * and headers, sends the request, then copies the reply in pieces of up to 32 KiB, so a long body
 * is not held whole. WithoutHopByHop filters both directions; the reply's length is read from the
 * unfiltered headers, because the filtered copy has lost it. Once Begin has run, a failure can no
 * longer turn into a 502 and aborts the reply instead.
 */
#include "internal/httpx/proxy.h"

#include <vector>

#include "internal/base/unicode.h"

namespace kv::httpx {

namespace {

// Content-Length is listed too, because the body length travels separately: with out.body one way,
// as the length argument of Begin the other.
constexpr std::string_view kHopByHop[] = {
    "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "TE",         "Transfer-Encoding", "Upgrade",    "Content-Length"};

// Copies `in` without hop-by-hop fields, those named in its Connection field
// included.
Headers WithoutHopByHop(const Headers& in) {
  std::vector<std::string> named;
  for (const auto& [n, v] : in.fields()) {
    if (!EqualFoldAscii(n, "Connection")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      std::size_t comma = rest.find(',');
      std::string_view token = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      std::size_t b = token.find_first_not_of(" \t");
      std::size_t e = token.find_last_not_of(" \t");
      // Blank tokens are skipped and the rest stored trimmed: "close, , X-Hop" yields "close" and
      // "X-Hop".
      if (b != std::string_view::npos) named.emplace_back(token.substr(b, e - b + 1));
    }
  }
  Headers out;
  for (const auto& [n, v] : in.fields()) {
    bool drop = false;
    for (auto h : kHopByHop) drop = drop || EqualFoldAscii(n, h);
    for (const auto& h : named) drop = drop || EqualFoldAscii(n, h);
    if (!drop) out.Add(n, v);
  }
  return out;
}

}  // namespace

Result<> Forward(const Request& request, ResponseWriter& w, const ForwardTarget& target,
                 const CallOptions& options) {
  // "base" and "/base/" both become "/base", and "/" becomes empty, so appending a path that
  // starts with "/" leaves one slash at the joint.
  std::string base = target.base_path;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.empty() && base.front() != '/') base.insert(base.begin(), '/');
  std::string_view path = request.target;
  if (path.size() >= 7 && EqualFoldAscii(path.substr(0, 7), "http://")) {
    std::size_t slash = path.find('/', 7);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  if (path.empty() || path.front() != '/') path = "/";

  ClientRequest out;
  out.method = request.method;
  out.url = "http://" + target.host + base + std::string(path);
  out.headers = WithoutHopByHop(request.headers);
  out.headers.Remove("Expect");
  out.headers.Remove("Trailer");
  out.headers.Set("Host", target.host);
  if (out.headers.Has("Origin")) out.headers.Set("Origin", "http://" + target.host);
  out.body = request.body;

  auto reply = Send(out, options);
  if (!reply) {
    (void)w.Reply(502, {}, "");
    return reply.error();
  }
  Headers headers = WithoutHopByHop(reply->headers());
  std::optional<std::uint64_t> length;
  if (auto cl = reply->headers().Get("Content-Length");
      cl && !reply->headers().Has("Transfer-Encoding")) {
    std::uint64_t v = 0;
    bool ok = !cl->empty();
    for (char c : *cl) {
      // The bound is tested before multiplying, so v * 10 + 9 cannot wrap; a number beyond it
      // leaves length empty.
      if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) length = v;
  }
  // HTTP gives these replies no body, so the read loop is skipped.
  if (request.method == "HEAD" || reply->status() == 204 || reply->status() == 304) {
    return w.Reply(reply->status(), headers, "");
  }
  KV_TRY(w.Begin(reply->status(), headers, length));
  std::vector<std::uint8_t> piece(32 * 1024);
  for (;;) {
    auto n = reply->Read(piece);
    if (!n) {
      w.Abort();
      return n.error();
    }
    if (*n == 0) break;
    if (auto r = w.Write(ByteView(piece.data(), *n)); !r) {
      w.Abort();
      return r.error();
    }
  }
  return w.Finish(reply->trailers());
}

}  // namespace kv::httpx
