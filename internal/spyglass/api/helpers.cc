/*
 * Turns request input into checked values and results into JSON replies. Input passes through
 * queryValue, cleanRel and decode; answers leave through jsonOut or errOut, which share the same
 * headers and end the body with a line feed. The token makers take their random source as an
 * argument, so a test can pass predictable bytes.
 */
#include "internal/spyglass/api/helpers.h"

#include <cctype>

#include "internal/base/encoding.h"
#include "internal/base/unicode.h"
#include "internal/base/wipe.h"
#include "internal/winpath/path.h"

namespace kv::spyglass::api {

Result<std::string> newSessionToken(RandomSource& random) {
  auto bytes = RandomBytes(32, random);
  if (!bytes) return bytes.error();
  std::string out = HexEncode(*bytes);
  // The raw bytes are as secret as the hex text made from them, so they are zeroed before the
  // buffer is freed.
  Wipe(*bytes);
  return out;
}

Result<std::string> randomToken(RandomSource& random) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  KV_ASSIGN_OR_RETURN(Bytes bytes, RandomBytes(26, random));
  std::string out;
  // 256 is a multiple of 32, so each character stands for exactly 8 byte values and none is
  // favoured. Byte 33 gives index 1, "B".
  for (std::uint8_t b : bytes) out.push_back(kAlphabet[b % 32]);
  return out;
}

std::string cleanRel(std::string_view path) {
  std::string p(path);
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  std::string trimmed(TrimSpace(p));
  // Runs after the backslashes were turned, so "\Users\alice\" loses its leading separator too and
  // ends as "Users/alice".
  if (!trimmed.empty() && trimmed.front() == '/') trimmed.erase(0, 1);
  std::string cleaned = winpath::Clean(trimmed);
  for (char& c : cleaned) {
    if (c == '\\') c = '/';
  }
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../")) return "";
  return cleaned;
}

bool safeAdminID(std::string_view id) {
  return !id.empty() && cleanRel(id) == id && id.find('/') == std::string_view::npos;
}

httpx::Headers JsonHeaders() {
  return {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}};
}

void jsonOut(httpx::ResponseWriter& w, const OrderedJson& value) {
  (void)w.Reply(200, JsonHeaders(), JsonCompact(value) + "\n");
}

std::string statusCode(int status) {
  std::string code;
  for (char c : httpx::StatusText(status)) {
    code.push_back(c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return code;
}

httpx::Reply errReply(int status, std::string_view text) {
  OrderedJson body = OrderedJson::object();
  body["code"] = statusCode(status);
  body["error"] = std::string(text);
  return {status, JsonHeaders(), JsonCompact(body) + "\n"};
}

void errOut(httpx::ResponseWriter& w, int status, std::string_view text) {
  (void)httpx::WriteReply(w, errReply(status, text));
}

Result<JsonValue> decode(const httpx::Request& request) {
  if (!request.has_body) return Error("request body required");
  std::string_view body = request.body;
  // A longer body is cut, not refused: a value that ends within the limit still decodes.
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);
  KV_ASSIGN_OR_RETURN(JsonValue value, ParseFirstJson(body));
  if (!value.is_object() && !value.is_null()) {
    return Error("json: cannot decode a value other than an object into the request");
  }
  return value;
}

std::string queryValue(const httpx::Request& request, std::string_view name) {
  return httpx::QueryValue(request.query, name);
}

}  // namespace kv::spyglass::api
