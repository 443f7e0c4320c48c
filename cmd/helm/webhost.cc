/*
 * Serves helm's page and its JSON API over HTTP on a loopback port, under a random path prefix.
 * startWebHost opens the listener, draws the prefix, builds the WebHost, whose constructor fills
 * the route table, and only then starts the server. Serve passes a request to an asset or, through
 * wrapAPI and its gate, to a route's handler. Handlers work through the helmApplication and either
 * write their own reply or return an error, which wrapAPI turns into JSON.
 */
#include "cmd/helm/webhost.h"

#include <charconv>
#include <thread>

#include "cmd/helm/assets.h"
#include "cmd/helm/page_json.h"
#include "internal/base/random.h"
#include "internal/base/unicode.h"
#include "internal/config/codec.h"
#include "internal/httpx/gate.h"
#include "internal/httpx/headers.h"
#include "internal/httpx/server.h"
#include "internal/version/version.h"

namespace kv::helm {
namespace {

constexpr std::chrono::seconds kQuickCall{3};
// Stays below the server's write time-out of 115 s, so that a slow command test can still be
// answered, be it with a reply or with the time-out's error.
constexpr std::chrono::seconds kCommandTestCall{110};

void secureHeaders(httpx::Headers& h) {
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", kContentSecurityPolicy);
}

httpx::Reply PlainReply(httpx::Headers h, int status, std::string_view text) {
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  return {status, std::move(h), std::string(text) + "\n"};
}

void PlainText(httpx::ResponseWriter& w, httpx::Headers h, int status, std::string_view text) {
  (void)httpx::WriteReply(w, PlainReply(std::move(h), status, text));
}

void writeJSON(httpx::ResponseWriter& w, httpx::Headers h, int status, const OrderedJson& value) {
  h.Set("Content-Type", "application/json; charset=utf-8");
  (void)w.Reply(status, h, JsonCompact(value) + "\n");
}

// The security headers are set before the first check, so the 405 and 404 replies carry them too.
// A name that ends in none of the tested suffixes is sent as JavaScript, so a new kind of asset
// needs its own branch.
void serveAsset(httpx::ResponseWriter& w, const httpx::Request& req, const std::string& name) {
  httpx::Headers h;
  secureHeaders(h);
  if (req.method != "GET") return PlainText(w, h, 405, "method not allowed");
  std::optional<std::string_view> file = Asset(name);
  if (!file) return PlainText(w, h, 404, "404 page not found");
  std::string body;
  if (name.ends_with(".html")) {
    // Only HTML goes through version::HTML; the other kinds are sent byte for byte.
    body = version::HTML(*file);
    h.Set("Content-Type", "text/html; charset=utf-8");
  } else if (name.ends_with(".ico")) {
    body = std::string(*file);
    h.Set("Content-Type", "image/x-icon");
  } else if (name.ends_with(".css")) {
    body = std::string(*file);
    h.Set("Content-Type", "text/css; charset=utf-8");
  } else {
    body = std::string(*file);
    h.Set("Content-Type", "text/javascript; charset=utf-8");
  }
  (void)w.Reply(200, h, body);
}

// What an API handler gets: the request and the reply's headers (the security
// headers set); it writes its own success reply and returns its failure.
using ApiHandler =
    std::function<Result<>(const httpx::Request&, httpx::ResponseWriter&, httpx::Headers&)>;

using Route = httpx::Route<ApiHandler>;

// The request gate in front of every API route, in order: method, Host, Origin,
// content type. A request that names two hosts or two origins is refused outright:
// the checks would see only one of them.
httpx::Gate ApiGate(const std::string& address) {
  httpx::GateOptions o;
  o.checks = {httpx::Check::kMethod, httpx::Check::kHost, httpx::Check::kOrigin,
              httpx::Check::kContentType};
  o.address = address;
  // Every refusal carries the security headers too.
  o.reply = [](const httpx::Refusal& r) {
    httpx::Headers h;
    secureHeaders(h);
    return PlainReply(std::move(h), r.status, r.text);
  };
  return httpx::Gate(std::move(o));
}

// The body of a request for strict decoding: a declared length over the limit is
// refused before anything is decoded.
Result<std::string_view> BodyOf(const httpx::Request& req) {
  // A length counts only if the whole value is a number: "12x" is not refused here and is left to
  // the check of body_truncated. A number too big for 64 bits is reported as out of range and is
  // too large as well.
  if (auto declared = req.headers.Get("Content-Length")) {
    std::uint64_t n = 0;
    const std::string v(TrimSpace(*declared));
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if ((ec == std::errc() && end == v.data() + v.size() && n > kMaxBody) ||
        ec == std::errc::result_out_of_range) {
      return Error("request too large");
    }
  }
  // The server cuts a long body at the limit instead of refusing it, so this check keeps a partial
  // body from being decoded as if it were complete.
  if (req.body_truncated) return Error("request too large");
  // A view into the request, valid only as long as `req` is.
  return std::string_view(req.body);
}

// The route handlers capture `this`, and app_ is a reference the host does not own, so the
// application has to outlive the host.
class WebHost final : public webHost {
 public:
  WebHost(helmApplication& app, std::function<void()> close_window, std::string address,
          std::string prefix)
      : app_(app),
        close_window_(std::move(close_window)),
        address_(std::move(address)),
        prefix_(std::move(prefix)),
        url_("http://" + address_ + prefix_),
        gate_(ApiGate(address_)) {
    AddRoutes();
  }

  // Running handlers use the members, so they have to end before the members are destroyed.
  ~WebHost() override { Close(); }

  const std::string& URL() const override { return url_; }

  // May be called repeatedly: a later call finds server_ empty and returns. The lock is held
  // during the wait, so a second caller returns only once the server is down. A handler must not
  // call this on its own thread, since it would wait for itself.
  void Close() override {
    std::lock_guard lock(close_mu_);
    if (!server_) return;
    server_->Close();
    server_.reset();  // waits for the handlers that still run
  }

  // Runs once, before startWebHost hands out the host; nobody else can call Close yet, so server_
  // is set without the lock.
  void Start(httpx::Listener listener) {
    httpx::ServerOptions options;
    options.read_header_timeout = std::chrono::seconds(5);
    options.read_timeout = std::chrono::seconds(15);
    options.write_timeout = std::chrono::seconds(115);
    options.idle_timeout = std::chrono::seconds(30);
    options.max_body_bytes = kMaxBody;
    // A body over the limit still reaches the handler, cut and marked, which lets BodyOf answer
    // with the API's own JSON error.
    options.body_limit = httpx::BodyLimit::kTruncate;
    server_ = std::make_unique<httpx::Server>(
        options, [this](const httpx::Request& req, httpx::ResponseWriter& w) { Serve(req, w); });
    server_->Start(std::move(listener));
  }

 private:
  // With the prefix "/abc/", "/abc" is redirected to "/abc/", "/abc/" is the index page,
  // "/abc/app.css" an asset and "/abc/api/status" a route. A path outside the prefix is not found.
  void Serve(const httpx::Request& req, httpx::ResponseWriter& w) {
    const std::string& path = req.path;
    if (path + "/" == prefix_) {
      httpx::Headers h;
      h.Set("Location", prefix_);
      h.Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Reply(301, h, "<a href=\"" + prefix_ + "\">Moved Permanently</a>.\n\n");
      return;
    }
    if (!path.starts_with(prefix_)) {
      (void)httpx::NotFound(w);
      return;
    }
    const std::string rest = path.substr(prefix_.size());
    if (rest.empty()) return serveAsset(w, req, "index.html");
    // Only listed names get to Asset, so a new asset has to be added here too.
    if (rest == "app.css" || rest == "favicon.ico" || rest == "app.js") {
      return serveAsset(w, req, rest);
    }
    // Looked up by the full path, because Api registers routes with the prefix.
    if (const Route* route = routes_.Find(path)) return wrapAPI(*route, req, w);
    (void)httpx::NotFound(w);
  }

  // The request gate in front of every API route.
  void wrapAPI(const Route& route, const httpx::Request& req, httpx::ResponseWriter& w) {
    // Admit has already written the refusal when it returns false, so nothing more may be sent.
    if (!gate_.Admit(req, route.method, w)) return;
    httpx::Headers h;
    secureHeaders(h);
    // A handler that returns an error must not have written a reply, as one is written for it
    // below.
    Result<> r = route.handler(req, w, h);
    if (r) return;
    OrderedJson body = OrderedJson::object();
    body["ok"] = false;
    // An error that carries a confirmation text becomes 409 with "confirmation" instead of
    // "error"; other failures are 400 with their message.
    if (auto confirmation = ConfirmationText(r.error())) {
      body["confirmation"] = *confirmation;
      return writeJSON(w, h, 409, body);
    }
    body["error"] = r.error().message();
    writeJSON(w, h, 400, body);
  }

  // A route that relays one pipe request and answers the service's reply.
  ApiHandler Relay(std::string type, std::chrono::milliseconds timeout) {
    // The type and the time-out are captured by value because the handler lives in the route table
    // long after this call. A service reply with ok false is still status 200; only a failed call
    // is an error.
    return [this, type, timeout](const httpx::Request&, httpx::ResponseWriter& w,
                                 httpx::Headers& h) -> Result<> {
      KV_ASSIGN_OR_RETURN(ipc::Response reply, app_.Call(RequestOf(type), timeout));
      writeJSON(w, h, 200, ipc::ToJson(reply));
      return {};
    };
  }

  // The body is optional: when it is absent, too large or does not decode, `in` keeps its initial
  // values and the request is made with those. Whether that is enough is left to app_.operation,
  // whose error comes back through wrapAPI.
  ApiHandler JobRoute(std::string type) {
    return [this, type](const httpx::Request& req, httpx::ResponseWriter& w,
                        httpx::Headers& h) -> Result<> {
      startInput in;
      if (req.has_body) {
        if (auto body = BodyOf(req)) {
          if (auto decoded = DecodeStartInput(*body)) in = std::move(*decoded);
        }
      }
      KV_ASSIGN_OR_RETURN(ipc::Response reply,
                          app_.operation(type, in.currentPassword, in.confirmed));
      writeJSON(w, h, 200, ipc::ToJson(reply));
      return {};
    };
  }

  // An API route: the prefix, "api/" and `name`.
  void Api(std::string_view name, std::string method, ApiHandler handler) {
    // With the prefix "/abc/", the name "status" is registered as "/abc/api/status".
    routes_.Add({std::move(method), prefix_ + "api/" + std::string(name), std::move(handler)});
  }

  void AddRoutes() {
    Api("bootstrap", "GET",
        [this](const httpx::Request&, httpx::ResponseWriter& w, httpx::Headers& h) -> Result<> {
          writeJSON(w, h, 200, ToJson(app_.bootstrap()));
          return {};
        });
    Api("status", "GET", Relay("GetStatus", kQuickCall));
    Api("logs", "GET", Relay("ListRunLogs", kQuickCall));
    Api("log", "GET",
        [this](const httpx::Request& req, httpx::ResponseWriter& w, httpx::Headers& h) -> Result<> {
          const std::string name = httpx::QueryValue(req.query, "name");
          // Refused here, so a request without a name costs no pipe call.
          if (name.empty()) return Error("ログ名がありません");
          ipc::Request r = RequestOf("GetRunLog");
          r.LogName = name;
          KV_ASSIGN_OR_RETURN(ipc::Response reply, app_.Call(std::move(r), kQuickCall));
          writeJSON(w, h, 200, ipc::ToJson(reply));
          return {};
        });
    Api("settings", "POST",
        [this](const httpx::Request& req, httpx::ResponseWriter& w, httpx::Headers& h) -> Result<> {
          KV_ASSIGN_OR_RETURN(std::string_view body, BodyOf(req));
          // Strict decoding comes before save, so a body with an unknown key changes no settings.
          KV_ASSIGN_OR_RETURN(saveInput in, DecodeSaveInput(body));
          KV_ASSIGN_OR_RETURN(ipc::Response reply, app_.save(std::move(in)));
          writeJSON(w, h, 200, ipc::ToJson(reply));
          return {};
        });
    Api("commands/test", "POST",
        [this](const httpx::Request& req, httpx::ResponseWriter& w, httpx::Headers& h) -> Result<> {
          KV_ASSIGN_OR_RETURN(std::string_view body, BodyOf(req));
          KV_ASSIGN_OR_RETURN(config::Command command, DecodeCommand(body));
          ipc::Request r = RequestOf("TestCommand");
          r.Command = std::move(command);
          // Uses the long time-out, as the reply comes only after the command has been tested.
          KV_ASSIGN_OR_RETURN(ipc::Response reply, app_.Call(std::move(r), kCommandTestCall));
          writeJSON(w, h, 200, ipc::ToJson(reply));
          return {};
        });
    Api("connection/test", "POST", Relay("TestConnection", kDefaultCallTimeout));
    Api("encryption", "GET", Relay("GetEncryptionStatus", kDefaultCallTimeout));
    Api("native/credentials", "POST",
        [this](const httpx::Request& req, httpx::ResponseWriter& w, httpx::Headers& h) -> Result<> {
          KV_ASSIGN_OR_RETURN(std::string_view body, BodyOf(req));
          KV_ASSIGN_OR_RETURN(credentialRequest in, DecodeCredentialRequest(body));
          auto entered = app_.prompt(in);
          OrderedJson j = OrderedJson::object();
          // A dismissed prompt is a normal outcome with status 200. It is tested before the
          // general error, which would turn it into a 400.
          if (!entered && entered.error().Is(errCredentialPromptCanceled)) {
            j["cancelled"] = true;
            writeJSON(w, h, 200, j);
            return {};
          }
          if (!entered) return entered.error();
          // The password itself is not sent to the page. It is stored in the application and the
          // page gets a token, which the settings route accepts as "credentialToken".
          KV_ASSIGN_OR_RETURN(std::string token,
                              app_.storeCredential(std::move(entered->password)));
          j["cancelled"] = false;
          j["credentialToken"] = token;
          j["domain"] = entered->domain;
          j["username"] = entered->username;
          writeJSON(w, h, 200, j);
          return {};
        });
    Api("sources/warnings", "POST",
        [this](const httpx::Request& req, httpx::ResponseWriter& w, httpx::Headers& h) -> Result<> {
          KV_ASSIGN_OR_RETURN(std::string_view body, BodyOf(req));
          KV_ASSIGN_OR_RETURN(warningInput in, DecodeWarningInput(body));
          OrderedJson j = OrderedJson::object();
          j["message"] = app_.warningsFor(in.paths);
          writeJSON(w, h, 200, j);
          return {};
        });
    // The three job routes differ only in the request type; each takes the same optional body.
    Api("jobs/start", "POST", JobRoute("StartBackupNow"));
    Api("jobs/resume", "POST", JobRoute("ResumeBackup"));
    Api("jobs/abort", "POST", JobRoute("AbortBackup"));
    Api("close", "POST",
        [this](const httpx::Request&, httpx::ResponseWriter& w, httpx::Headers& h) -> Result<> {
          OrderedJson j = OrderedJson::object();
          j["ok"] = true;
          writeJSON(w, h, 200, j);
          // Started after the reply is written, and on its own thread, because closing may lead to
          // Close, which waits for this very handler. The thread runs a copy of the function and
          // so does not depend on the member.
          if (close_window_) std::thread(close_window_).detach();
          return {};
        });
  }

  helmApplication& app_;
  std::function<void()> close_window_;
  const std::string address_;
  const std::string prefix_;
  const std::string url_;
  const httpx::Gate gate_;
  httpx::RouteTable<ApiHandler> routes_;  // Filled once before serving.
  std::mutex close_mu_;                   // Guards server_ against concurrent closes.
  std::unique_ptr<httpx::Server> server_;
};

}  // namespace

Result<std::unique_ptr<webHost>> startWebHost(helmApplication& app,
                                              std::function<void()> close_window) {
  // Port 0 lets the system pick a free port; listener.address() then names the real one.
  KV_ASSIGN_OR_RETURN(httpx::Listener listener, httpx::Listener::Listen("127.0.0.1:0"));
  Bytes raw(32);
  if (auto r = SecureRandom().Fill(raw); !r) {
    // No server owns the listener yet, so this way out has to close it itself.
    listener.Close();
    return r.error();
  }
  // The 32 bytes give 256 random bits, written in an alphabet that needs no escaping in a path. A
  // request that does not know the prefix gets nothing but "not found".
  const std::string prefix = "/" + Base64URL(raw) + "/";
  // The address is read here, before the next statement moves the listener into the server.
  auto host = std::make_unique<WebHost>(app, std::move(close_window), listener.address(), prefix);
  host->Start(std::move(listener));
  return std::unique_ptr<webHost>(std::move(host));
}

}  // namespace kv::helm
