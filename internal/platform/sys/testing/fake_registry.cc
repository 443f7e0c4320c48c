/*
 * Keeps test-made keys in a map under one mutex and serves opens and reads from it. Paths and
 * names are lower-cased both when stored and when looked up, which makes matching ignore case.
 * OpenKey hands out a FakeKey with its own copy of the values, and the destructor of that key
 * reports back to the shared state.
 */
#include "internal/platform/sys/testing/fake_registry.h"

#include <optional>
#include <utility>

#include "internal/base/unicode.h"
#include "internal/platform/core/win32.h"

namespace kv::platform::testing {

// Held through shared_ptr by the registry and its open keys, because a key may outlive the
// registry and still has to count its closing.
struct FakeRegistry::State {
  struct Key {
    std::map<std::string, RegistryValue> values;  // by lower-case name
    std::optional<Error> open_error;
  };
  mutable std::mutex mu;
  std::map<std::string, Key> keys;        // by lower-case path; Guarded by mu.
  int opened = 0;                         // Guarded by mu.
  int closed = 0;                         // Guarded by mu.
  std::vector<std::uint32_t> access_log;  // Guarded by mu.
};

namespace {

class FakeKey final : public RegistryKey {
 public:
  FakeKey(std::shared_ptr<FakeRegistry::State> state, std::map<std::string, RegistryValue> values)
      : state_(std::move(state)), values_(std::move(values)) {}
  ~FakeKey() override {
    // Takes the mutex itself, so a key must not be destroyed by code that already holds it.
    std::lock_guard lock(state_->mu);
    ++state_->closed;
  }

  Result<RegistryValue> QueryValue(std::string_view name) override {
    auto it = values_.find(AsciiLower(name));
    if (it == values_.end()) return Win32Error(ERROR_FILE_NOT_FOUND);
    return it->second;
  }

 private:
  std::shared_ptr<FakeRegistry::State> state_;
  std::map<std::string, RegistryValue> values_;
};

}  // namespace

FakeRegistry::FakeRegistry() : state_(std::make_shared<State>()) {}
FakeRegistry::~FakeRegistry() = default;

void FakeRegistry::AddKey(std::string_view path) {
  std::lock_guard lock(state_->mu);
  // operator[] makes a missing key and leaves an existing one with its values.
  state_->keys[AsciiLower(path)];
}

void FakeRegistry::SetValue(std::string_view path, std::string_view name, std::uint32_t type,
                            Bytes data) {
  std::lock_guard lock(state_->mu);
  state_->keys[AsciiLower(path)].values[AsciiLower(name)] = RegistryValue{type, std::move(data)};
}

void FakeRegistry::SetString(std::string_view path, std::string_view name, std::string_view text,
                             std::uint32_t type) {
  std::u16string units = ToUtf16(text).value_or(std::u16string());
  units.push_back(u'\0');
  // Two bytes per unit, terminator included: "ab" takes 6 bytes.
  Bytes data(units.size() * 2);
  for (std::size_t i = 0; i < units.size(); ++i) {
    PutLE16(data.data() + 2 * i, static_cast<std::uint16_t>(units[i]));
  }
  // SetValue locks the mutex, which is not recursive, so the forms that call it must not hold the
  // lock.
  SetValue(path, name, type, std::move(data));
}

void FakeRegistry::SetDword(std::string_view path, std::string_view name, std::uint32_t value) {
  Bytes data(4);
  PutLE32(data.data(), value);
  SetValue(path, name, REG_DWORD, std::move(data));
}

void FakeRegistry::SetQword(std::string_view path, std::string_view name, std::uint64_t value) {
  Bytes data(8);
  PutLE64(data.data(), value);
  SetValue(path, name, REG_QWORD, std::move(data));
}

void FakeRegistry::FailOpen(std::string_view path, Error error) {
  std::lock_guard lock(state_->mu);
  // Makes the key if needed. Setting values later does not clear the error.
  state_->keys[AsciiLower(path)].open_error = std::move(error);
}

int FakeRegistry::opened() const {
  std::lock_guard lock(state_->mu);
  return state_->opened;
}

int FakeRegistry::closed() const {
  std::lock_guard lock(state_->mu);
  return state_->closed;
}

std::vector<std::uint32_t> FakeRegistry::access_log() const {
  std::lock_guard lock(state_->mu);
  return state_->access_log;
}

Result<std::unique_ptr<RegistryKey>> FakeRegistry::OpenKey(std::uint32_t root,
                                                           std::string_view subkey,
                                                           std::uint32_t access) {
  std::lock_guard lock(state_->mu);
  // Logged before the checks, so failed opens appear here although they do not count as opened.
  state_->access_log.push_back(access);
  if (root != HKEY_LOCAL_MACHINE) return Win32Error(ERROR_FILE_NOT_FOUND);
  auto it = state_->keys.find(AsciiLower(subkey));
  if (it == state_->keys.end()) return Win32Error(ERROR_FILE_NOT_FOUND);
  if (it->second.open_error) return *it->second.open_error;
  ++state_->opened;
  // The values are copied, so later Set calls do not reach a key that is already open.
  return std::make_unique<FakeKey>(state_, it->second.values);
}

}  // namespace kv::platform::testing
