// The small requests that the dispatcher answers itself.
#include <unistd.h>

#include <cstdio>

#include "internal/base/unicode.h"
#include "internal/identity/identity.h"
#include "internal/joblog/runlog.h"
#include "internal/scheduler/scheduler.h"

namespace kv::scheduler {
namespace {

// Local time as YYYY/MM/DD hh:mm:ss.
std::string LocalStamp(Time t) {
  // The fields are zero-padded, so 5 March 2024 at 9:07:02 becomes "2024/03/05 09:07:02".
  const CivilTime c = t.Local();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld/%02d/%02d %02d:%02d:%02d", static_cast<long long>(c.year),
                c.month, c.day, c.hour, c.minute, c.second);
  return buf;
}

// A text of nothing but white space counts as empty too.
bool IsBlank(const std::string& s) { return TrimSpace(s).empty(); }

}  // namespace

ipc::Response Scheduler::CommandCapabilities(const ipc::Context& ctx) const {
  ipc::Response r = OkReply("CommandCapabilities");
  r.CanManageCommands = ipc::CanManageCommands(ctx);
  // A failed account lookup doesn't fail the request: the account is then shown as "unknown" and
  // the client still gets the CanManageCommands answer.
  auto account = options_.account_name ? options_.account_name() : ProcessAccountName();
  r.ExecutionAccount = account ? *account : "unknown";
  return r;
}

// Success means that the request to cancel was taken, not that the job has ended.
ipc::Response Scheduler::Abort() {
  if (auto aborted = jobs_->Abort(); !aborted) return ErrorReply(aborted.error().message());
  ipc::Response r = OkReply("AbortAccepted");
  r.Message = "cancel requested";
  return r;
}

ipc::Response Scheduler::Resume() {
  // Both checks read the same status. A running job is refused first, because the machine id it
  // was started with is about to be replaced.
  const ipc::Status status = jobs_->Status(RestorePending());
  if (status.JobRunning) return ErrorReply("backup is running");
  if (!status.RestorePending) return ErrorReply("restore_pending not found");
  // The new id is written before the marker is removed. If the write fails, the marker stays and
  // Resume can be asked for again; in the other order, a failure would leave the old id with no
  // marker.
  identity::ResetResult reset = identity::Reset(paths_.MachineID);
  if (!reset.written) return ErrorReply(reset.written.error().message());
  if (::unlink(paths_.RestorePending.c_str()) != 0) {
    return ErrorReply(Error::FromErrno(errno, "remove " + paths_.RestorePending).message());
  }
  ipc::Response r = OkReply("ResumeAccepted");
  r.Message = "new machine id created";
  return r;
}

ipc::Response Scheduler::DestinationAccess() const {
  const config::Settings settings = Get();
  ipc::DestinationAccess access;
  access.Backend = settings.Connection.Backend;
  access.Path = settings.Connection.Path;
  access.Domain = settings.Connection.Domain;
  access.Username = settings.Connection.Username;
  // The path is tested after the copy, and a path of spaces is refused like an empty one.
  if (IsBlank(access.Path)) {
    return ErrorReply("保存先が未設定です。Kelvora で保存先を設定してください");
  }
  ipc::Response r = OkReply("DestinationAccess");
  r.Destination = std::move(access);
  return r;
}

ipc::Response Scheduler::ListRunLogs() const {
  auto logs = joblog::List(paths_.Logs);
  if (!logs) return ErrorReply(logs.error().message());
  ipc::Response r = OkReply("RunLogList");
  for (const joblog::Info& info : *logs) {
    r.RunLogs.push_back(ipc::RunLogInfo{.Name = info.Name,
                                        .StartedAt = LocalStamp(info.StartedAt),
                                        .Size = info.Size,
                                        .Active = info.Active});
  }
  return r;
}

ipc::Response Scheduler::GetRunLog(const std::string& requested) const {
  std::string name = requested;
  if (name.empty()) {
    // An empty request means the first entry of the list. If the listing fails or has no entries,
    // the name stays empty and the result of Read decides the answer.
    if (auto logs = joblog::List(paths_.Logs); logs && !logs->empty()) name = logs->front().Name;
  }
  auto text = joblog::Read(paths_.Logs, name);
  if (!text) return ErrorReply(text.error().message());
  ipc::Response r = OkReply("RunLog");
  // The name actually read goes back, so a client that sent an empty name learns which log it got.
  r.LogName = name;
  r.LogText = std::move(*text);
  return r;
}

}  // namespace kv::scheduler
