#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/smb/net_connection.h"

namespace kv::platform::testing {

// NetConnections for tests: answers AddConnection2 with scripted codes, records
// every call, and for a successful connection of a mapped share registers its
// folder so that NativePath resolves paths under it. Thread-safe.
class FakeNetConnections final : public NetConnections {
 public:
  struct AddCall {
    std::string remote_name;
    std::uint32_t type = 0;
    std::optional<std::string> user_name;  // nothing for a null pointer
    std::optional<std::string> password;
    std::uint32_t flags = 0;
  };
  struct CancelCall {
    std::string name;
    std::uint32_t flags = 0;
    bool force = false;
  };

  ~FakeNetConnections() override;

  // The results of the next AddConnection2 calls, in order; once they are used
  // up every call gets `then`.
  void Script(std::vector<std::uint32_t> codes, std::uint32_t then = 0);
  // Registers `native_folder` for share `root` whenever a connection of it succeeds.
  void MapShare(const std::string& root, const std::string& native_folder);
  // The result of every CancelConnection2 call (ERROR_NOT_CONNECTED by default).
  void SetCancelResult(std::uint32_t code);

  std::vector<AddCall> adds() const;
  std::vector<CancelCall> cancels() const;
  // Add and cancel calls in the order they came, as "add NAME" and "cancel NAME".
  std::vector<std::string> log() const;

  std::uint32_t AddConnection2(const NetResource& resource, const char16_t* password,
                               const char16_t* user_name, std::uint32_t flags) override;
  std::uint32_t CancelConnection2(const char16_t* name, std::uint32_t flags, bool force) override;

 private:
  mutable std::mutex mu_;
  std::deque<std::uint32_t> script_;           // Guarded by mu_.
  std::uint32_t then_ = 0;                     // Guarded by mu_.
  std::uint32_t cancel_result_ = 2250;         // Guarded by mu_.
  std::map<std::string, std::string> shares_;  // Guarded by mu_.
  std::vector<AddCall> adds_;                  // Guarded by mu_.
  std::vector<CancelCall> cancels_;            // Guarded by mu_.
  std::vector<std::string> log_;               // Guarded by mu_.
};

}  // namespace kv::platform::testing
