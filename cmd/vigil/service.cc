/*
 * Runs the backup service's body and reports its state to the service manager. Run loads the
 * settings, opens the log, builds the scheduler with the operations from ServiceOptions, then
 * serves requests on the calling thread while a second thread runs the schedule, until a stop is
 * requested or serving ends. UnderServiceManager and Notify both go by NOTIFY_SOCKET, so in a
 * console Notify does nothing and succeeds.
 */
#include "cmd/vigil/service.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "internal/appdata/paths.h"
#include "internal/base/native_file.h"
#include "internal/config/file.h"
#include "internal/ipc/server.h"
#include "internal/logx/logger.h"
#include "internal/platform/disk/shadow_copy.h"
#include "internal/scheduler/backup_start.h"
#include "internal/scheduler/command_test_run.h"
#include "internal/scheduler/commands_store.h"
#include "internal/scheduler/schedule_loop.h"
#include "internal/scheduler/scheduler.h"
#include "internal/scheduler/settings_save.h"
#include "internal/scheduler/test_connection.h"
#include "internal/scheduler/view_host.h"

namespace kv::vigil {
namespace {

// The operations the dispatcher hands requests to. Those not set here answer
// "not implemented".
scheduler::Options ServiceOptions() {
  scheduler::Options options;
  options.load_commands = &scheduler::LoadCommands;
  options.delegates.save_settings = [](scheduler::Scheduler& s, const ipc::Context& ctx,
                                       const ipc::Request& request) {
    return scheduler::SaveAuthorized(s, ctx, request);
  };
  options.delegates.test_connection = [](scheduler::Scheduler& s, const ipc::Context&,
                                         const ipc::Request&) {
    return scheduler::TestConnection(s);
  };
  options.delegates.test_command = [](scheduler::Scheduler& s, const ipc::Context& ctx,
                                      const ipc::Request& request) {
    // A tester is built for each request; the mutex and job manager it works with belong to the
    // scheduler and outlive it.
    return scheduler::CommandTester(s.paths().Logs, s.command_mutex(), s.jobs()).Test(ctx, request);
  };
  options.delegates.start_backup = [](scheduler::Scheduler& s, const std::string& trigger,
                                      const std::string& password) {
    return scheduler::StartBackup(s, trigger, password);
  };
  options.delegates.encryption_status = [](scheduler::Scheduler& s, const ipc::Context&,
                                           const ipc::Request&) {
    return scheduler::EncryptionStatus(s);
  };
  options.delegates.run_schedule = [](scheduler::Scheduler& s, std::stop_token stop) {
    scheduler::RunSchedule(s, std::move(stop));
  };
  scheduler::InstallViewHost(options.delegates);
  return options;
}

}  // namespace

Result<> Run(std::stop_token stop) {
  const appdata::Paths paths = appdata::Resolve();

  std::string level = "info";
  // Settings that cannot be loaded do not stop the service; the level stays "info".
  if (auto settings = config::Load(paths.Settings)) level = settings->LogLevel;

  logx::Logger log;
  logx::LogFile log_file;
  // If the log cannot be opened, the service goes on with the default-constructed logger.
  if (auto opened = logx::Init(paths.Logs, "vigil", level)) {
    log = opened->logger;
    log_file = std::move(opened->file);
  }

  auto built = scheduler::Scheduler::NewWithLog(log, paths, ServiceOptions());
  if (!built) {
    (void)log_file.Close();
    return built.error();
  }
  scheduler::Scheduler& sched = **built;
  log.Info("scheduler started", "component", "ipc");
  // Done before the schedule thread and the pipe server start, so no backup begun through either
  // can own a copy at this point.
  log.Info("abandoned shadow copies removed", "count", platform::RemoveAbandonedShadowCopies());

  // Serving may end before `stop` (the pipe cannot be created); the schedule task
  // ends with serving either way.
  std::stop_source serving;
  // If stop was already requested, the callback runs right here and serving starts out stopped.
  // Declared after serving, it is also unregistered before serving is destroyed.
  std::stop_callback forward(stop, [&serving] { serving.request_stop(); });
  std::thread schedule([&sched, token = serving.get_token()] { sched.RunSchedule(token); });

  Result<> served = ipc::ListenAndServe(serving.get_token(), sched);

  // Needed when serving ended by itself: without it the schedule thread would get no stop and the
  // join would not return.
  serving.request_stop();
  // Joined before Close because the thread uses the scheduler.
  schedule.join();
  sched.Close();
  (void)log_file.Close();
  // A backup that still runs is neither cancelled nor awaited: the job manager
  // would wait for its thread when destroyed, so the scheduler is left to the end
  // of the process.
  (void)built->release();
  return served;
}

bool UnderServiceManager() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  return socket != nullptr && socket[0] != '\0';
}

Result<> Notify(std::string_view state) {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == '\0') return {};
  const std::string target = name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Refusing an equal length too leaves room for the terminating NUL.
  if (target.size() >= sizeof(addr.sun_path)) return Error("NOTIFY_SOCKET: path too long");
  std::memcpy(addr.sun_path, target.data(), target.size());
  // The length covers just the bytes in use. With sun_path at offset 2, as on Linux, "/run/x"
  // gives 2 + 6 + 1 = 9 and "@x" gives 2 + 2 = 4. An abstract name gets no extra byte, since a
  // trailing NUL would count as part of the name.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + target.size());
  if (target[0] == '@') {
    addr.sun_path[0] = '\0';  // abstract name
  } else {
    len += 1;  // the terminating NUL of a path
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return Error::FromErrno(errno, "notify socket");
  // A single datagram carries the whole state, with no connection to set up; MSG_NOSIGNAL makes a
  // broken socket an error return instead of SIGPIPE.
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
               reinterpret_cast<const sockaddr*>(&addr), len) < 0) {
    return Error::FromErrno(errno, "notify " + target);
  }
  return {};
}

}  // namespace kv::vigil
