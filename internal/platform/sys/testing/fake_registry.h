#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/platform/sys/registry.h"

namespace kv::platform::testing {

// An in-memory registry for tests. Keys exist only where a test made them (their
// parent keys are not made); key paths and value names match without regard to
// ASCII case. Opening a missing key or reading a missing value fails with
// ERROR_FILE_NOT_FOUND, as Windows does; a root other than HKEY_LOCAL_MACHINE
// holds nothing. Counts opened and closed keys and remembers the rights of every
// open. Thread-safe.
class FakeRegistry final : public Registry {
 public:
  FakeRegistry();
  ~FakeRegistry() override;

  // Makes key `path` (with no values when it is new).
  void AddKey(std::string_view path);
  // Sets value `name` of key `path`, making the key; the Set* forms encode the
  // data as Windows stores it (texts as UTF-16LE with a terminating zero unit).
  void SetValue(std::string_view path, std::string_view name, std::uint32_t type, Bytes data);
  void SetString(std::string_view path, std::string_view name, std::string_view text,
                 std::uint32_t type = REG_SZ);
  void SetDword(std::string_view path, std::string_view name, std::uint32_t value);
  void SetQword(std::string_view path, std::string_view name, std::uint64_t value);
  // Makes every OpenKey of `path` fail with `error`.
  void FailOpen(std::string_view path, Error error);

  // Keys opened and closed so far, and the access rights of each open in order.
  int opened() const;
  int closed() const;
  std::vector<std::uint32_t> access_log() const;

  Result<std::unique_ptr<RegistryKey>> OpenKey(std::uint32_t root, std::string_view subkey,
                                               std::uint32_t access) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kv::platform::testing
