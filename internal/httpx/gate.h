#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/httpx/headers.h"
#include "internal/httpx/server.h"

// What the programs' loopback hosts put in front of their handlers: a request gate
// (Host, Origin, method, content type and token checks, in the order a host wants,
// each refusal in the host's own reply form) and a route table.
namespace kv::httpx {

// One check of a gate.
enum class Check {
  // The request's method is the route's (a route of any method passes).
  kMethod,
  // Exactly one Host field, naming the host's address. Two are refused whichever of
  // them is right: the other checks would see only one.
  kHost,
  // At most one Origin field; one that names another origin than "http://" and the
  // host's address is refused (OriginRule says which missing ones pass).
  kOrigin,
  // A POST's Content-Type, in lower case, begins with "application/json".
  kContentType,
  // The gate's token test admits the request.
  kToken,
};

// How Host and Origin are compared with the host's address.
enum class AddressMatch {
  kExact,
  kIgnoreCase,  // without regard to ASCII letter case
};

// Which requests pass the Origin check without naming the host.
enum class OriginRule {
  kEmptyPasses,   // those without Origin or with an empty one
  kAbsentPasses,  // only those without Origin: an empty one is refused
};

// A request that a check refused: the reply's status and text.
struct Refusal {
  int status = 403;
  std::string text;

  bool operator==(const Refusal&) const = default;
};

struct GateOptions {
  // The checks, in the order they are made; the first that refuses answers.
  std::vector<Check> checks;
  // The host's own address, "127.0.0.1:port". Empty: no Host passes.
  std::string address;
  AddressMatch match = AddressMatch::kExact;
  OriginRule origin_rule = OriginRule::kEmptyPasses;
  // The content-type and token checks apply to paths that begin with this; empty:
  // to every path.
  std::string scope;
  // The token test of kToken: true admits.
  std::function<bool(const Request&)> token;
  // What each check answers when it refuses.
  Refusal wrong_method{405, "method not allowed"};
  Refusal wrong_host{403, "invalid host"};
  Refusal wrong_origin{403, "invalid origin"};
  Refusal wrong_type{415, "content type must be application/json"};
  Refusal wrong_token{403, "invalid session token"};
  // The reply of a refusal; unset: TextReply.
  std::function<Reply(const Refusal&)> reply;

  // Every refusal answered with `status` and `text`.
  void RefuseAllWith(int status, std::string_view text);
};

class Gate {
 public:
  explicit Gate(GateOptions options) : options_(std::move(options)) {}

  // The first check that refuses `request` for a route served with `method`
  // (empty: any method), or none when every check passes.
  std::optional<Refusal> Refuses(const Request& request, std::string_view method = {}) const;
  // The host's reply to `refusal`.
  Reply Answer(const Refusal& refusal) const;
  // The refusal reply, or none when the request passes.
  std::optional<Reply> Screen(const Request& request, std::string_view method = {}) const;
  // Checks `request`; a refused one is answered on `w`. True when it passed.
  bool Admit(const Request& request, std::string_view method, ResponseWriter& w) const;

  const GateOptions& options() const { return options_; }

 private:
  bool SameAddress(std::string_view value, std::string_view want) const;

  GateOptions options_;
};

// One row of a route table: a method (empty: any) and a path, matched exactly, or
// as a prefix of the request path when `prefix` is set (and then the request path
// must also end in `suffix`).
template <typename H>
struct Route {
  std::string method;
  std::string path;
  H handler{};
  bool prefix = false;
  std::string suffix;

  bool Matches(std::string_view p) const {
    if (!prefix) return p == path;
    return p.starts_with(path) && p.ends_with(suffix);
  }
};

// A host's routes. Exact rows are tried first, then prefix rows in table order.
template <typename H>
class RouteTable {
 public:
  RouteTable() = default;
  RouteTable(std::initializer_list<Route<H>> rows) : rows_(rows) {}

  void Add(Route<H> row) { rows_.push_back(std::move(row)); }

  // The row that takes `path`, or null.
  const Route<H>* Find(std::string_view path) const {
    for (const auto& r : rows_) {
      if (!r.prefix && r.Matches(path)) return &r;
    }
    for (const auto& r : rows_) {
      if (r.prefix && r.Matches(path)) return &r;
    }
    return nullptr;
  }

  const std::vector<Route<H>>& rows() const { return rows_; }

 private:
  std::vector<Route<H>> rows_;
};

}  // namespace kv::httpx
