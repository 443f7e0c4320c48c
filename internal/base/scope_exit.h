#pragma once

#include <utility>

namespace kv {

// Runs `f` once when the scope that holds it ends, on every way out: the cleanup
// of a step that has no owner type of its own (`ScopeExit close{[&] { c.Close(); }};`).
// Guards in one scope run in the reverse order of their declaration. `f` must not
// throw; what it returns is dropped.
template <class F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { (void)f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

template <class F>
ScopeExit(F) -> ScopeExit<F>;

}  // namespace kv
