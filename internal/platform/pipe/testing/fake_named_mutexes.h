#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/pipe/named_mutex.h"

namespace kv::platform::testing {

// Named mutexes in memory for package tests: a mutex exists while a handle of it is
// open, as on Windows (a handle of an existing mutex keeps it too). Every
// CreateMutex is recorded in calls() by name. Thread-safe.
class FakeNamedMutexes final : public NamedMutexes {
 public:
  FakeNamedMutexes();

  // CreateMutex fails with this error.
  void SetError(std::optional<Error> error);
  // Whether a handle of `name` is open.
  bool Exists(const std::string& name) const;
  std::vector<std::string> calls() const;

  Result<CreatedMutex> CreateMutex(std::string_view name) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kv::platform::testing
