#include "internal/ipc/server.h"

#include <atomic>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/wipe.h"
#include "internal/ipc/server_internal.h"
#include "internal/ipc/wire.h"

namespace kv::ipc {
namespace {

using platform::WellKnownSid;

const std::set<std::string, std::less<>>& UnprivilegedRequestTypes() {
  static const auto* types = new std::set<std::string, std::less<>>{
      "GetSettings",     "GetCommandCapabilities", "SaveSettings",         "TestConnection",
      "StartBackupNow",  "AbortBackup",            "GetStatus",            "ResumeBackup",
      "ListRunLogs",     "GetRunLog",              "GetDestinationAccess", "StartViewHost",
      "StopViewHost",    "GetEncryptionStatus",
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
  KV_ASSIGN_OR_RETURN(std::string text, internal::ReadJsonValue(conn));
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

Result<bool> AuthorizePipeClient(platform::PipeConnection& conn) {
  platform::PipeClient* client = conn.Client();
  if (client == nullptr) return Error("pipe connection has no Windows handle");
  if (auto r = client->Impersonate(); !r) {
    return Error("impersonate pipe client: " + r.error().message(), r.error());
  }
  struct Revert {
    platform::PipeClient* c;
    ~Revert() { c->RevertToSelf(); }
  } revert{client};
  auto token = client->OpenThreadToken();
  if (!token) {
    return Error("open pipe client token: " + token.error().message(), token.error());
  }
  KV_ASSIGN_OR_RETURN(bool interactive,
                      TokenInWellKnownGroup(**token, WellKnownSid::WinInteractiveSid));
  KV_ASSIGN_OR_RETURN(bool admin,
                      TokenInWellKnownGroup(**token, WellKnownSid::WinBuiltinAdministratorsSid));
  KV_ASSIGN_OR_RETURN(bool system, TokenInWellKnownGroup(**token, WellKnownSid::WinLocalSystemSid));
  if (admin || system) return true;
  if (interactive) return false;
  return Error("client is not a local interactive user or privileged service");
}

void ServeConn(std::stop_token stop, platform::PipeConnection& conn, Handler& handler,
               std::chrono::steady_clock::time_point now) {
  struct CloseOnExit {
    platform::PipeConnection& c;
    ~CloseOnExit() { c.Close(); }
  } close_on_exit{conn};
  conn.SetDeadline(now + kConnectionDeadline);

  auto request = DecodeRequest(conn);
  if (!request) {
    WriteReply(conn, ErrorResponse(request.error().message()));
    return;
  }
  struct WipeOnExit {
    Request& r;
    ~WipeOnExit() { WipeRequest(r); }
  } wipe_on_exit{*request};

  auto privileged = AuthorizePipeClient(conn);
  if (!privileged) {
    WriteReply(conn, ErrorResponse("IPC access denied"));
    return;
  }
  if (request->IPCVersion != kIPCVersion) {
    WriteReply(conn, ErrorResponse("unsupported ipc_version"));
    return;
  }
  if (!*privileged && !IsUnprivilegedRequestType(request->Type)) {
    WriteReply(conn, ErrorResponse("IPC request is not authorized"));
    return;
  }
  Response response = handler.Handle(Context{stop, *privileged}, *request);
  response.IPCVersion = kIPCVersion;
  WriteReply(conn, response);
}

}  // namespace internal

Result<> ListenAndServe(std::stop_token stop, Handler& handler, const ServerOptions& options) {
  platform::NamedPipes& pipes = options.pipes ? *options.pipes : platform::SystemNamedPipes();
  auto now = options.now ? options.now : [] { return std::chrono::steady_clock::now(); };
  KV_ASSIGN_OR_RETURN(std::unique_ptr<platform::PipeListener> listener,
                      pipes.Listen(kPipeName, kPipeSecurityDescriptor));
  std::stop_callback close_on_stop(stop, [&] { listener->Close(); });

  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  auto reap = [&](bool all) {
    for (auto it = workers.begin(); it != workers.end();) {
      if (all || it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
  };

  for (;;) {
    auto conn = listener->Accept(stop);
    if (!conn) {
      listener->Close();
      reap(true);
      if (stop.stop_requested()) return {};
      return conn.error();
    }
    reap(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<platform::PipeConnection> c(std::move(*conn));
    auto started = now();
    workers.push_back(Worker{std::thread([stop, c, &handler, started, done] {
                               internal::ServeConn(stop, *c, handler, started);
                               done->store(true);
                             }),
                             done});
  }
}

}  // namespace kv::ipc
