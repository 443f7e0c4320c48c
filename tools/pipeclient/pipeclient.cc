// A small client of the service's pipe for scripts and tests, speaking as the
// settings app would: one request, or a wait for the service or its job.
//
// Usage:
//   kv_pipeclient [-timeout SECONDS] REQUEST_JSON
//       Sends the request (ipc_version 1 is added) and prints the reply as one line
//       of JSON. Exit 0 when the reply is ok, 3 when it is not, 1 without a reply.
//   kv_pipeclient [-timeout SECONDS] -wait-serving
//       Asks GetStatus until the service answers. Exit 0, or 1 at the time-out.
//   kv_pipeclient [-timeout SECONDS] -wait-job
//       Asks GetStatus every 200 ms until no job runs, and prints the last status.
//       Exit 0 when the job ended "idle" without an error, 3 when it did not, 1 at
//       the time-out.
// The pipe is the machine description's (KELVORA_MACHINE). The default time-out is
// 120 seconds, the pipe's own deadline.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "internal/base/json.h"
#include "internal/ipc/client.h"
#include "internal/ipc/messages.h"

namespace {

using Clock = std::chrono::steady_clock;

int Usage() {
  std::fprintf(stderr,
               "usage: kv_pipeclient [-timeout SECONDS] REQUEST_JSON | -wait-serving | "
               "-wait-job\n");
  return 2;
}

void Print(const kv::ipc::Response& reply) {
  std::printf("%s\n", kv::JsonCompact(kv::ipc::ToJson(reply)).c_str());
  std::fflush(stdout);
}

// One call; a reply whose error text is set still counts as a reply.
kv::Result<kv::ipc::Response> Send(const kv::ipc::Request& request, Clock::time_point until) {
  kv::ipc::CallOptions options;
  options.deadline = until;
  kv::ipc::Response reply;
  auto r = kv::ipc::Call({}, request, options, &reply);
  if (r) return *r;
  if (!reply.Type.empty()) return reply;
  return r.error();
}

kv::ipc::Request Status() {
  kv::ipc::Request r;
  r.Type = "GetStatus";
  return r;
}

int WaitServing(Clock::time_point until) {
  for (;;) {
    auto r = Send(Status(), until);
    if (r) return 0;
    if (Clock::now() >= until) {
      std::fprintf(stderr, "kv_pipeclient: %s\n", r.error().message().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int WaitJob(Clock::time_point until) {
  for (;;) {
    auto r = Send(Status(), until);
    if (r && r->Status && !r->Status->JobRunning) {
      Print(*r);
      return r->Status->JobPhase == "idle" && r->Status->LastError.empty() ? 0 : 3;
    }
    if (Clock::now() >= until) {
      std::fprintf(stderr, "kv_pipeclient: the job did not end in time\n");
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

int Call(const std::string& text, Clock::time_point until) {
  auto json = kv::ParseJson(text);
  if (!json) {
    std::fprintf(stderr, "kv_pipeclient: request: %s\n", json.error().message().c_str());
    return 2;
  }
  kv::ipc::Request request;
  if (auto decoded = kv::ipc::FromJson(*json, request); !decoded) {
    std::fprintf(stderr, "kv_pipeclient: request: %s\n", decoded.error().message().c_str());
    return 2;
  }
  auto reply = Send(request, until);
  if (!reply) {
    std::fprintf(stderr, "kv_pipeclient: %s\n", reply.error().message().c_str());
    return 1;
  }
  Print(*reply);
  return reply->OK ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 120;
  int i = 1;
  if (i + 1 < argc && std::string(argv[i]) == "-timeout") {
    seconds = std::atoi(argv[i + 1]);
    if (seconds <= 0) return Usage();
    i += 2;
  }
  if (i + 1 != argc) return Usage();
  const std::string what = argv[i];
  const Clock::time_point until = Clock::now() + std::chrono::seconds(seconds);
  if (what == "-wait-serving") return WaitServing(until);
  if (what == "-wait-job") return WaitJob(until);
  if (what.starts_with("-")) return Usage();
  return Call(what, until);
}
