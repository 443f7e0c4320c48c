// The repository steps of bench/side_by_side.sh that anvil has no command for.
//
// Usage (KELVORA_DATA_DIR names the data directory, as for anvil):
//   kv_bench_tool register REPOSITORY   creates the repository and registers fresh
//                                       keys for it and this PC (the key slot in the
//                                       repository, the keys in the data directory);
//                                       prints the machine ID
//   kv_bench_tool register REPOSITORY PASSWORD
//                                       the same, with the keys under a backup password
//   kv_bench_tool verify REPOSITORY     verifies this PC's newest generation in
//                                       full; prints the counts
//   kv_bench_tool settings DESTINATION  saves settings.json in the data directory with
//                                       the tested destination DESTINATION (a Windows
//                                       path) and the source C:\, for vigil
//   kv_bench_tool restore PASSWORD IMAGE PATH DESTINATION
//                                       restores PATH of partition image IMAGE (such as
//                                       "@partition/d0/p1") of this PC's newest generation
//                                       through the browse-and-restore host of the running
//                                       vigil (pipe StartViewHost, connect, unlock,
//                                       preflight, copy) and the restore receiver into the
//                                       Windows folder DESTINATION; prints
//                                       "restore_seconds S" for the preflight, the stream
//                                       and the writing, and the seconds from the start
//                                       until the preflight answered, the stream's plan
//                                       came and the first file was written; with
//                                       KV_BENCH_SAVE_STREAM=FILE it also keeps the
//                                       restore stream in FILE
//   kv_bench_tool receive STREAM DESTINATION
//                                       runs the restore receiver alone on a stream kept
//                                       that way, into the Windows folder DESTINATION;
//                                       prints "receive_seconds S"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/appdata/paths.h"
#include "internal/config/file.h"
#include "internal/config/settings.h"
#include "internal/httpx/client.h"
#include "internal/ipc/client.h"
#include "internal/spyglass/transfer/receive.h"
#include "internal/encryptionstore/encryptionstore.h"
#include "internal/identity/identity.h"
#include "internal/repocrypto/keys.h"
#include "internal/repocrypto/slot.h"
#include "internal/repository/info.h"
#include "internal/repository/init.h"
#include "internal/repository/reader.h"
#include "internal/retention/verify.h"

namespace kv {
namespace {

Result<> Register(const std::string& repo, const std::string& password) {
  const appdata::Paths paths = appdata::Resolve();
  KV_TRY(paths.Ensure());
  KV_ASSIGN_OR_RETURN(repository::Info info, repository::Init(repo, "append_only"), "init");
  KV_ASSIGN_OR_RETURN(std::string machine_id, identity::Ensure(paths.MachineID), "machine id");
  KV_ASSIGN_OR_RETURN(auto made, repocrypto::New(info.RepositoryID, machine_id, password, nullptr),
                      "new keys");
  // The slot goes into the repository too, where the browse-and-restore host unlocks it.
  KV_TRY_CTX(repocrypto::Save(repo, made.slot), "save the key slot");
  KV_TRY_CTX(encryptionstore::Save(paths.Root, made.slot, made.keys), "save keys");
  std::printf("%s\n", machine_id.c_str());
  return {};
}

Result<> Verify(const std::string& repo) {
  const appdata::Paths paths = appdata::Resolve();
  KV_ASSIGN_OR_RETURN(repository::Info info, repository::Init(repo, "append_only"), "open");
  KV_ASSIGN_OR_RETURN(std::string machine_id, identity::Ensure(paths.MachineID), "machine id");
  KV_ASSIGN_OR_RETURN(repocrypto::Keys keys,
                      encryptionstore::Load(paths.Root, info.RepositoryID, machine_id), "keys");
  const repocrypto::Key32 object = repocrypto::ObjectKey(keys.Repository);
  const repocrypto::Key32 metadata = repocrypto::MetadataKey(keys.Machine);
  const repository::Reader reader{repo, Bytes(object.begin(), object.end()),
                                  Bytes(metadata.begin(), metadata.end())};
  KV_ASSIGN_OR_RETURN(auto generations, reader.Generations(machine_id), "generations");
  if (generations.empty()) return Error("no generation to verify");
  const std::string generation = generations.back().Manifest.GenerationID;
  retention::VerifyResult r = retention::VerifyGenerationReaderWithProgressContext(
      std::stop_token(), reader, machine_id, generation, "full", nullptr);
  for (const std::string& e : r.Errors) std::fprintf(stderr, "verify: %s\n", e.c_str());
  std::printf("generation %s: %lld objects, %lld bytes, %zu errors\n", generation.c_str(),
              static_cast<long long>(r.ObjectCount), static_cast<long long>(r.ByteCount),
              r.Errors.size());
  if (!r.Errors.empty()) return Error("verification failed");
  return {};
}

Result<> SaveSettings(const std::string& destination) {
  const appdata::Paths paths = appdata::Resolve();
  KV_TRY(paths.Ensure());
  config::Settings s = config::Defaults();
  s.Connection.Path = destination;
  s.Connection.ConnectionOK = true;
  s.SourcePaths = std::vector<std::string>{"C:\\"};
  return config::Save(paths.Settings, s);
}

using Json = nlohmann::json;

// One API call of the host with the session token; the reply's status and body.
struct Reply {
  int status = 0;
  std::string body;
};
Result<httpx::ClientResponse> Call(const std::string& url, const std::string& token,
                                   const std::string& method, const std::string& body) {
  httpx::ClientRequest req;
  req.method = method;
  req.url = url;
  req.headers = httpx::Headers{{"X-Spyglass-Token", token}};
  if (method == "POST") {
    req.headers.Set("Content-Type", "application/json");
    req.body = body.empty() ? "{}" : body;
  }
  return httpx::Send(req, httpx::CallOptions::Timeout(std::chrono::minutes(30)));
}
Result<Json> CallJson(const std::string& url, const std::string& token, const std::string& method,
                      const std::string& body = "") {
  KV_ASSIGN_OR_RETURN(httpx::ClientResponse r, Call(url, token, method, body));
  KV_ASSIGN_OR_RETURN(std::string text, r.ReadAll());
  if (r.status() != 200) {
    return Error(method + " " + url + ": " + std::to_string(r.status()) + " " + text);
  }
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Error(url + ": not JSON: " + text);
  return parsed;
}

// The copy reply's body as the receiver reads it; with a file to keep it in, every
// byte read also goes there.
class ReplySource final : public spyglass::transfer::ByteSource {
 public:
  ReplySource(httpx::ClientResponse& reply, std::FILE* keep) : reply_(reply), keep_(keep) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    KV_ASSIGN_OR_RETURN(std::size_t n, reply_.Read(out));
    if (keep_ != nullptr && n > 0 && std::fwrite(out.data(), 1, n, keep_) != n) {
      return Error("writing the kept stream failed");
    }
    return n;
  }

 private:
  httpx::ClientResponse& reply_;
  std::FILE* keep_;
};

// A kept stream file as the receiver reads it.
class FileSource final : public spyglass::transfer::ByteSource {
 public:
  explicit FileSource(std::FILE* f) : f_(f) {}
  Result<std::size_t> Read(std::span<std::uint8_t> out) override {
    std::size_t n = std::fread(out.data(), 1, out.size(), f_);
    if (n == 0 && std::ferror(f_)) return Error("reading the kept stream failed");
    return n;
  }

 private:
  std::FILE* f_;
};

// Counts the files that the receiver completes.
struct Counter {
  std::int64_t files = 0, bytes = 0;
  // When the stream's plan and its first finished file came.
  std::optional<std::chrono::steady_clock::time_point> plan_at, first_file_at;
  void operator()(const spyglass::transfer::Plan& plan, const spyglass::transfer::Progress& p) {
    if (p.Index < 0 && !plan_at) plan_at = std::chrono::steady_clock::now();
    if (p.Index < 0 || !p.Complete) return;
    const auto& item = plan.Items[static_cast<std::size_t>(p.Index)];
    if (!item.Directory) {
      if (!first_file_at) first_file_at = std::chrono::steady_clock::now();
      ++files;
      bytes += item.Size;
    }
  }
};

// The receiver on `source` into `destination` under the policy "error", counting
// the files it completes.
Result<> ReceiveCounted(spyglass::transfer::ByteSource& source, const std::string& destination,
                        Counter& counter) {
  return spyglass::transfer::Receive(
      {}, source, destination, false, "error",
      [&](const spyglass::transfer::Plan& plan, const spyglass::transfer::Progress& p) {
        counter(plan, p);
      },
      {});
}

// Prints the counts and "WHAT_seconds S", the time since `began`.
void PrintDone(const char* verb, const char* what, const Counter& counter,
               std::chrono::steady_clock::time_point began) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf("%s %lld files, %lld bytes\n%s_seconds %.3f\n", verb,
              static_cast<long long>(counter.files), static_cast<long long>(counter.bytes), what,
              seconds);
}

Result<> ReceiveKept(const std::string& stream, const std::string& destination) {
  std::FILE* f = std::fopen(stream.c_str(), "rb");
  if (f == nullptr) return Error("open " + stream + ": " + std::strerror(errno));
  FileSource source(f);
  Counter counter;
  const auto began = std::chrono::steady_clock::now();
  auto received = ReceiveCounted(source, destination, counter);
  std::fclose(f);
  KV_TRY_CTX(received, "receive");
  PrintDone("received", "receive", counter, began);
  return {};
}

Result<> Restore(const std::string& password, const std::string& image, const std::string& path,
                 const std::string& destination) {
  const appdata::Paths paths = appdata::Resolve();
  KV_ASSIGN_OR_RETURN(std::string machine_id, identity::Ensure(paths.MachineID), "machine id");
  ipc::Request start;
  start.Type = "StartViewHost";
  KV_ASSIGN_OR_RETURN(ipc::Response started,
                      ipc::Call({}, start, ipc::CallOptions::Timeout(std::chrono::seconds(60))),
                      "StartViewHost");
  if (started.Type != "ViewHost" || !started.ViewHost) {
    return Error("StartViewHost: " + started.Type + " " + started.Error);
  }
  const std::string base = started.ViewHost->URL.substr(0, started.ViewHost->URL.size() - 1);
  std::string token = started.ViewHost->Token;
  KV_ASSIGN_OR_RETURN(Json attached, CallJson(base + "/api/connect/scheduler", token, "POST"));
  token = attached.value("token", "");
  KV_TRY(CallJson(base + "/api/unlock", token, "POST",
                  Json{{"machine", machine_id}, {"password", password}}.dump()));
  KV_ASSIGN_OR_RETURN(Json gens,
                      CallJson(base + "/api/generations?machine=" + machine_id, token, "GET"));
  if (!gens.contains("generations") || gens["generations"].empty()) {
    return Error("no generation to restore from");
  }
  const std::string generation = gens["generations"][0].value("id", "");  // newest first
  Json request = {{"machine", machine_id}, {"generation", generation},   {"image", image},
                  {"path", path},          {"destination", destination}, {"password", password}};
  const auto began = std::chrono::steady_clock::now();
  KV_ASSIGN_OR_RETURN(
      Json summary, CallJson(base + "/api/image/restore/preflight", token, "POST", request.dump()));
  const auto preflight_done = std::chrono::steady_clock::now();
  request.erase("password");
  request["restore_token"] = summary.value("restore_token", "");
  KV_ASSIGN_OR_RETURN(httpx::ClientResponse copy,
                      Call(base + "/api/image/copy", token, "POST", request.dump()));
  if (copy.status() != 200) {
    return Error("copy: " + std::to_string(copy.status()) + " " + copy.ReadAll().value_or(""));
  }
  std::FILE* keep = nullptr;
  if (const char* kept = std::getenv("KV_BENCH_SAVE_STREAM"); kept != nullptr && *kept != 0) {
    keep = std::fopen(kept, "wb");
    if (keep == nullptr) return Error(std::string("open ") + kept + ": " + std::strerror(errno));
  }
  ReplySource source(copy, keep);
  Counter counter;
  auto received = ReceiveCounted(source, destination, counter);
  if (keep != nullptr) std::fclose(keep);
  if (!received) {
    const std::string trailer = copy.trailers().Get("X-Spyglass-Restore-Error").value_or("");
    return spyglass::transfer::ReceiveFailure(received.error(), trailer).Wrap("receive");
  }
  PrintDone("restored", "restore", counter, began);
  // Where the time went: the preflight (unlock and listing), the copy's answer up to
  // its plan (the host's own selection, or its listing again), and the first file.
  auto since = [&](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(t - began).count();
  };
  std::printf("preflight_seconds %.3f\n", since(preflight_done));
  if (counter.plan_at) std::printf("plan_seconds %.3f\n", since(*counter.plan_at));
  if (counter.first_file_at)
    std::printf("first_file_seconds %.3f\n", since(*counter.first_file_at));
  return {};
}

}  // namespace
}  // namespace kv

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  kv::Result<> r = kv::Error(
      "usage: kv_bench_tool register REPOSITORY [PASSWORD] | verify "
      "REPOSITORY | settings DESTINATION | restore PASSWORD IMAGE PATH "
      "DESTINATION | receive STREAM DESTINATION");
  if (command == "register" && (args.size() == 2 || args.size() == 3)) {
    r = kv::Register(args[1], args.size() == 3 ? args[2] : "");
  } else if (command == "verify" && args.size() == 2) {
    r = kv::Verify(args[1]);
  } else if (command == "settings" && args.size() == 2) {
    r = kv::SaveSettings(args[1]);
  } else if (command == "restore" && args.size() == 5) {
    r = kv::Restore(args[1], args[2], args[3], args[4]);
  } else if (command == "receive" && args.size() == 3) {
    r = kv::ReceiveKept(args[1], args[2]);
  }
  if (!r) {
    std::fprintf(stderr, "kv_bench_tool: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
