/*
 * Keeps named mutexes as counts of open handles in one locked State. CreateMutex raises the count
 * and hands out a handle whose destructor lowers it, so a name exists just as long as some handle
 * does. Handles share ownership of State and may outlive the FakeNamedMutexes object.
 */
#include "internal/platform/pipe/testing/fake_named_mutexes.h"

namespace kv::platform::testing {

struct FakeNamedMutexes::State {
  mutable std::mutex mu;            // Guards everything below.
  std::map<std::string, int> open;  // name -> open handles
  std::optional<Error> error;
  std::vector<std::string> calls;
};

namespace {

class FakeMutexHandle final : public MutexHandle {
 public:
  FakeMutexHandle(std::shared_ptr<FakeNamedMutexes::State> s, std::string name)
      : s_(std::move(s)), name_(std::move(name)) {}
  ~FakeMutexHandle() override {
    std::lock_guard lock(s_->mu);
    // Erasing at zero matters because Exists tests for the key, not for its count.
    if (--s_->open[name_] == 0) s_->open.erase(name_);
  }

 private:
  std::shared_ptr<FakeNamedMutexes::State> s_;
  std::string name_;
};

// "Local\NAME" and "NAME" are one mutex.
std::string Key(std::string_view name) {
  if (name.starts_with("Local\\")) name.remove_prefix(6);
  return std::string(name);
}

}  // namespace

FakeNamedMutexes::FakeNamedMutexes() : state_(std::make_shared<State>()) {}

void FakeNamedMutexes::SetError(std::optional<Error> error) {
  std::lock_guard lock(state_->mu);
  state_->error = std::move(error);
}

bool FakeNamedMutexes::Exists(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  return state_->open.contains(Key(name));
}

std::vector<std::string> FakeNamedMutexes::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

Result<CreatedMutex> FakeNamedMutexes::CreateMutex(std::string_view name) {
  std::lock_guard lock(state_->mu);
  // Recorded before the error check and with any "Local\" prefix kept, so failed calls show up
  // too.
  state_->calls.emplace_back(name);
  if (state_->error) return *state_->error;
  const std::string key = Key(name);
  CreatedMutex created;
  // operator[] starts a new name at 0: the first call compares 0 > 0 and reports false, the second
  // compares 1 > 0 and reports true.
  created.already_existed = state_->open[key]++ > 0;
  created.handle = std::make_unique<FakeMutexHandle>(state_, key);
  return created;
}

}  // namespace kv::platform::testing
