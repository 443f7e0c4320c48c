#pragma once

// Small helpers shared by the host's routes.

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/httpx/server.h"

namespace kv::spyglass::api {

// The largest request body the routes decode.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// A session token: 32 bytes from `random` as 64 lower-case hex digits.
Result<std::string> newSessionToken(RandomSource& random = SecureRandom());

// 26 characters of the RFC 4648 base32 alphabet, each a random byte modulo 32. Fails
// only when the random source does.
Result<std::string> randomToken(RandomSource& random = SecureRandom());

// "\" turned into "/", blanks trimmed, one leading "/" dropped, cleaned by the
// Windows path rules and written with "/". "." , ".." and paths that climb above
// the top give empty text.
std::string cleanRel(std::string_view path);

// The ID is one plain path element: not empty, unchanged by cleanRel, without "/".
bool safeAdminID(std::string_view id);

// The reply headers of every JSON answer.
httpx::Headers JsonHeaders();

// 200 with `value` as one JSON text and a line end.
void jsonOut(httpx::ResponseWriter& w, const OrderedJson& value);

// `status` with {"code": the lower-cased reason phrase with "_" for blanks,
// "error": `text`}.
void errOut(httpx::ResponseWriter& w, int status, std::string_view text);
// The reply errOut writes.
httpx::Reply errReply(int status, std::string_view text);

// "bad_request" for 400, "request_entity_too_large" for 413, ...
std::string statusCode(int status);

// The request's JSON body: "request body required" without a body; otherwise the
// first JSON value in the first 1 MiB of it (what follows that value is ignored),
// which must be an object or null, or the decoder's error. Read its members with
// ReadField (keys without regard to case).
Result<JsonValue> decode(const httpx::Request& request);

// The first value of the query parameter `name`, empty when absent.
std::string queryValue(const httpx::Request& request, std::string_view name);

}  // namespace kv::spyglass::api
