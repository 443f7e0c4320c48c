/*
 * Builds the service's scheduler object and answers pipe requests on it. NewWithLog hands the
 * object out only when start-up has gone through, so a caller never holds a half-built one. Handle
 * picks a member function or a delegate from Options by the request's type string; an unset
 * delegate gives an error reply. The settings and the activation time share mu_, while the
 * last-backup time has its own mutex, so the job's activity callback does not wait for a settings
 * save.
 */
#include "internal/scheduler/scheduler.h"

#include <sys/stat.h>

#include <utility>

#include "internal/appdata/files.h"
#include "internal/config/file.h"
#include "internal/job/pipeline.h"
#include "internal/secret/secret.h"

namespace kv::scheduler {
namespace {

// The modification time of `path`, or nothing when it cannot be examined.
std::optional<Time> ModificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

ipc::Response ErrorReply(std::string text) {
  ipc::Response r;
  r.Type = "Error";
  r.OK = false;
  r.Error = std::move(text);
  return r;
}

ipc::Response OkReply(std::string type) {
  ipc::Response r;
  r.Type = std::move(type);
  r.OK = true;
  return r;
}

Scheduler::Scheduler(logx::Logger log, appdata::Paths paths, config::Settings settings,
                     Options options, Clock& clock)
    : paths_(std::move(paths)),
      log_(std::move(log)),
      options_(std::move(options)),
      clock_(clock),
      settings_(std::move(settings)) {}

// The job thread may still call MarkBackupActivity while the manager waits for
// it, so the manager goes before the fields that callback uses.
Scheduler::~Scheduler() { jobs_.reset(); }

Result<std::unique_ptr<Scheduler>> Scheduler::NewWithLog(logx::Logger log, appdata::Paths paths,
                                                         Options options) {
  // Only a reference is kept, so a clock passed in the options must outlive the scheduler and its
  // job manager.
  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  KV_TRY(paths.Ensure());
  KV_TRY(secret::SecureExistingFiles({paths.MasterKey, paths.Secret}));
  KV_ASSIGN_OR_RETURN(config::Settings settings, config::Load(paths.Settings));

  LoadCommandsFunc load_commands =
      options.load_commands ? options.load_commands : LoadCommandsFunc(LoadOnlyAbsentCommands);
  // Whatever settings.json holds as commands is replaced here. A load error ends the start-up
  // instead of falling back to the commands from that file.
  KV_ASSIGN_OR_RETURN(auto commands, load_commands(paths.Root));
  settings.Commands = commands;

  std::unique_ptr<Scheduler> s(new Scheduler(log, paths, settings, std::move(options), clock));
  // The runner is read from s->options_ because options was moved into the scheduler just above.
  job::RunFunc runner =
      s->options_.runner ? s->options_.runner : job::MakeRunner(job::RealPipelineDeps());
  s->jobs_ = std::make_unique<job::Manager>(log, settings.LogLevel, std::move(runner), clock);
  s->jobs_->SetLogsDir(paths.Logs);
  s->jobs_->SetNotifyRoot(paths.Root);
  // The raw pointer stays valid: the object lives on the heap and does not move when the
  // unique_ptr is returned, and the destructor ends the job manager first.
  Scheduler* self = s.get();
  s->jobs_->SetOnActivity([self] { self->MarkBackupActivity(); });

  // No locks are needed from here on, because no job has been started and no other thread has the
  // object yet.
  s->last_backup_at_ = LoadLastBackupAt(paths.LastBackupAt);
  s->schedule_activated_ = s->settings_.Schedule.ActivationTime();
  // With no activated_at in the settings and a last backup at 2026-01-01T09:00:00Z, the activation
  // time becomes that moment, and the modification time of settings.json is not looked at.
  if (s->schedule_activated_.IsZero()) {
    Time activated = s->last_backup_at_;
    if (activated.IsZero()) {
      activated = ModificationTime(paths.Settings).value_or(clock.Now());
    }
    s->schedule_activated_ = activated;
    s->settings_.Schedule.SetActivationTime(activated);
    // The result is true when the settings pass, so this branch is the refused case.
    if (auto invalid = s->settings_.ValidateForSave(); !invalid) {
      // Nothing can be written until a client sends settings that pass; the
      // activation time lives in memory until then.
      log.Warn("schedule activation time kept in memory", "component", "scheduler", "error",
               invalid.error());
    } else {
      KV_TRY(config::Save(paths.Settings, s->settings_));
    }
  }
  return s;
}

void Scheduler::Close() {
  // The delegate runs with view_mu_ held and must not lock it again, since std::mutex is not
  // recursive.
  std::lock_guard lock(view_mu_);
  if (options_.delegates.stop_view_host_locked) options_.delegates.stop_view_host_locked(*this);
}

void Scheduler::RunSchedule(std::stop_token stop) {
  if (options_.delegates.run_schedule) options_.delegates.run_schedule(*this, std::move(stop));
}

ipc::Response Scheduler::Start(const std::string& trigger, const std::string& password) {
  // The lock is held until start_backup returns, so the delegate must not try it again. Manual and
  // scheduled starts both pass here and exclude each other as well as any other holder of the
  // lock.
  std::unique_lock lock(command_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    ipc::Response r = ErrorReply(kCommandBusyText);
    // The separate type lets a caller tell a busy lock from a start that was refused; the schedule
    // must not treat the former as a failed backup.
    r.Type = kCommandBusyType;
    return r;
  }
  if (!options_.delegates.start_backup) return ErrorReply(kNotImplemented);
  return options_.delegates.start_backup(*this, trigger, password);
}

config::Settings Scheduler::Get() const {
  // A thread that already holds settings_mutex() must not call this, because std::shared_mutex
  // cannot be locked twice by one thread.
  std::shared_lock lock(mu_);
  return settings_;
}

Time Scheduler::ScheduleActivated() const {
  std::shared_lock lock(mu_);
  return schedule_activated_;
}

void Scheduler::MarkBackupActivity() {
  const Time now = clock_.Now();
  {
    // The mutex covers only the field in memory. The file is written after it is released, so
    // LastBackupTime does not wait for the disk.
    std::lock_guard lock(last_backup_mu_);
    last_backup_at_ = now;
  }
  const std::string text = FormatLastBackupAt(now);
  (void)appdata::AtomicWrite(
      paths_.LastBackupAt,
      ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

Time Scheduler::LastBackupTime() const {
  std::lock_guard lock(last_backup_mu_);
  return last_backup_at_;
}

bool Scheduler::RestorePending() const {
  struct stat st {};
  // The file's existence alone is the state; its content is not read.
  return ::stat(paths_.RestorePending.c_str(), &st) == 0;
}

ipc::Response Scheduler::Delegate(const RequestFunc& fn, const ipc::Context& ctx,
                                  const ipc::Request& request) {
  // Calling an empty std::function would throw, so an unset delegate is answered here.
  if (!fn) return ErrorReply(kNotImplemented);
  return fn(*this, ctx, request);
}

ipc::Response Scheduler::Handle(const ipc::Context& ctx, const ipc::Request& request) {
  const std::string& type = request.Type;
  const Delegates& d = options_.delegates;
  if (type == "GetStatus") {
    ipc::Response r = OkReply("Status");
    // The restore state is looked up on disk for each request, so it is not cached between two
    // status replies.
    r.Status = jobs_->Status(RestorePending());
    return r;
  }
  if (type == "GetSettings") {
    ipc::Response r = OkReply("Settings");
    r.Settings = Get();
    return r;
  }
  if (type == "GetCommandCapabilities") return CommandCapabilities(ctx);
  if (type == "AbortBackup") return Abort();
  if (type == "ResumeBackup") return Resume();
  if (type == "ListRunLogs") return ListRunLogs();
  if (type == "GetRunLog") return GetRunLog(request.LogName);
  if (type == "GetDestinationAccess") return DestinationAccess();
  if (type == "SaveSettings") return Delegate(d.save_settings, ctx, request);
  if (type == "TestConnection") return Delegate(d.test_connection, ctx, request);
  // This goes through Start rather than straight to the delegate, so that the command lock is
  // tried first.
  if (type == "StartBackupNow") return Start("manual", request.CurrentPassword);
  if (type == "GetEncryptionStatus") return Delegate(d.encryption_status, ctx, request);
  if (type == "StartViewHost") return Delegate(d.start_view_host, ctx, request);
  if (type == "StopViewHost") return Delegate(d.stop_view_host, ctx, request);
  if (type == "TestCommand") return Delegate(d.test_command, ctx, request);
  return ErrorReply("unknown request type");
}

}  // namespace kv::scheduler
