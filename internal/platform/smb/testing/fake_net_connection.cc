#include "internal/platform/smb/testing/fake_net_connection.h"

#include "internal/base/unicode.h"
#include "internal/platform/core/native_path.h"

namespace kv::platform::testing {
namespace {

// Keeps a null pointer (nothing) apart from an empty string (a value), so tests can tell the two
// apart.
std::optional<std::string> Text(const char16_t* s) {
  if (s == nullptr) return std::nullopt;
  return FromUtf16(std::u16string_view(s));
}

}  // namespace

FakeNetConnections::~FakeNetConnections() {
  // Covers mapped roots whether or not a connection to them ever succeeded.
  for (const auto& [root, folder] : shares_) UnregisterShare(root);
}

void FakeNetConnections::Script(std::vector<std::uint32_t> codes, std::uint32_t then) {
  std::lock_guard lock(mu_);
  // Replaces codes left over from an earlier script. After Script({5, 0}, 7) the calls return 5,
  // 0, 7, 7 and so on.
  script_.assign(codes.begin(), codes.end());
  then_ = then;
}

void FakeNetConnections::MapShare(const std::string& root, const std::string& native_folder) {
  std::lock_guard lock(mu_);
  shares_[root] = native_folder;
}

void FakeNetConnections::SetCancelResult(std::uint32_t code) {
  std::lock_guard lock(mu_);
  cancel_result_ = code;
}

std::vector<FakeNetConnections::AddCall> FakeNetConnections::adds() const {
  std::lock_guard lock(mu_);
  return adds_;
}

std::vector<FakeNetConnections::CancelCall> FakeNetConnections::cancels() const {
  std::lock_guard lock(mu_);
  return cancels_;
}

std::vector<std::string> FakeNetConnections::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::uint32_t FakeNetConnections::AddConnection2(const NetResource& resource,
                                                 const char16_t* password,
                                                 const char16_t* user_name, std::uint32_t flags) {
  std::lock_guard lock(mu_);
  AddCall call{Text(resource.remote_name).value_or(""), resource.type, Text(user_name),
               Text(password), flags};
  log_.push_back("add " + call.remote_name);
  adds_.push_back(call);
  std::uint32_t code = then_;
  if (!script_.empty()) {
    code = script_.front();
    script_.pop_front();
  }
  if (code == 0) {
    for (const auto& [root, folder] : shares_) {
      // Ignores case, but registers the root as spelled in MapShare, which is the spelling the
      // destructor unregisters.
      if (EqualFold(root, call.remote_name)) (void)RegisterShare(root, folder);
    }
  }
  return code;
}

std::uint32_t FakeNetConnections::CancelConnection2(const char16_t* name, std::uint32_t flags,
                                                    bool force) {
  std::lock_guard lock(mu_);
  CancelCall call{Text(name).value_or(""), flags, force};
  log_.push_back("cancel " + call.name);
  cancels_.push_back(call);
  return cancel_result_;
}

}  // namespace kv::platform::testing
