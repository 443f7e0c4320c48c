/*
 * Simulates named pipes in memory, with mutexes and condition variables in place of system
 * objects. Dial builds two connection ends over a crossed pair of byte channels, returns the
 * client's end and queues the server's end for the listener's Accept. A write appends to one
 * channel and wakes the reader at the other end. Settings, counters and the listener map sit in
 * one Shared block that the listeners co-own, so a listener may outlive the FakeNamedPipes that
 * made it.
 */
#include "internal/platform/pipe/testing/fake_named_pipe.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/platform/core/win32.h"

namespace kv::platform::testing {
namespace fake_pipe_internal {

// One direction of a pipe.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::uint8_t> bytes;  // Guarded by mu.
  // Bytes queued before closing stay readable; closing only refuses new ones and ends the waiting.
  bool closed = false;             // Guarded by mu.
};

}  // namespace fake_pipe_internal

using fake_pipe_internal::Channel;

namespace {

class FakeToken : public AccessToken {
 public:
  explicit FakeToken(FakePipeIdentity id) : id_(id) {}
  Result<bool> CheckMembership(WellKnownSid sid) override {
    // An empty failing_sid equals no SID, so by default the switch decides.
    if (id_.failing_sid == sid) return Win32Error(id_.membership_error);
    switch (sid) {
      case WellKnownSid::WinInteractiveSid:
        return id_.interactive;
      case WellKnownSid::WinBuiltinAdministratorsSid:
        return id_.administrators;
      case WellKnownSid::WinLocalSystemSid:
        return id_.local_system;
    }
    return false;
  }
  std::uint32_t UserId() override { return id_.uid; }

 private:
  FakePipeIdentity id_;
};

class FakeClient : public PipeClient {
 public:
  explicit FakeClient(FakePipeIdentity id) : id_(id) {}
  Result<> Impersonate() override {
    // A failure leaves impersonating_ as it was, so after a failed first attempt OpenThreadToken
    // still reports ERROR_NO_TOKEN.
    if (id_.impersonate_error) return Win32Error(id_.impersonate_error);
    impersonating_ = true;
    return {};
  }
  Result<std::unique_ptr<AccessToken>> OpenThreadToken() override {
    if (!impersonating_) return Win32Error(ERROR_NO_TOKEN);
    if (id_.open_token_error) return Win32Error(id_.open_token_error);
    // The token holds its own copy of the identity and stays usable after RevertToSelf or after
    // the client object is gone.
    return std::unique_ptr<AccessToken>(new FakeToken(id_));
  }
  void RevertToSelf() override { impersonating_ = false; }

 private:
  FakePipeIdentity id_;
  std::atomic<bool> impersonating_{false};
};

}  // namespace

FakePipeConnection::FakePipeConnection(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out,
                                       std::optional<FakePipeIdentity> client)
    : in_(std::move(in)), out_(std::move(out)) {
  // Client() returns null both for the client's end, which is built without an identity, and for a
  // server's end whose identity sets no_handle.
  if (client && !client->no_handle) client_ = std::make_unique<FakeClient>(*client);
}

FakePipeConnection::~FakePipeConnection() { Close(); }

// Checks this end's state under mu_, releases it, then waits on the channel's mutex. The methods
// here do not hold both mutexes at once, which rules out a lock-order deadlock between the two
// ends. The deadline is copied first, so a SetDeadline during the wait counts from the next Read.
Result<std::size_t> FakePipeConnection::Read(std::span<std::uint8_t> out) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Win32Error(ERROR_INVALID_HANDLE);
    if (expired_) return Win32Error(ERROR_TIMEOUT);
    deadline = deadline_;
  }
  std::unique_lock lock(in_->mu);
  auto ready = [&] { return !in_->bytes.empty() || in_->closed || cancelled_.load(); };
  if (deadline) {
    if (!in_->cv.wait_until(lock, *deadline, ready)) return Win32Error(ERROR_TIMEOUT);
  } else {
    in_->cv.wait(lock, ready);
  }
  // Cancelling wins over queued bytes, which stay in the channel.
  if (cancelled_.load()) return Win32Error(ERROR_OPERATION_ABORTED);
  // Takes what is there without waiting to fill the buffer: 2 queued bytes and room for 8 give 2.
  // On a closed channel the leftovers come out first, and only an empty queue gives 0, the end of
  // the stream.
  std::size_t n = std::min(out.size(), in_->bytes.size());
  std::copy_n(in_->bytes.begin(), n, out.begin());
  in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

Result<> FakePipeConnection::Write(std::span<const std::uint8_t> data) {
  if (cancelled_.load()) return Win32Error(ERROR_OPERATION_ABORTED);
  {
    std::lock_guard lock(mu_);
    if (closed_) return Win32Error(ERROR_INVALID_HANDLE);
    if (expired_) return Win32Error(ERROR_TIMEOUT);
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
      return Win32Error(ERROR_TIMEOUT);
    }
  }
  std::lock_guard lock(out_->mu);
  // Set by the other end's Close, which closes both directions, or by this end's own CloseWrite.
  // The queue has no size limit, so a write does not wait for the reader.
  if (out_->closed) return Win32Error(ERROR_NO_DATA);
  out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
  out_->cv.notify_all();
  return {};
}

void FakePipeConnection::SetDeadline(std::optional<std::chrono::steady_clock::time_point> d) {
  std::lock_guard lock(mu_);
  deadline_ = d;
}

PipeClient* FakePipeConnection::Client() { return client_.get(); }

void FakePipeConnection::CancelIo() {
  // The flag is set before the lock is taken, so a reader either sees it in its wait condition or
  // is already waiting and gets the notification. It is not reset, so later reads and writes fail
  // too.
  cancelled_.store(true);
  std::lock_guard lock(in_->mu);
  in_->cv.notify_all();
}

void FakePipeConnection::Close() {
  {
    std::lock_guard lock(mu_);
    // Makes a second call harmless; the destructor calls Close again after an explicit one.
    if (closed_) return;
    closed_ = true;
  }
  // Closing both directions lets the other end read what is left and then 0 bytes, while its
  // writes fail with ERROR_NO_DATA.
  for (Channel* c : {in_.get(), out_.get()}) {
    std::lock_guard lock(c->mu);
    c->closed = true;
    c->cv.notify_all();
  }
}

std::optional<std::chrono::steady_clock::time_point> FakePipeConnection::deadline() const {
  std::lock_guard lock(mu_);
  return deadline_;
}

bool FakePipeConnection::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void FakePipeConnection::Expire() {
  {
    std::lock_guard lock(mu_);
    expired_ = true;
  }
  std::lock_guard lock(in_->mu);
  in_->cv.notify_all();
}

// Leaves closed_ and in_ alone, so this end can still read the reply and a later Close still does
// its full work.
void FakePipeConnection::CloseWrite() {
  std::lock_guard lock(out_->mu);
  out_->closed = true;
  out_->cv.notify_all();
}

std::pair<std::unique_ptr<FakePipeConnection>, std::unique_ptr<FakePipeConnection>> NewFakePipePair(
    const FakePipeIdentity& identity) {
  auto to_server = std::make_shared<Channel>();
  auto to_client = std::make_shared<Channel>();
  // The channels are crossed: what one end has as `in` the other has as `out`. Swapping a pair
  // here would make an end read its own writes.
  auto client = std::make_unique<FakePipeConnection>(to_client, to_server, std::nullopt);
  auto server = std::make_unique<FakePipeConnection>(to_server, to_client, identity);
  return {std::move(client), std::move(server)};
}

// Listeners by name and the dial settings.
struct FakeNamedPipes::Shared {
  // Owned jointly by the map and the listener, and guarded by Shared::mu. A listener replaced in
  // the map therefore keeps its own queue.
  struct Queue {
    std::deque<std::unique_ptr<PipeConnection>> pending;
    bool closed = false;
  };
  std::mutex mu;
  // One condition variable serves the listeners of every name, hence notify_all: waking a single
  // waiter could pick one whose queue is still empty.
  std::condition_variable cv;
  std::map<std::string, std::shared_ptr<Queue>> listeners;  // Guarded by mu.
  FakePipeIdentity identity;                                // Guarded by mu.
  bool server_is_system = true;                             // Guarded by mu.
  int busy = 0;                                             // Guarded by mu.
  std::uint32_t listen_error = 0;                           // Guarded by mu.
  int dials = 0;                                            // Guarded by mu.
  std::string last_sddl;                                    // Guarded by mu.
  std::optional<PipeDialOptions> last_options;              // Guarded by mu.
};

namespace {

class FakeListener : public PipeListener {
 public:
  FakeListener(std::shared_ptr<FakeNamedPipes::Shared> shared, std::string name,
               std::shared_ptr<FakeNamedPipes::Shared::Queue> queue)
      : shared_(std::move(shared)), name_(std::move(name)), queue_(std::move(queue)) {}
  ~FakeListener() override { Close(); }

  Result<std::unique_ptr<PipeConnection>> Accept(std::stop_token stop) override {
    // Must be declared before the lock. If stop was already requested, the callback runs right
    // here on this thread and locks the same mutex. On return the lock is released first, and only
    // then does the callback's destructor wait for a callback still running elsewhere; the reverse
    // order could deadlock.
    std::stop_callback wake(stop, [this] {
      std::lock_guard l(shared_->mu);
      shared_->cv.notify_all();
    });
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(
        lock, [&] { return stop.stop_requested() || queue_->closed || !queue_->pending.empty(); });
    // A stop or close wins over a pending connection, which then stays queued or has been dropped
    // by Close.
    if (stop.stop_requested() || queue_->closed) return Win32Error(ERROR_OPERATION_ABORTED);
    auto conn = std::move(queue_->pending.front());
    queue_->pending.pop_front();
    return conn;
  }

  void Close() override {
    std::lock_guard lock(shared_->mu);
    if (queue_->closed) return;
    queue_->closed = true;
    // Destroys the server ends nobody accepted, which closes them, so their clients read 0 bytes
    // instead of waiting on.
    queue_->pending.clear();
    auto it = shared_->listeners.find(name_);
    // A later Listen of the same name replaces the map entry; comparing queues keeps the older
    // listener from removing the newer one.
    if (it != shared_->listeners.end() && it->second == queue_) shared_->listeners.erase(it);
    shared_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeNamedPipes::Shared> shared_;
  std::string name_;
  std::shared_ptr<FakeNamedPipes::Shared::Queue> queue_;
};

}  // namespace

FakeNamedPipes::FakeNamedPipes() : shared_(std::make_shared<Shared>()) {}
FakeNamedPipes::~FakeNamedPipes() = default;

Result<std::unique_ptr<PipeListener>> FakeNamedPipes::Listen(std::string_view name,
                                                             std::string_view sddl) {
  std::lock_guard lock(shared_->mu);
  // Recorded before the error check, so a test can inspect the descriptor of a failed Listen as
  // well.
  shared_->last_sddl = std::string(sddl);
  if (shared_->listen_error) return Win32Error(shared_->listen_error);
  auto queue = std::make_shared<Shared::Queue>();
  shared_->listeners[std::string(name)] = queue;
  return std::unique_ptr<PipeListener>(new FakeListener(shared_, std::string(name), queue));
}

Result<std::unique_ptr<PipeConnection>> FakeNamedPipes::Dial(std::string_view name,
                                                             const PipeDialOptions& options) {
  std::lock_guard lock(shared_->mu);
  // Counts failed dials too, and the options are stored before any check.
  ++shared_->dials;
  shared_->last_options = options;
  // Comes before the lookup, so busy dials need no listener: after SetBusyDials(2) two dials fail
  // and the third goes on to the map.
  if (shared_->busy > 0) {
    --shared_->busy;
    return Win32Error(ERROR_PIPE_BUSY);
  }
  auto it = shared_->listeners.find(std::string(name));
  if (it == shared_->listeners.end()) return Win32Error(ERROR_FILE_NOT_FOUND);
  if (options.require_local_system_server && !shared_->server_is_system) {
    return Win32Error(ERROR_ACCESS_DENIED, "pipe server is not LocalSystem");
  }
  // The identity is copied into the server's end now; a later SetClientIdentity affects only later
  // dials.
  auto [client, server] = NewFakePipePair(shared_->identity);
  // The dial succeeds without waiting for Accept, and whatever the client writes meanwhile is held
  // in the channel.
  it->second->pending.push_back(std::move(server));
  shared_->cv.notify_all();
  return std::unique_ptr<PipeConnection>(std::move(client));
}

void FakeNamedPipes::SetClientIdentity(const FakePipeIdentity& identity) {
  std::lock_guard lock(shared_->mu);
  shared_->identity = identity;
}

void FakeNamedPipes::SetServerIsLocalSystem(bool yes) {
  std::lock_guard lock(shared_->mu);
  shared_->server_is_system = yes;
}

void FakeNamedPipes::SetBusyDials(int n) {
  std::lock_guard lock(shared_->mu);
  shared_->busy = n;
}

// Stays in force for later Listen calls until set back to 0, unlike the busy count, which dials
// use up.
void FakeNamedPipes::SetListenError(std::uint32_t code) {
  std::lock_guard lock(shared_->mu);
  shared_->listen_error = code;
}

int FakeNamedPipes::dials() const {
  std::lock_guard lock(shared_->mu);
  return shared_->dials;
}

std::string FakeNamedPipes::last_security_descriptor() const {
  std::lock_guard lock(shared_->mu);
  return shared_->last_sddl;
}

// Empty until the first Dial, which lets a test tell "not dialled" from default options.
std::optional<PipeDialOptions> FakeNamedPipes::last_dial_options() const {
  std::lock_guard lock(shared_->mu);
  return shared_->last_options;
}

}  // namespace kv::platform::testing
