/*
 * Decides whether a request may reach its handler by walking the configured checks in their listed
 * order and stopping at the first that fails. Refuses makes that decision, Screen has Answer turn
 * a refusal into a reply, and Admit writes that reply as well. The order matters to clients, since
 * a request wrong in two ways gets only the earlier check's answer.
 */
#include "internal/httpx/gate.h"

#include "internal/base/unicode.h"

namespace kv::httpx {

void GateOptions::RefuseAllWith(int status, std::string_view text) {
  for (Refusal* r : {&wrong_method, &wrong_host, &wrong_origin, &wrong_type, &wrong_token}) {
    *r = Refusal{status, std::string(text)};
  }
}

bool Gate::SameAddress(std::string_view value, std::string_view want) const {
  return options_.match == AddressMatch::kIgnoreCase ? EqualFoldAscii(value, want) : value == want;
}

std::optional<Refusal> Gate::Refuses(const Request& req, std::string_view method) const {
  const GateOptions& o = options_;
  // An empty scope is a prefix of every path, so it puts all requests in scope.
  const bool in_scope = req.path.starts_with(o.scope);
  for (Check check : o.checks) {
    switch (check) {
      case Check::kMethod:
        if (!method.empty() && req.method != method) return o.wrong_method;
        break;
      case Check::kHost:
        // An empty address is refused first because it would otherwise equal an empty Host.
        if (o.address.empty() || req.headers.Count("Host") != 1 ||
            !SameAddress(req.headers.Value("Host"), o.address)) {
          return o.wrong_host;
        }
        break;
      case Check::kOrigin: {
        const std::optional<std::string> origin = req.headers.Get("Origin");
        const bool passes_unnamed =
            o.origin_rule == OriginRule::kEmptyPasses ? !origin || origin->empty() : !origin;
        // A missing Origin passes under both rules, so `*origin` is read only when a field exists.
        if (req.headers.Count("Origin") > 1 ||
            (!passes_unnamed && !SameAddress(*origin, "http://" + o.address))) {
          return o.wrong_origin;
        }
        break;
      }
      case Check::kContentType:
        if (in_scope && req.method == "POST" &&
            !AsciiLower(req.headers.Value("Content-Type")).starts_with("application/json")) {
          return o.wrong_type;
        }
        break;
      case Check::kToken:
        // An unset token test refuses every request in scope.
        if (in_scope && !(o.token && o.token(req))) return o.wrong_token;
        break;
    }
  }
  return std::nullopt;
}

Reply Gate::Answer(const Refusal& refusal) const {
  if (options_.reply) return options_.reply(refusal);
  return TextReply(refusal.status, refusal.text);
}

std::optional<Reply> Gate::Screen(const Request& req, std::string_view method) const {
  if (auto refusal = Refuses(req, method)) return Answer(*refusal);
  return std::nullopt;
}

bool Gate::Admit(const Request& req, std::string_view method, ResponseWriter& w) const {
  auto reply = Screen(req, method);
  if (!reply) return true;
  (void)WriteReply(w, *reply);
  return false;
}

}  // namespace kv::httpx
