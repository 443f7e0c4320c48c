#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "internal/platform/pipe/named_pipe.h"

namespace kv::platform::testing {

// Who a fake client is, and which of the server's identity calls fail (each a
// Windows code, 0 for success).
struct FakePipeIdentity {
  bool interactive = false;
  bool administrators = false;
  bool local_system = false;
  bool no_handle = false;  // the server's end has no PipeClient
  std::uint32_t impersonate_error = 0;
  std::uint32_t open_token_error = 0;
  std::optional<WellKnownSid> failing_sid;  // CheckMembership of it fails
  std::uint32_t membership_error = 5;       // ERROR_ACCESS_DENIED
  std::uint32_t uid = 1000;                 // the token's user
};

namespace fake_pipe_internal {
struct Channel;
}

// One end of an in-memory pipe. Reads block until data arrives, the other end
// closes (0 bytes) or the deadline passes; Expire() makes the deadline pass at
// once, for tests that drive time themselves.
class FakePipeConnection : public PipeConnection {
 public:
  FakePipeConnection(std::shared_ptr<fake_pipe_internal::Channel> in,
                     std::shared_ptr<fake_pipe_internal::Channel> out,
                     std::optional<FakePipeIdentity> client);
  ~FakePipeConnection() override;

  Result<std::size_t> Read(std::span<std::uint8_t> out) override;
  Result<> Write(std::span<const std::uint8_t> data) override;
  void SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;
  PipeClient* Client() override;
  void CancelIo() override;
  void Close() override;

  // The deadline last set, and whether Close() was called.
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  bool closed() const;
  // From now on reads and writes fail with ERROR_TIMEOUT.
  void Expire();
  // Ends this side's writing only: the other end reads 0 bytes, and can still reply.
  void CloseWrite();

 private:
  std::shared_ptr<fake_pipe_internal::Channel> in_, out_;
  std::unique_ptr<PipeClient> client_;
  mutable std::mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // Guarded by mu_.
  bool expired_ = false;                                           // Guarded by mu_.
  bool closed_ = false;                                            // Guarded by mu_.
  std::atomic<bool> cancelled_{false};
};

// A connected pair: first the client's end, then the server's end, whose
// Client() shows `identity`.
std::pair<std::unique_ptr<FakePipeConnection>, std::unique_ptr<FakePipeConnection>> NewFakePipePair(
    const FakePipeIdentity& identity);

// In-memory named pipes: Dial connects to a listener of the same name in this
// object, with the identity set by SetClientIdentity.
class FakeNamedPipes : public NamedPipes {
 public:
  FakeNamedPipes();
  ~FakeNamedPipes() override;
  Result<std::unique_ptr<PipeListener>> Listen(std::string_view name,
                                               std::string_view security_descriptor) override;
  Result<std::unique_ptr<PipeConnection>> Dial(std::string_view name,
                                               const PipeDialOptions& options) override;

  void SetClientIdentity(const FakePipeIdentity& identity);
  // Whether the listening side counts as LocalSystem for dials that require it.
  void SetServerIsLocalSystem(bool yes);
  // The next `n` dials fail with ERROR_PIPE_BUSY.
  void SetBusyDials(int n);
  // The error Listen fails with (a Windows code), 0 for none.
  void SetListenError(std::uint32_t code);

  int dials() const;
  std::string last_security_descriptor() const;
  std::optional<PipeDialOptions> last_dial_options() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace kv::platform::testing
