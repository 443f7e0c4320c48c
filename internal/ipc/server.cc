#include "internal/ipc/server.h"

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <pthread.h>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/scope_exit.h"
#include "internal/base/wipe.h"
#include "internal/ipc/server_internal.h"
#include "internal/ipc/wire.h"

namespace kv::ipc {
namespace {

using platform::WellKnownSid;

const std::set<std::string, std::less<>>& UnprivilegedRequestTypes() {
  static const auto* types = new std::set<std::string, std::less<>>{
      "GetSettings",    "GetCommandCapabilities", "SaveSettings",
      "TestConnection", "StartBackupNow",         "AbortBackup",
      "GetStatus",      "ResumeBackup",           "ListRunLogs",
      "GetRunLog",      "GetDestinationAccess",   "StartViewHost",
      "StopViewHost",   "GetEncryptionStatus",
  };
  return *types;
}

void WriteReply(platform::PipeConnection& conn, const Response& response) {
  std::string text = JsonCompact(ToJson(response)) + "\n";
  (void)conn.Write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Clears the secrets a request carries once it has been handled.
void WipeRequest(Request& request) {
  Wipe(request.Password);
  Wipe(request.CurrentPassword);
}

Result<Request> DecodeRequest(platform::PipeConnection& conn) {
  KV_ASSIGN_OR_RETURN(std::string text, internal::ReadJsonValue(conn, kMaxRequestBytes));
  auto parsed = ParseJson(text);
  Wipe(text);
  if (!parsed) return parsed.error();
  JsonWipeGuard wipe(*parsed);
  Request request;
  if (auto r = FromJson(*parsed, request); !r) {
    WipeRequest(request);
    return r.error();
  }
  return request;
}

}  // namespace

bool CanManageCommands(const Context& ctx) { return ctx.privileged.value_or(false); }

bool IsUnprivilegedRequestType(std::string_view type) {
  return UnprivilegedRequestTypes().contains(type);
}

namespace internal {

Result<bool> TokenInWellKnownGroup(platform::AccessToken& token, WellKnownSid sid) {
  return token.CheckMembership(sid);
}

Result<ClientIdentity> AuthorizePipeClient(platform::PipeConnection& conn) {
  platform::PipeClient* client = conn.Client();
  if (client == nullptr) return Error("pipe connection has no Windows handle");
  if (auto r = client->Impersonate(); !r) {
    return Error("impersonate pipe client: " + r.error().message(), r.error());
  }
  ScopeExit revert{[client] { client->RevertToSelf(); }};
  auto token = client->OpenThreadToken();
  if (!token) {
    return Error("open pipe client token: " + token.error().message(), token.error());
  }
  KV_ASSIGN_OR_RETURN(bool interactive,
                      TokenInWellKnownGroup(**token, WellKnownSid::WinInteractiveSid));
  KV_ASSIGN_OR_RETURN(bool admin,
                      TokenInWellKnownGroup(**token, WellKnownSid::WinBuiltinAdministratorsSid));
  KV_ASSIGN_OR_RETURN(bool system, TokenInWellKnownGroup(**token, WellKnownSid::WinLocalSystemSid));
  const std::uint32_t uid = (*token)->UserId();
  if (admin || system) return ClientIdentity{true, uid};
  if (interactive) return ClientIdentity{false, uid};
  return Error("client is not a local interactive user or privileged service");
}

void ServeAuthorized(std::stop_token stop, platform::PipeConnection& conn, Handler& handler,
                     const ClientIdentity& client) {
  ScopeExit close_on_exit{[&] { conn.Close(); }};

  auto request = DecodeRequest(conn);
  if (!request) {
    WriteReply(conn, ErrorResponse(request.error().message()));
    return;
  }
  ScopeExit wipe_on_exit{[&r = *request] { WipeRequest(r); }};

  if (request->IPCVersion != kIPCVersion) {
    WriteReply(conn, ErrorResponse("unsupported ipc_version"));
    return;
  }
  if (!client.privileged && !IsUnprivilegedRequestType(request->Type)) {
    WriteReply(conn, ErrorResponse("IPC request is not authorized"));
    return;
  }
  Response response = handler.Handle(Context{stop, client.privileged, client.uid}, *request);
  response.IPCVersion = kIPCVersion;
  WriteReply(conn, response);
}

void ServeConn(std::stop_token stop, platform::PipeConnection& conn, Handler& handler,
               std::chrono::steady_clock::time_point now) {
  conn.SetDeadline(now + kConnectionDeadline);
  auto client = AuthorizePipeClient(conn);
  if (!client) {
    WriteReply(conn, ErrorResponse("IPC access denied"));
    conn.Close();
    return;
  }
  ServeAuthorized(stop, conn, handler, *client);
}

}  // namespace internal

namespace {

using Conn = std::shared_ptr<platform::PipeConnection>;

// An admitted connection and who its client is.
struct Accepted {
  Conn conn;
  internal::ClientIdentity client;
};

// The connections of one client account (or of all privileged clients): at most kMaxServingConnections served at
// once, each on a thread of its own that goes on with the next waiting one, and at
// most kMaxWaitingConnections waiting.
class ConnectionPool {
 public:
  ConnectionPool(std::stop_token stop, Handler& handler)
      : stop_(std::move(stop)), handler_(handler) {}
  ~ConnectionPool() { Shutdown(); }

  // Takes `conn` into service or into the queue; false when both are full.
  bool Submit(Conn conn, const internal::ClientIdentity& client) {
    std::lock_guard lock(mu_);
    if (shut_) return false;
    if (serving_.size() < kMaxServingConnections) return Start({std::move(conn), client});
    if (waiting_.size() >= kMaxWaitingConnections) return false;
    waiting_.push_back({std::move(conn), client});
    return true;
  }

  // Aborts the reads and writes of every connection, drops the waiting ones and
  // joins the threads. Handlers still running see the stop token.
  void Shutdown() {
    std::list<pthread_t> threads;
    {
      std::lock_guard lock(mu_);
      shut_ = true;
      for (const Accepted& a : waiting_) a.conn->Close();
      waiting_.clear();
      for (const Conn& c : serving_) c->CancelIo();
      threads.swap(threads_);
      finished_.clear();
    }
    for (pthread_t t : threads) ::pthread_join(t, nullptr);
  }

 private:
  // Called with mu_ held. False when no thread can be started now (the system is
  // out of threads or memory): the connection is then refused, and the service
  // goes on.
  bool Start(Accepted accepted) {
    ReapFinished();
    threads_.emplace_back();
    auto self = std::prev(threads_.end());
    // pthread_create rather than std::thread: a failure to start is a value here.
    Conn conn = accepted.conn;
    auto launch = std::make_unique<Launch>(Launch{this, std::move(accepted), self});
    if (::pthread_create(&*self, nullptr, &ConnectionPool::Run, launch.get()) != 0) {
      threads_.erase(self);
      return false;
    }
    launch.release();  // the thread owns it now
    serving_.insert(conn);
    return true;
  }

  // What a serving thread starts with.
  struct Launch {
    ConnectionPool* pool;
    Accepted accepted;
    std::list<pthread_t>::iterator self;
  };

  static void* Run(void* arg) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(arg));
    launch->pool->Work(std::move(launch->accepted), launch->self);
    return nullptr;
  }

  void Work(Accepted accepted, std::list<pthread_t>::iterator self) {
    for (;;) {
      internal::ServeAuthorized(stop_, *accepted.conn, handler_, accepted.client);
      std::lock_guard lock(mu_);
      serving_.erase(accepted.conn);
      if (shut_ || waiting_.empty()) {
        if (!shut_) finished_.push_back(self);
        return;
      }
      accepted = std::move(waiting_.front());
      waiting_.pop_front();
      serving_.insert(accepted.conn);
    }
  }

  // Joins the threads that have ended. Called with mu_ held; a thread listed as
  // finished has left Work's lock and returns at once.
  void ReapFinished() {
    for (auto it : finished_) {
      ::pthread_join(*it, nullptr);
      threads_.erase(it);
    }
    finished_.clear();
  }

  std::stop_token stop_;
  Handler& handler_;
  std::mutex mu_;
  bool shut_ = false;                                     // Guarded by mu_.
  std::set<Conn> serving_;                                // Guarded by mu_.
  std::deque<Accepted> waiting_;                          // Guarded by mu_.
  std::list<pthread_t> threads_;                          // Guarded by mu_.
  std::vector<std::list<pthread_t>::iterator> finished_;  // Guarded by mu_.
};

// Answers `conn` with the error `text` at once and closes it.
void Refuse(platform::PipeConnection& conn, const std::string& text) {
  conn.SetDeadline(std::chrono::steady_clock::now() + kRefusalWriteTime);
  WriteReply(conn, ErrorResponse(text));
  conn.Close();
}

}  // namespace

Result<> ListenAndServe(std::stop_token stop, Handler& handler, const ServerOptions& options) {
  platform::NamedPipes& pipes = options.pipes ? *options.pipes : platform::SystemNamedPipes();
  auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::PipeListener> listener,
                      pipes.Listen(kPipeName, kPipeSecurityDescriptor));
  std::stop_callback close_on_stop(stop, [&] { listener->Close(); });

  // Privileged clients have a pool of their own, and every other account one of
  // its own, so that no user's load keeps the service from answering another
  // user or an administrator. Accounts that may connect are the machine's login
  // users, so the pools stay few.
  ConnectionPool admins(stop, handler);
  std::map<std::uint32_t, std::unique_ptr<ConnectionPool>> users;
  auto pool_of = [&](const internal::ClientIdentity& client) -> ConnectionPool& {
    if (client.privileged) return admins;
    std::unique_ptr<ConnectionPool>& pool = users[client.uid];
    if (!pool) pool = std::make_unique<ConnectionPool>(stop, handler);
    return *pool;
  };

  for (;;) {
    auto accepted = listener->Accept(stop);
    if (!accepted) {
      listener->Close();
      admins.Shutdown();
      for (auto& [uid, pool] : users) pool->Shutdown();
      if (stop.stop_requested()) return {};
      return accepted.error();
    }
    Conn conn(std::move(*accepted));
    conn->SetDeadline(now() + kConnectionDeadline);
    // Nothing is read from a client before it is admitted.
    auto client = internal::AuthorizePipeClient(*conn);
    if (!client) {
      Refuse(*conn, "IPC access denied");
      continue;
    }
    if (!pool_of(*client).Submit(conn, *client)) Refuse(*conn, "IPC server busy");
  }
}

}  // namespace kv::ipc
