/*
 * Runs one command as a process in a job object and turns its exit, output or failure into a
 * Result. Run starts the process suspended, assigns it to the job, resumes it through
 * ResumeProcess and then waits for its end, the deadline or a stop request. Meanwhile the two
 * threads of an OutputCollector drain stdout and stderr into CappedBuffers, which may be read only
 * after Abandon has joined the threads. The remaining functions build the Windows command line,
 * environment and working folder for the start.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/commandrun/commandrun.h"
#include "internal/commandrun/commandrun_internal.h"
#include "internal/platform/core/win32.h"
#include "internal/winpath/path.h"

extern char** environ;

namespace kv::commandrun {
namespace {

using std::chrono::steady_clock;

// The exit code of the job's termination, as TerminateJobObject gets it.
constexpr std::uint32_t kKilledExitCode = 1;

std::vector<std::string> ProcessEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Copies two pipes into capped buffers on two threads, as the command writes them,
// until each pipe ends or the collection is abandoned.
class OutputCollector {
 public:
  // The threads start in the constructor body, when all the members they use exist. Each one takes
  // over its pipe end, which closes when Copy returns.
  OutputCollector(UniqueFd out, UniqueFd err)
      : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), out_(kOutputLimit), err_(kOutputLimit) {
    threads_[0] = std::thread([this, fd = std::move(out)]() mutable { Copy(std::move(fd), out_); });
    threads_[1] = std::thread([this, fd = std::move(err)]() mutable { Copy(std::move(fd), err_); });
  }
  ~OutputCollector() { Abandon(); }

  // Waits until both pipes have ended, at most until `deadline`; false when they
  // were still open then.
  bool WaitUntil(steady_clock::time_point deadline) {
    // True means that both Copy calls have finished, so the buffers hold everything they will ever
    // get.
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, deadline, [this] { return done_ == 2; });
  }

  // Stops copying and closes the pipes; the buffers keep what arrived.
  void Abandon() {
    // The flag is set before the wake-up is written. Nobody reads the eventfd, so it stays
    // readable and wakes both threads. Calling this again is harmless, as joined threads are
    // skipped; the destructor relies on that after an explicit call.
    abandoned_ = true;
    if (wake_.valid()) {
      std::uint64_t one = 1;
      (void)!write(wake_.get(), &one, sizeof one);
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  const std::string& out() const { return out_.text(); }
  const std::string& err() const { return err_.text(); }

 private:
  void Copy(UniqueFd fd, CappedBuffer& sink) {
    std::uint8_t buf[16384];
    while (true) {
      // The second entry starts with revents 0, so the test below also holds when poll is given
      // only the first one.
      pollfd fds[2] = {{fd.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      // Without a wake-up descriptor the flag is checked ten times a second.
      int ready = poll(fds, wake_.valid() ? 2 : 1, wake_.valid() ? -1 : 100);
      if (ready < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // Checked before reading, so a pipe that always has data cannot keep the thread alive after
      // Abandon. Bytes still in the pipe are then dropped.
      if (fds[1].revents != 0 || abandoned_) break;
      if (ready == 0) continue;
      ssize_t n = read(fd.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // 0 means that every writer has closed the pipe; a read error ends the copy as well.
      if (n <= 0) break;
      sink.Write(ByteView(buf, static_cast<std::size_t>(n)));
    }
    // Counted on every way out of the loop, errors included, and after the last Write to the sink.
    std::lock_guard lock(mu_);
    ++done_;
    cv_.notify_all();
  }

  UniqueFd wake_;
  std::atomic<bool> abandoned_{false};
  CappedBuffer out_;  // Written only by threads_[0] until joined.
  CappedBuffer err_;  // Written only by threads_[1] until joined.
  std::mutex mu_;
  std::condition_variable cv_;
  int done_ = 0;  // Guarded by mu_.
  std::thread threads_[2];
};

std::string Text(const Error& err) { return err.message(); }

}  // namespace

CappedBuffer::CappedBuffer(std::size_t limit) : limit_(limit) {}

// Keeps what fits and drops the rest, but returns the full size as if all had been stored. With a
// limit of 10 and 8 bytes held, writing 5 keeps 2 and returns 5. The text never grows beyond the
// limit, so the subtraction cannot wrap.
std::size_t CappedBuffer::Write(ByteView bytes) {
  std::size_t room = limit_ - text_.size();
  std::size_t take = bytes.size() < room ? bytes.size() : room;
  text_.append(reinterpret_cast<const char*>(bytes.data()), take);
  return bytes.size();
}

// Quotes one argument by the Windows rules, where backslashes are literal unless a quote follows
// them. The text a\"b becomes a\\\"b: the run is doubled and the quote gets its own backslash.
// Surrounding quotes are added only for a blank, a tab or an empty argument.
std::string QuoteArg(std::string_view s) {
  if (s.empty()) return "\"\"";
  bool special = false, blank = false;
  for (char c : s) {
    if (c == '"' || c == '\\') special = true;
    if (c == ' ' || c == '\t') blank = true;
  }
  if (!special && !blank) return std::string(s);
  std::string out;
  if (blank) out += '"';
  std::size_t slashes = 0;
  for (char c : s) {
    if (c == '\\') {
      ++slashes;
    } else if (c == '"') {
      out.append(slashes, '\\');  // doubles the run before the quote
      out += '\\';
      slashes = 0;
    } else {
      slashes = 0;
    }
    out += c;
  }
  if (blank) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

// Only the executable is quoted. The arguments are passed on as configured, so any quoting in them
// must already be right.
std::string CommandLine(const config::Command& command) {
  return QuoteArg(command.Executable) + " " + command.Arguments;
}

std::vector<std::string> Environment(const std::vector<std::string>& service, const Env& env) {
  static constexpr const char* kNames[] = {kResultVar,       kMachineNameVar,
                                           kGenerationIDVar, kVerificationStatusVar,
                                           kErrorVar,        kLogPathVar};
  std::vector<std::string> out;
  for (const auto& entry : service) {
    // An entry without '=' counts as a name as a whole. Names are compared without regard to case,
    // as Windows does, so no older spelling survives beside the values added below.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool ours = false;
    for (const char* n : kNames) ours = ours || EqualFold(name, n);
    if (!ours) out.push_back(entry);
  }
  // All six variables are set even when their value is empty.
  out.push_back(std::string(kResultVar) + "=" + env.Result);
  out.push_back(std::string(kMachineNameVar) + "=" + env.MachineName);
  out.push_back(std::string(kGenerationIDVar) + "=" + env.GenerationID);
  out.push_back(std::string(kVerificationStatusVar) + "=" + env.VerificationStatus);
  out.push_back(std::string(kErrorVar) + "=" + env.Error);
  out.push_back(std::string(kLogPathVar) + "=" + env.LogPath);
  return out;
}

std::string WindowsDir(std::string_view path) {
  std::string_view vol = winpath::VolumeName(path);
  std::size_t i = path.size();
  while (i > vol.size() && !winpath::IsSeparator(path[i - 1])) --i;
  std::string dir = winpath::Clean(path.substr(vol.size(), i - vol.size()));
  if (dir == "." && vol.size() > 2) return std::string(vol);
  return std::string(vol) + dir;
}

// Resumes the first thread found for the process. That is its main thread as long as the process
// is still suspended from its creation and has started no other.
kv::Result<> ResumeProcess(platform::Processes& processes, std::uint32_t process_id) {
  KV_ASSIGN_OR_RETURN(auto snapshot, processes.SnapshotThreads());
  auto entry = snapshot->Next();
  for (; entry; entry = snapshot->Next()) {
    // The snapshot also lists threads of other processes.
    if (entry->owner_process_id != process_id) continue;
    KV_ASSIGN_OR_RETURN(auto thread,
                        processes.OpenThread(platform::THREAD_SUSPEND_RESUME, entry->thread_id));
    auto resumed = thread->Resume();
    if (!resumed) return resumed.error();
    return {};
  }
  return Error("command main thread not found: " + entry.error().message(), entry.error());
}

// Reports every failure through Error. The exit code keeps its initial value until one has been
// read from the process.
Result Run(std::stop_token stop, const config::Command& command, const Env& env,
           const Options& options) {
  Result result;
  if (auto valid = command.Validate(true); !valid) {
    result.Error = Text(valid.error());
    return result;
  }
  platform::Processes& processes =
      options.processes ? *options.processes : platform::LocalProcesses();
  const auto timeout = std::chrono::seconds(command.TimeoutSeconds);
  // Fixed before the setup, so the time taken to create the job and the process counts towards the
  // timeout.
  const auto deadline = steady_clock::now() + timeout;

  auto job = processes.CreateJobObject();
  if (!job) {
    result.Error = Text(job.error());
    return result;
  }
  // With this limit, closing the job at the end also kills whatever the command left running in
  // the background.
  if (auto limited = (*job)->SetExtendedLimit(platform::JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE);
      !limited) {
    result.Error = Text(limited.error());
    return result;
  }

  auto out = platform::CreatePipe();
  auto err = platform::CreatePipe();
  if (!out || !err) {
    result.Error = Text(out ? err.error() : out.error());
    return result;
  }
  platform::ProcessStart start;
  start.application_name = command.Executable;
  start.command_line = CommandLine(command);
  start.current_directory = WindowsDir(command.Executable);
  start.environment = Environment(
      options.service_environment ? *options.service_environment : ProcessEnvironment(), env);
  // Suspended, so that the command cannot run, or start children, before it is in the job.
  start.creation_flags = platform::CREATE_NO_WINDOW | platform::CREATE_SUSPENDED;
  start.hide_window = true;
  start.stdout_handle = out->write.get();
  start.stderr_handle = err->write.get();
  auto created = processes.CreateProcess(start);
  // The child holds its own copies now; the pipes end when every holder closes them.
  (void)out->write.Close();
  (void)err->write.Close();
  if (!created) {
    result.Error = Text(created.error().Wrap("start " + command.Executable));
    return result;
  }
  platform::ProcessHandle& process = *created->process;
  // Reading starts before the process is resumed, so a command with much output never waits for a
  // reader.
  OutputCollector output(std::move(out->read), std::move(err->read));

  // Assign while suspended, so that every process it starts is in the job too.
  std::optional<Error> setup_error;
  auto opened = processes.OpenProcess(platform::PROCESS_TERMINATE | platform::PROCESS_SET_QUOTA,
                                      created->process_id);
  if (!opened) {
    setup_error = opened.error().Wrap("open command process");
  } else {
    auto assigned = (*job)->AssignProcess(**opened);
    opened->reset();
    if (!assigned) {
      setup_error = assigned.error().Wrap("assign command to job object");
    } else if (auto resumed = ResumeProcess(processes, created->process_id); !resumed) {
      setup_error = resumed.error().Wrap("resume command");
    }
  }

  bool timed_out = false;
  steady_clock::time_point ended_at;
  // The process may not be in the job yet, so it is terminated directly. It must not stay behind
  // suspended.
  if (setup_error) {
    (void)process.Terminate(kKilledExitCode);
    (void)process.Wait(steady_clock::time_point::max());
    ended_at = steady_clock::now();
  } else {
    auto ended = process.Wait(deadline, stop);
    // A failed wait ends the job just like a passed deadline, but only the deadline, without a
    // stop request, counts as a timeout.
    if (!ended || !*ended) {
      // The deadline passed or the caller gave up: end the whole job.
      timed_out = !stop.stop_requested() && ended;
      ended_at = steady_clock::now();
      (void)(*job)->Terminate(kKilledExitCode);
      (void)process.Terminate(kKilledExitCode);
      (void)process.Wait(ended_at + options.output_grace);
    } else {
      ended_at = steady_clock::now();
    }
  }

  auto code = process.GetExitCode();
  std::string wait_error;
  if (!code) {
    wait_error = Text(code.error());
  } else if (*code == platform::STILL_ACTIVE) {
    // The exit code field is left alone here, since STILL_ACTIVE is no result of the command.
    wait_error = "command did not end after its termination";
  } else {
    result.ExitCode = static_cast<std::int64_t>(*code);
    if (*code != 0) wait_error = "exit status " + std::to_string(*code);
  }
  // The grace counts from the end of the command or the moment it was given up, so the wait after
  // a termination uses up the same allowance. With 200 ms, a background process holding the pipe
  // delays the result by about that long.
  if (!output.WaitUntil(ended_at + options.output_grace)) {
    output.Abandon();
    // An exit status or other error found earlier is kept.
    if (wait_error.empty()) wait_error = "command output still open after the command ended";
  } else {
    output.Abandon();
  }
  // Both threads are joined on either path above, so the buffers are read without a lock.
  result.Stdout = output.out();
  result.Stderr = output.err();
  // A setup error is the cause of the "exit status 1" that the forced termination leaves, so it
  // takes precedence.
  result.Error = setup_error ? Text(*setup_error) : wait_error;
  // Replaces the text "exit status 1" of the killed process; the exit code itself remains 1.
  if (timed_out) {
    result.TimedOut = true;
    result.Error =
        "コマンドが" + std::to_string(command.TimeoutSeconds) + "秒でタイムアウトしました";
  }
  (void)(*job)->Close();
  return result;
}

}  // namespace kv::commandrun
