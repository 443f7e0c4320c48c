#pragma once

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/httpx/client.h"

// Calling the browse-and-restore host from the integration tests.
namespace kv::integration {

// A reply of the host: its status, its whole body and the trailers that ended it.
struct Reply {
  int status = 0;
  std::string body;
  httpx::Headers trailers;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One request to `url` (60 s at most); a failed call is a test failure and an
// empty reply.
inline Reply Http(const std::string& method, const std::string& url, const std::string& body,
                  const httpx::Headers& headers) {
  httpx::ClientRequest req;
  req.method = method;
  req.url = url;
  req.headers = headers;
  req.body = body;
  Reply out;
  auto r = httpx::Send(req, httpx::CallOptions::Timeout(std::chrono::seconds(60)));
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return out;
  }
  out.status = r->status();
  out.body = r->ReadAll().value_or("");
  out.trailers = r->trailers();
  return out;
}

// The headers of an API call with the session `token`: the token, and the JSON
// content type for a POST.
inline httpx::Headers ApiHeaders(const std::string& method, const std::string& token) {
  httpx::Headers h{{"X-Spyglass-Token", token}};
  if (method == "POST") h.Set("Content-Type", "application/json");
  return h;
}

}  // namespace kv::integration
