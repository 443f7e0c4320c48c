/*
 * Runs restores on this machine while the browse-and-restore host supplies the data. Handle
 * screens a request, looks up its route and calls a State method, or returns nothing so that the
 * caller forwards it. Start records a job and launches a detached thread, in which RunJob posts
 * the request and feeds the reply into transfer::Receive. Progress is written to the job record
 * under State::mu, where Job and List read it. SetHost has to run before requests arrive, and the
 * destructor cancels the jobs and waits for their threads.
 */
#include "cmd/spyglass/local_restore.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "internal/base/encoding.h"
#include "internal/base/unicode.h"
#include "internal/httpx/gate.h"
#include "internal/platform/core/native_path.h"
#include "internal/platform/core/win32.h"
#include "internal/spyglass/transfer/plan.h"
#include "internal/spyglass/transfer/receive.h"
#include "internal/winpath/path.h"

namespace kv::spyglass {

using httpx::JsonReply;
using httpx::TextReply;

namespace {

constexpr char kTokenHeader[] = "X-Spyglass-Token";
constexpr char kNotAbsolute[] = "復元先には絶対パスを指定してください";
constexpr char kUnsafePlan[] = "サービスが安全な復元プランを返しませんでした";
// 32 MiB, applied both to preflight replies and to the job list fetched from the host.
constexpr std::size_t kMaxPreflightReply = 32 << 20;
// Bounds how much of a refused reply can end up in a job's error text.
constexpr std::size_t kMaxRefusalBody = 4096;

// The defaults apply to fields missing from the body; an empty conflict policy is accepted and
// passed on as it is.
struct localRestoreRequest {
  std::string destination;
  bool exact = false;
  std::string conflict;
};

// Keeps the body exactly as received next to the decoded fields. The raw text is what gets posted
// to the host, so fields not decoded here still reach it.
struct ReadRequest {
  std::string raw;
  localRestoreRequest request;
};

}  // namespace

// The token is set before the job enters the map and never changes afterwards, so RunJob may read
// it without the lock.
struct localRestoreJob {
  transfer::JobRecord state;  // Guarded by State::mu.
  std::string token;
  std::stop_source cancel;
};

// Held by shared pointer so that a detached job thread can keep it alive through shared_from_this.
struct localRestorer::State : std::enable_shared_from_this<localRestorer::State> {
  std::string base;
  std::string host;  // written once before requests arrive
  // The checks of every /api/ request and of the local routes, made with `host`.
  std::optional<httpx::Gate> page_gate, local_gate;
  RestorerEnv env;
  // Clock and random source are borrowed, not owned; they must outlive every job thread.
  Clock* clock;
  RandomSource* random;
  // Guards jobs and every job's state.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<localRestoreJob>> jobs;
  // Stopping is final: a job started afterwards is cancelled as soon as RunJob links to it.
  std::stop_source ctx;
  // Job tasks that have not ended yet, and the signal of their end. Guarded by mu.
  int running_tasks = 0;
  std::condition_variable task_ended;

  void RunJob(std::shared_ptr<localRestoreJob> job, std::string path, ReadRequest req);
  std::optional<httpx::Reply> Start(const httpx::Request& r);
  std::optional<httpx::Reply> Preflight(const httpx::Request& r);
  std::optional<httpx::Reply> Job(const httpx::Request& r);
  std::optional<httpx::Reply> List(const httpx::Request& r);
  std::optional<httpx::Reply> Exists(const httpx::Request& r);
  bool SessionOK(std::string_view token);
  Result<ClientReply> Post(std::stop_token cancel, std::string_view path, std::string_view token,
                           std::string body);
  const platform::MachineDescription* Machine();
};

namespace {

using LocalRoute = std::optional<httpx::Reply> (localRestorer::State::*)(const httpx::Request&);

// The routes the interceptor answers itself; the others are forwarded. A job it
// does not know is forwarded too: it may be one of the browse-and-restore host.
const httpx::RouteTable<LocalRoute>& LocalRoutes() {
  using S = localRestorer::State;
  // Handlers in rows with an empty method test the method themselves: readRestoreRequest accepts
  // only POST, and Job decides by whether the path ends in "/cancel". The last row covers
  // everything below "/api/jobs/", from which Job cuts the id.
  static const httpx::RouteTable<LocalRoute> kRoutes = {
      {"", "/api/copy", &S::Start},
      {"", "/api/image/copy", &S::Start},
      {"", "/api/restore/preflight", &S::Preflight},
      {"", "/api/image/restore/preflight", &S::Preflight},
      {"GET", "/api/fs/exists", &S::Exists},
      {"GET", "/api/jobs", &S::List},
      {"", "/api/jobs/", &S::Job, true},
  };
  return kRoutes;
}

// Checks method and size before parsing, then the fields. A JSON null leaves the defaults in
// place, so its empty destination is refused as not absolute. An unknown conflict policy is
// refused here, before anything is sent to the host.
Result<ReadRequest> readRestoreRequest(const httpx::Request& r) {
  if (r.method != "POST") return Error("method not allowed");
  if (r.BodyTooLarge(kMaxRestoreRequest)) return Error("http: request body too large");
  ReadRequest out;
  out.raw = r.body;
  KV_ASSIGN_OR_RETURN(JsonValue v, ParseJson(out.raw));
  if (!v.is_null()) {
    if (!v.is_object()) return Error("json: cannot decode the restore request: not an object");
    KV_TRY(ReadField(v, "destination", out.request.destination));
    KV_TRY(ReadField(v, "exact", out.request.exact));
    KV_TRY(ReadField(v, "conflict", out.request.conflict));
  }
  if (!winpath::IsAbs(out.request.destination)) return Error(kNotAbsolute);
  const std::string& c = out.request.conflict;
  if (!c.empty() && c != transfer::kConflictError && c != transfer::kConflictSkip &&
      c != transfer::kConflictRename && c != transfer::kConflictOverwrite) {
    return Error("invalid conflict policy");
  }
  return out;
}

struct FileInfo {
  bool is_dir = false;
};

// Reads the metadata of a Windows path, following links or not.
Result<FileInfo> StatPath(const platform::MachineDescription* machine, std::string_view path,
                          bool follow) {
  // Without a machine description the path is converted by the default mapping.
  Result<std::string> native =
      machine ? platform::NativePath(path, *machine) : platform::NativePath(path);
  if (!native)
    return native.error().Wrap(std::string(follow ? "stat " : "lstat ") + std::string(path));
  struct stat st;
  // Following links answers whether a destination is usable as a folder; not following them finds
  // a link itself, even one whose target is missing.
  int rc = follow ? ::stat(native->c_str(), &st) : ::lstat(native->c_str(), &st);
  if (rc != 0) {
    return platform::ErrorFromErrno(errno,
                                    std::string(follow ? "stat " : "lstat ") + std::string(path));
  }
  return FileInfo{S_ISDIR(st.st_mode)};
}

// The Windows parent folder of a cleaned absolute path (the root for the root).
std::string WindowsParent(const std::string& path) {
  std::string clean = winpath::Clean(path);
  // For "C:\a\b" the volume "C:" has length 2 and the last backslash is at 4, giving "C:\a". For
  // "C:\a" it is at 2, so the root "C:\" is returned with its backslash.
  const std::size_t root = winpath::VolumeName(clean).size();
  std::size_t cut = clean.find_last_of('\\');
  if (cut == std::string::npos || cut <= root) return clean.substr(0, root) + "\\";
  return clean.substr(0, cut);
}

}  // namespace

localRestorer::localRestorer(std::string_view api_base, RestorerEnv env)
    : state_(std::make_shared<State>()) {
  std::string base(api_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Without trailing slashes, since every path appended to the base begins with one.
  state_->base = std::move(base);
  state_->clock = env.clock ? env.clock : &SystemClock();
  state_->random = env.random ? env.random : &SecureRandom();
  state_->env = std::move(env);
  // Builds both gates at once, because Handle dereferences them even if no host has been set yet.
  SetHost({});
}

localRestorer::~localRestorer() {
  // The stop must come before the wait, otherwise the destructor would sit through complete
  // restores.
  Close();
  // The tasks use the environment the restorer was given (clock, random source,
  // clients), which its owner may free once the restorer is gone: wait for them.
  // Cancelled, each ends at its next read.
  std::unique_lock lock(state_->mu);
  state_->task_ended.wait(lock, [this] { return state_->running_tasks == 0; });
}

// Replaces the host and both gates without a lock, so it must not run alongside Handle.
void localRestorer::SetHost(std::string host) {
  state_->host = std::move(host);
  // Two Origin or Host fields are refused outright: the checks would see only one.
  httpx::GateOptions page;
  page.checks = {httpx::Check::kOrigin};
  page.address = state_->host;
  page.origin_rule = httpx::OriginRule::kAbsentPasses;
  page.RefuseAllWith(403, "forbidden");
  // Copied before `page` is moved away, so the local gate starts with the same host, origin rule
  // and refusal and then sets its own checks.
  httpx::GateOptions local = page;
  local.checks = {httpx::Check::kHost, httpx::Check::kOrigin, httpx::Check::kToken,
                  httpx::Check::kMethod};
  // Only asks that a token is present. Whether it is valid is settled later: by the host for
  // forwarded requests, by comparison with the job's token in Job, and by SessionOK in Exists.
  local.token = [](const httpx::Request& r) { return !r.headers.Value(kTokenHeader).empty(); };
  local.wrong_method = {405, "method not allowed"};
  state_->page_gate.emplace(std::move(page));
  state_->local_gate.emplace(std::move(local));
}

void localRestorer::Close() { state_->ctx.request_stop(); }

bool localRestorer::sessionOK(std::string_view token) { return state_->SessionOK(token); }

std::optional<httpx::Reply> localRestorer::Handle(const httpx::Request& r) {
  State& s = *state_;
  // Every /api/ request, forwarded ones too, comes from the page's own origin.
  if (auto refused = s.page_gate->Screen(r)) return refused;
  // An empty result means the request is not answered here and goes on to the host; Job uses the
  // same signal for an unknown id.
  const auto* route = LocalRoutes().Find(r.path);
  if (route == nullptr) return std::nullopt;
  if (auto refused = s.local_gate->Screen(r, route->method)) return refused;
  return (s.*route->handler)(r);
}

const platform::MachineDescription* localRestorer::State::Machine() { return env.machine; }

// Sets no time limit, because the reply to a restore is the data itself and may take long; only
// the stop token ends the call early.
Result<ClientReply> localRestorer::State::Post(std::stop_token cancel, std::string_view path,
                                               std::string_view token, std::string body) {
  httpx::Headers h;
  h.Set("Content-Type", "application/json");
  h.Set(kTokenHeader, std::string(token));
  return env.client->Send(std::move(cancel), "POST", base + std::string(path), h, std::move(body),
                          std::nullopt);
}

// Asks the host for the plan, compares it with the local disk and returns the host's reply with
// the findings added. An unusable destination is no HTTP error: the reply is still 200, with
// destination_valid false and the reason in destination_error.
std::optional<httpx::Reply> localRestorer::State::Preflight(const httpx::Request& r) {
  auto req = readRestoreRequest(r);
  if (!req) return TextReply(400, req.error().message());
  auto reply = Post(r.stop, r.path, r.headers.Value(kTokenHeader), req->raw);
  if (!reply) return TextReply(502, reply.error().message());
  // A refusal by the host is passed on with its status and body, but without its headers; if the
  // body cannot be read, it is left empty.
  if (reply->status != 200) {
    auto body = ReadUpTo(*reply->body, kMaxPreflightReply);
    httpx::Reply out;
    out.status = reply->status;
    out.body = body ? *body : std::string();
    return out;
  }
  auto text = ReadUpTo(*reply->body, kMaxPreflightReply);
  if (!text) return TextReply(502, text.error().message());
  if (auto checked = ParseJson(*text); !checked) return TextReply(502, checked.error().message());
  // Parsed a second time into an ordered object so that the host's fields keep their order in the
  // reply. With exceptions turned off, a failure shows up as a discarded value.
  OrderedJson obj = OrderedJson::parse(*text, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) {
    return TextReply(502, "json: cannot decode the preflight reply: not an object");
  }

  const bool exact = req->request.exact;
  const std::string& destination = req->request.destination;
  transfer::Plan plan;
  {
    auto it = obj.find("plan");
    if (it == obj.end()) return TextReply(502, kUnsafePlan);
    auto decoded = transfer::DecodePlan(it->dump());
    // The plan must be validated before its item paths are turned into local paths below.
    if (!decoded || !decoded->Validate(exact)) return TextReply(502, kUnsafePlan);
    plan = std::move(*decoded);
  }

  // Holds the reason the destination cannot be used. Later checks overwrite earlier ones, so the
  // last problem found is the one reported.
  std::optional<std::string> slot;
  bool exists = false, is_dir = false;
  const platform::MachineDescription* m = Machine();
  if (auto st = StatPath(m, destination, true)) {
    exists = true;
    is_dir = st->is_dir;
  } else if (!IsNotFound(st.error())) {
    // A missing destination is fine; any other failure to read it is a problem.
    slot = st.error().message();
  }
  // An exact restore names the target itself, so its parent must already be a folder. Otherwise
  // the destination is the folder that receives the items and may be missing, but must not be a
  // file.
  if (exact) {
    auto parent = StatPath(m, WindowsParent(destination), true);
    if (!parent) {
      slot = parent.error().message();
    } else if (!parent->is_dir) {
      slot = "復元先の親はフォルダーではありません";
    }
  } else if (exists && !is_dir) {
    slot = "復元先はフォルダーではありません";
  }
  std::int64_t collisions = 0;
  for (std::size_t i = 0; i < plan.Items.size(); ++i) {
    // If a target path cannot be formed, counting stops. A target that merely cannot be examined
    // sets the error and counting goes on.
    auto target = plan.Destination(destination, exact, i);
    if (!target) {
      slot = target.error().message();
      break;
    }
    // Links are not followed, so a dangling link at the target still counts as a collision.
    auto st = StatPath(m, *target, false);
    if (st) {
      ++collisions;
    } else if (!IsNotFound(st.error())) {
      slot = st.error().message();
    }
  }
  // With three items of which two already exist, collisions is 2 and overwrite is true.
  obj["collisions"] = collisions;
  obj["overwrite"] = collisions > 0;
  obj["destination_exists"] = exists;
  obj["destination_is_directory"] = exists && is_dir;
  obj["destination_valid"] = !slot.has_value();
  obj["destination_error"] = slot.value_or("");
  // The item list served only for the count and is not handed to the page.
  obj.erase("plan");
  return JsonReply(200, JsonCompact(obj));
}

// Answers as soon as the job is recorded; the page then follows it by its id through Job or List.
std::optional<httpx::Reply> localRestorer::State::Start(const httpx::Request& r) {
  auto req = readRestoreRequest(r);
  if (!req) return TextReply(400, req.error().message());
  std::uint8_t raw[16];
  if (auto filled = random->Fill(raw); !filled) return TextReply(500, filled.error().message());
  auto job = std::make_shared<localRestoreJob>();
  // 16 random bytes become 32 hex digits, so an id has 38 characters including the prefix.
  job->state.ID = "local-" + HexEncode(ByteView(raw, sizeof raw));
  job->state.Status = transfer::kJobRunning;
  job->state.StartedAt = clock->Now();
  job->state.Destination = req->request.destination;
  // Remembers who started the job: Job and List show it only for this same token.
  job->token = r.headers.Value(kTokenHeader);
  const std::string id = job->state.ID;
  {
    std::lock_guard lock(mu);
    // Makes room by dropping ended jobs, in order of their ids and not of their age. Running jobs
    // are never dropped, so the map can grow past kMaxJobs while all of them run.
    if (jobs.size() >= kMaxJobs) {
      for (auto it = jobs.begin(); it != jobs.end() && jobs.size() >= kMaxJobs;) {
        if (it->second->state.Status != transfer::kJobRunning) {
          it = jobs.erase(it);
        } else {
          ++it;
        }
      }
    }
    jobs[id] = job;
    // Counted before the thread exists, so a destructor running right afterwards already waits for
    // it.
    ++running_tasks;
  }
  // The job's context is a child of the restorer's: ending that ends the job.
  std::thread([self = shared_from_this(), job, path = r.path, req = std::move(*req)]() mutable {
    // `self` keeps the state alive until the thread has finished with the mutex and the signal,
    // even when the restorer is destroyed meanwhile.
    self->RunJob(std::move(job), std::move(path), std::move(req));
    std::lock_guard lock(self->mu);
    // Changed under the lock that the destructor waits with, so the wake-up cannot be missed.
    --self->running_tasks;
    self->task_ended.notify_all();
  }).detach();
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  return JsonReply(200, JsonCompact(out));
}

// Runs on the job's own thread and takes the lock only for short updates, never during network or
// file work. Every outcome ends in the block at the bottom, which sets the final status once.
void localRestorer::State::RunJob(std::shared_ptr<localRestoreJob> job, std::string path,
                                  ReadRequest req) {
  // The job's context: its own stop source, also signalled when the restorer's is.
  std::stop_callback parent(ctx.get_token(), [&] { job->cancel.request_stop(); });
  // If the restorer was already stopped, the callback above has run during its construction and
  // this token is signalled from the start.
  std::stop_token cancel = job->cancel.get_token();
  std::optional<Error> failure;
  {
    auto reply = Post(cancel, path, job->token, req.raw);
    if (!reply) {
      failure = reply.error();
    } else if (reply->status != 200 ||
               reply->headers.Value("Content-Type") != transfer::kMediaType) {
      // A 200 reply with another content type is handled as a refusal too, since its body is not a
      // restore stream.
      auto body = ReadUpTo(*reply->body, kMaxRefusalBody);
      std::string text(TrimSpace(body ? *body : std::string()));
      failure =
          Error("復元データの取得に失敗しました (" + std::to_string(reply->status) + "): " + text);
    } else {
      // Sum of the sizes of all files already completed; the bytes of the current file are added
      // on top.
      std::int64_t finished = 0;
      auto progress = [&](const transfer::Plan& plan, const transfer::Progress& p) {
        std::lock_guard lock(mu);
        transfer::JobRecord& st = job->state;
        // A negative index announces the plan before any item, and sets the totals. Folders count
        // as items but add no bytes.
        if (p.Index < 0) {
          st.Total = static_cast<std::int64_t>(plan.Items.size());
          for (const auto& item : plan.Items) {
            if (!item.Directory) st.BytesTotal += item.Size;
          }
          return;
        }
        const transfer::Item& item = plan.Items[static_cast<std::size_t>(p.Index)];
        st.Current = item.Path;
        // With files of 100 and 50 bytes, the second one at 20 bytes reports 100 + 20 = 120, and
        // 150 once complete.
        st.BytesDone = finished + p.Bytes;
        if (p.Complete) {
          ++st.Done;
          if (p.Skipped) ++st.Skipped;
          // Skipped files add their full size as well, so the byte count can still reach the
          // total.
          if (!item.Directory) finished += item.Size;
          st.BytesDone = finished;
        }
      };
      transfer::ReceiveEnv renv{env.fs, env.machine, nullptr};
      auto received = transfer::Receive(cancel, *reply->body, req.request.destination,
                                        req.request.exact, req.request.conflict, progress, renv);
      if (!received) {
        // The trailer may hold the host's own reason for breaking off, so it is fetched after a
        // failed receive and combined with the local error.
        std::string trailer = reply->trailer ? reply->trailer(transfer::kErrorTrailer) : "";
        failure = transfer::ReceiveFailure(received.error(), trailer);
      }
    }
  }  // the reply is closed here
  std::lock_guard lock(mu);
  transfer::JobRecord& st = job->state;
  st.CompletedAt = clock->Now();
  // Tested before the failure, because a cancelled read also fails and would otherwise be recorded
  // as an error. A stop that arrives after the last byte but before this line also counts as
  // cancelled.
  if (cancel.stop_requested()) {
    st.Status = transfer::kJobCancelled;
  } else if (failure) {
    st.Status = transfer::kJobError;
    st.Error = failure->message();
  } else {
    st.Status = transfer::kJobCompleted;
  }
}

std::optional<httpx::Reply> localRestorer::State::Job(const httpx::Request& r) {
  std::string id = r.path.substr(std::string_view("/api/jobs/").size());
  const bool cancel_route = id.size() > 6 && id.ends_with("/cancel");
  // "/cancel" has 7 characters: "local-ab/cancel" is 15 long and is cut to the 8 of "local-ab".
  if (cancel_route) id.resize(id.size() - 7);
  std::lock_guard lock(mu);
  auto it = jobs.find(id);
  if (it == jobs.end()) return std::nullopt;
  localRestoreJob& job = *it->second;
  // Checked before the method, so another session learns nothing more about the job than the
  // refusal.
  if (r.headers.Value(kTokenHeader) != job.token) return TextReply(403, "forbidden");
  if (cancel_route) {
    if (r.method != "POST") return TextReply(405, "method not allowed");
    // Only signals the job; the status stays running until RunJob ends, and a job that has ended
    // keeps its status. Stop callbacks run on this thread while mu is held, so none of them may
    // take mu.
    job.cancel.request_stop();
    return JsonReply(200, "{\"ok\":true}");
  }
  if (r.method != "GET") return TextReply(405, "method not allowed");
  return JsonReply(200, JsonCompact(ToJson(job.state)));
}

// Merges the host's jobs with the local ones of the same token. If the host cannot be reached or
// its list cannot be decoded, the whole call fails and the local jobs are not shown alone.
std::optional<httpx::Reply> localRestorer::State::List(const httpx::Request& r) {
  const std::string token = r.headers.Value(kTokenHeader);
  httpx::Headers h;
  h.Set(kTokenHeader, token);
  auto reply = env.client->Send(r.stop, "GET", base + "/api/jobs", h, {}, std::nullopt);
  if (!reply) return TextReply(502, reply.error().message());
  auto body = ReadUpTo(*reply->body, kMaxPreflightReply);
  if (reply->status != 200) {
    httpx::Reply out;
    out.status = reply->status;
    out.body = body ? *body : std::string();
    return out;
  }
  if (!body) return TextReply(502, body.error().message());
  auto parsed = ParseJson(*body);
  if (!parsed) return TextReply(502, parsed.error().message());
  std::vector<transfer::JobRecord> list;
  // A missing or null list counts as empty, so local jobs still appear.
  if (const JsonValue* js = parsed->Find("jobs"); js && !js->is_null()) {
    if (!js->is_array()) return TextReply(502, "json: jobs: not an array");
    for (const JsonValue& item : js->items()) {
      auto job = transfer::DecodeJobRecord(item);
      if (!job) return TextReply(502, job.error().message());
      list.push_back(std::move(*job));
    }
  }
  {
    // Locked only while records are copied, not during the request to the host, so running jobs
    // can go on reporting progress.
    std::lock_guard lock(mu);
    for (const auto& [id, job] : jobs) {
      if (job->token == token) list.push_back(job->state);
    }
  }
  // Newest first; jobs with equal start times keep their order, the host's before the local ones.
  std::stable_sort(list.begin(), list.end(),
                   [](const transfer::JobRecord& a, const transfer::JobRecord& b) {
                     return a.StartedAt > b.StartedAt;
                   });
  OrderedJson arr = OrderedJson::array();
  for (const auto& job : list) arr.push_back(ToJson(job));
  OrderedJson out = OrderedJson::object();
  out["jobs"] = std::move(arr);
  return JsonReply(200, JsonCompact(out));
}

std::optional<httpx::Reply> localRestorer::State::Exists(const httpx::Request& r) {
  const std::string path = httpx::QueryValue(r.query, "path");
  if (!winpath::IsAbs(path)) return TextReply(400, "path must be absolute");
  // The session is confirmed before the disk is touched, and only after the path check, so a bad
  // path costs no request to the host.
  if (!SessionOK(r.headers.Value(kTokenHeader))) return TextReply(403, "forbidden");
  auto st = StatPath(Machine(), path, true);
  OrderedJson out = OrderedJson::object();
  // Any failure to read the path, not just a missing file, is reported as not existing. Links are
  // followed, so a link to a folder reports is_dir true.
  out["exists"] = st.has_value();
  out["is_dir"] = st.has_value() && st->is_dir;
  return JsonReply(200, JsonCompact(out));
}

// Lets the host judge the token by making a small request with it. A transport error, the
// five-second limit before a reply, or any status but 200 means no.
bool localRestorer::State::SessionOK(std::string_view token) {
  if (TrimSpace(token).empty()) return false;
  // The base must name a host: "http://" and something after it.
  std::string_view b = base;
  if (!b.starts_with("http://") || b.size() <= 7 || b[7] == '/') return false;
  httpx::Headers h;
  h.Set(kTokenHeader, std::string(token));
  auto reply =
      env.session_client->Send({}, "GET", base + "/api/machines", h, {}, std::chrono::seconds(5));
  if (!reply) return false;
  // Reads the body to its end in pieces of at most 64 KiB and drops them. A read error merely ends
  // the loop, as the status alone decides.
  while (true) {
    auto chunk = ReadUpTo(*reply->body, 1 << 16);
    if (!chunk || chunk->empty()) break;
  }
  return reply->status == 200;
}

}  // namespace kv::spyglass
