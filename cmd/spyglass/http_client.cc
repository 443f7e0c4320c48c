/*
 * Sends requests through the shared HTTP package and hands back replies whose body is still to be
 * read. Send returns at the header; the caller then pulls the body through ResponseSource or
 * ReadUpTo and may ask for trailers afterwards. Body and trailer function share one reply object,
 * which lives until both are gone.
 */
#include "cmd/spyglass/http_client.h"

#include <algorithm>
#include <array>

#include "internal/httpx/client.h"

namespace kv::spyglass {
namespace {

// The body of a client reply as a byte source; owns the reply.
class ResponseSource final : public transfer::ByteSource {
 public:
  explicit ResponseSource(std::shared_ptr<httpx::ClientResponse> r) : r_(std::move(r)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override { return r_->Read(out); }

 private:
  std::shared_ptr<httpx::ClientResponse> r_;
};

class HttpxClient final : public HttpClient {
 public:
  Result<ClientReply> Send(std::stop_token cancel, std::string_view method, std::string_view url,
                           const httpx::Headers& headers, std::string body,
                           std::optional<std::chrono::milliseconds> timeout) override {
    httpx::ClientRequest req;
    req.method = std::string(method);
    req.url = std::string(url);
    req.headers = headers;
    req.body = std::move(body);
    httpx::CallOptions options;
    // The deadline is fixed once at the start on the steady clock, so time spent reading the body
    // counts too and clock changes have no effect.
    if (timeout) options.deadline = std::chrono::steady_clock::now() + *timeout;
    options.stop = std::move(cancel);
    KV_ASSIGN_OR_RETURN(httpx::ClientResponse resp, httpx::Send(req, options));
    // Shared because the trailer function must still work after the caller has released the body.
    auto shared = std::make_shared<httpx::ClientResponse>(std::move(resp));
    ClientReply out;
    out.status = shared->status();
    out.headers = shared->headers();
    out.body = std::make_unique<ResponseSource>(shared);
    out.trailer = [shared](std::string_view name) { return shared->trailers().Value(name); };
    return out;
  }
};

}  // namespace

std::shared_ptr<HttpClient> NewHttpClient() { return std::make_shared<HttpxClient>(); }

Result<std::string> ReadUpTo(transfer::ByteSource& source, std::size_t limit) {
  std::string out;
  std::array<std::uint8_t, 32 * 1024> buf;
  while (out.size() < limit) {
    // With a limit of 40000, full reads ask for 32768 and then 7232 bytes. A failed read discards
    // what was collected, and a limit of 0 reads nothing.
    std::size_t want = std::min(buf.size(), limit - out.size());
    KV_ASSIGN_OR_RETURN(std::size_t n, source.Read(std::span(buf.data(), want)));
    if (n == 0) break;
    out.append(reinterpret_cast<const char*>(buf.data()), n);
  }
  return out;
}

}  // namespace kv::spyglass
