/*
 * Answers the UI host's requests: it serves the page, runs the native endpoints and relays attach
 * calls to the host at api_base_. Native screens a request, looks up its handler and runs it; Page
 * writes into the root page the same UI token that the native gate checks. The session token is
 * the state that changes: Attach and Connect pass a successful reply to Remember, and CurrentToken
 * hands the stored value to later requests, both under mu_.
 */
#include "cmd/spyglass/ui_routes.h"

#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/wipe.h"
#include "internal/spyglass/api/page/page_server.h"
#include "internal/wincred/wincred.h"

namespace kv::spyglass {

using httpx::JsonReply;
using httpx::TextReply;

namespace {

constexpr std::size_t kMaxNativeBody = 1 << 20;

// A wrong method and a wrong token get the same reply, so a GET is answered with 403 rather than
// 405.
httpx::Gate NativeGate(const std::string& ui_token) {
  httpx::GateOptions o;
  o.checks = {httpx::Check::kMethod, httpx::Check::kToken};
  o.token = [ui_token](const httpx::Request& r) {
    // Get yields an optional, and an absent header compares unequal to any string, even an empty
    // one.
    return r.headers.Get(kUITokenHeader) == ui_token;
  };
  o.RefuseAllWith(403, "forbidden");
  return httpx::Gate(std::move(o));
}

// Decodes a native endpoint's body: one JSON value within 1 MiB.
Result<JsonValue> NativeBody(const httpx::Request& r) {
  if (r.BodyTooLarge(kMaxNativeBody)) return Error("invalid request");
  auto v = ParseJson(r.body);
  if (!v) return Error("invalid request");
  // JSON null passes along with objects; an array, string or number does not.
  if (!v->is_null() && !v->is_object()) return Error("invalid request");
  return v;
}

}  // namespace

Result<std::string> NewUIToken(RandomSource& random) {
  std::uint8_t raw[32];
  KV_TRY(random.Fill(raw));
  // 256 bits at 6 bits a character give 43 characters. The bytes fb ff fe, for example, encode to
  // "+//+", which the loop turns into "-__-".
  std::string text = Base64EncodeRaw(ByteView(raw, sizeof raw));
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string InjectUIToken(std::string_view page, std::string_view token) {
  std::string out(page);
  std::size_t at = out.find("</head>");
  if (at == std::string::npos) return out;
  // The token goes into the attribute unescaped, so it must hold no quote; the alphabet of
  // NewUIToken has none.
  out.insert(at, "<meta name=\"kelvora-ui-token\" content=\"" + std::string(token) + "\">");
  return out;
}

// native_gate_ is built from the member ui_token_, since the parameter has been moved from by
// then. This relies on ui_token_ being declared before native_gate_.
UIRoutes::UIRoutes(std::string ui_token, std::string api_base, std::string session_token,
                   NativeDialogs& dialogs, std::function<void()> close,
                   std::shared_ptr<HttpClient> client)
    : ui_token_(std::move(ui_token)),
      native_gate_(NativeGate(ui_token_)),
      native_routes_({{"POST", "/native/pick", &UIRoutes::Pick},
                      {"POST", "/native/connect", &UIRoutes::Connect},
                      {"POST", "/native/close", &UIRoutes::CloseWindow}}),
      api_base_(std::move(api_base)),
      session_token_(std::move(session_token)),
      dialogs_(dialogs),
      close_(std::move(close)),
      client_(std::move(client)) {}

httpx::Reply UIRoutes::Page(const httpx::Request& r) const {
  api::PageReply page = api::uiPage(r.path);
  httpx::Reply out;
  out.status = page.status;
  for (auto& [k, v] : page.headers) out.headers.Set(k, v);
  // The path is compared exactly: "/index.html" may yield the same page but gets no token.
  out.body = r.path == "/" ? InjectUIToken(page.body, ui_token_) : std::move(page.body);
  return out;
}

bool UIRoutes::TokenFreeRoute(std::string_view path) {
  return path == "/api/bootstrap" || path == "/api/connect" || path == "/healthz";
}

// Returns a copy, so the caller holds no lock while it sends a request.
std::string UIRoutes::CurrentToken() const {
  std::lock_guard lock(mu_);
  return session_token_;
}

void UIRoutes::Remember(int status, std::string_view body) {
  if (status != 200) return;
  auto v = ParseJson(body);
  if (!v) return;
  std::string token;
  // A reply without a token keeps the current one. Parsing is done before the lock is taken, which
  // then covers the assignment alone.
  if (!ReadField(*v, "token", token) || token.empty()) return;
  std::lock_guard lock(mu_);
  session_token_ = std::move(token);
}

void UIRoutes::PrepareForward(httpx::Request& r) const {
  // An empty header counts as a missing one.
  if (!TokenFreeRoute(r.path) || !r.headers.Value(kSessionTokenHeader).empty()) return;
  if (std::string token = CurrentToken(); !token.empty()) r.headers.Set(kSessionTokenHeader, token);
}

httpx::Reply UIRoutes::Attach(const httpx::Request& r) {
  // Works on a copy because the request is const and PrepareForward may add a header.
  httpx::Request sent = r;
  PrepareForward(sent);
  httpx::Headers h;
  // Just these two headers travel on; others the page sent, such as Origin, are dropped.
  for (const char* name : {"Content-Type", kSessionTokenHeader}) {
    if (auto value = sent.headers.Get(name)) h.Set(name, *value);
  }
  std::string base = api_base_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string target = base + r.path + (r.query.empty() ? "" : "?" + r.query);
  // Passing r.stop ties this call to the page's request, unlike the one in Connect.
  auto reply = client_->Send(r.stop, r.method, target, h, r.body, std::nullopt);
  if (!reply) return httpx::Reply{502, {}, ""};
  httpx::Reply out;
  out.status = reply->status;
  for (const auto& [k, v] : reply->headers.fields()) out.headers.Add(k, v);
  auto content = ReadUpTo(*reply->body, 64 << 20);
  if (!content) return httpx::Reply{502, {}, ""};
  out.body = std::move(*content);
  // Runs once the body is fully read, so a reply cut short leaves the current token alone.
  Remember(out.status, out.body);
  return out;
}

httpx::Reply UIRoutes::Native(const httpx::Request& r) {
  // Every native request is a POST with the UI token, known route or not.
  if (auto refused = native_gate_.Screen(r, "POST")) return *refused;
  const auto* route = native_routes_.Find(r.path);
  if (route == nullptr) return TextReply(404, "404 page not found");
  return (this->*route->handler)(r);
}

httpx::Reply UIRoutes::CloseWindow(const httpx::Request&) {
  // The reply does not wait for the closing action. An empty close_ is skipped, as calling it
  // would throw on the new thread and end the process.
  if (close_) std::thread(close_).detach();
  return JsonReply(200, "{\"ok\":true}");
}

httpx::Reply UIRoutes::Pick(const httpx::Request& r) {
  auto body = NativeBody(r);
  if (!body) return TextReply(400, "invalid request");
  // Both fields may be missing from the body; these defaults then stand, which means a save dialog
  // with no suggested name.
  std::string suggested;
  bool folder = false;
  if (!ReadField(*body, "suggested", suggested) || !ReadField(*body, "folder", folder)) {
    return TextReply(400, "invalid request");
  }
  platform::WindowHandle owner = dialogs_.nativeDialogOwner();
  PickResult picked = dialogs_.pickSavePath(owner, suggested, folder);
  OrderedJson out = OrderedJson::object();
  out["cancelled"] = !picked.chosen;
  out["path"] = picked.chosen ? picked.path : "";
  return JsonReply(200, JsonCompact(out));
}

httpx::Reply UIRoutes::Connect(const httpx::Request& r) {
  auto body = NativeBody(r);
  if (!body) return TextReply(400, "invalid request");
  std::string path, domain, username;
  if (!ReadField(*body, "path", path) || !ReadField(*body, "domain", domain) ||
      !ReadField(*body, "username", username)) {
    return TextReply(400, "invalid request");
  }
  platform::WindowHandle owner = dialogs_.nativeDialogOwner();
  auto cred = dialogs_.promptViewCredentials(owner, path, domain, username);
  if (!cred) {
    // Cancelling is a normal outcome, answered with 200 and without calling the browse host; other
    // prompt failures answer 400 with their message.
    if (wincred::IsCanceled(cred.error())) return JsonReply(200, "{\"cancelled\":true}");
    return TextReply(400, cred.error().message());
  }
  OrderedJson request = OrderedJson::object();
  request["domain"] = cred->domain;
  request["id"] = cred->user;
  request["password"] = cred->password;
  // The path is forwarded just as the page sent it, surrounding spaces included.
  request["path"] = path;
  std::string json = JsonCompact(request);
  request["password"] = "";
  httpx::Headers h;
  h.Set("Content-Type", "application/json");
  std::string token = r.headers.Value(kSessionTokenHeader);
  // The page's own token wins over the stored one, the same preference as in PrepareForward.
  if (token.empty()) token = CurrentToken();
  if (!token.empty()) h.Set(kSessionTokenHeader, token);
  std::string base = api_base_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Not tied to the page's request: the attach finishes even if the page goes away.
  auto reply = client_->Send({}, "POST", base + "/api/connect", h, json, std::nullopt);
  Wipe(json);
  // Unlike Attach, a transport failure here carries its message in the body.
  if (!reply) return TextReply(502, reply.error().message());
  httpx::Reply out;
  out.status = reply->status;
  for (const auto& [k, v] : reply->headers.fields()) out.headers.Add(k, v);
  auto content = ReadUpTo(*reply->body, 64 << 20);
  if (!content) return TextReply(502, content.error().message());
  out.body = std::move(*content);
  Remember(out.status, out.body);
  return out;
}

}  // namespace kv::spyglass
