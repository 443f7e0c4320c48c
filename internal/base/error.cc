/*
 * Builds errors as links of an immutable chain and answers questions about the whole chain. A
 * constructor fills a fresh Node and then hands it to node_ as shared and const, so copies of an
 * Error share one node. The queries start at this error and follow cause(), so the outermost match
 * wins.
 */
#include "internal/base/error.h"

#include <cstring>

namespace kv {

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  node_ = std::move(n);
}

Error::Error(const Sentinel& sentinel) : Error(sentinel, sentinel.text) {}

Error::Error(const Sentinel& sentinel, std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  // Kept as an address, so the sentinel must outlive the error.
  n->sentinel = &sentinel;
  node_ = std::move(n);
}

Error::Error(std::error_code code, std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->code = code;
  node_ = std::move(n);
}

Error::Error(std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::make_unique<Error>(cause);
  node_ = std::move(n);
}

Error::Error(const Sentinel& sentinel, std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->sentinel = &sentinel;
  n->cause = std::make_unique<Error>(cause);
  node_ = std::move(n);
}

Error Error::FromErrno(int errnum, std::string_view context) {
  // The generic category is the one std::errc belongs to, so Has(std::errc) can match this code.
  std::error_code code(errnum, std::generic_category());
  std::string text = code.message();
  if (!context.empty()) text = std::string(context) + ": " + text;
  return Error(code, std::move(text));
}

Error Error::Wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + message().size());
  text.append(context).append(": ").append(message());
  return Error(std::move(text), *this);
}

bool Error::Is(const Sentinel& sentinel) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->node_->sentinel == &sentinel) return true;
  }
  return false;
}

bool Error::Has(std::error_code code) const {
  for (const Error* e = this; e; e = e->cause()) {
    // The first test skips links without a code, so asking for an empty code gives false.
    if (e->node_->code && e->node_->code == code) return true;
  }
  return false;
}

bool Error::Has(std::errc condition) const {
  auto cond = std::make_error_condition(condition);
  for (const Error* e = this; e; e = e->cause()) {
    // Comparing a code with a condition asks their categories for equivalence, so codes from
    // another category can match too.
    if (e->node_->code && e->node_->code == cond) return true;
  }
  return false;
}

std::error_code Error::code() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->node_->code) return e->node_->code;
  }
  return {};
}

const Sentinel* Error::sentinel() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->node_->sentinel) return e->node_->sentinel;
  }
  return nullptr;
}

// The node keeps ownership; the pointer is good while an Error sharing that node lives.
const Error* Error::cause() const { return node_->cause.get(); }

}  // namespace kv
