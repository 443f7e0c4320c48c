/*
 * Drives real child processes through Processes and JobObject, once per job mode. The fixture maps
 * drive C: to a temporary folder, where the tests write shell scripts to run as programs. Launch
 * creates a script's process suspended, assigns it to job_ and only then resumes it. A pipe on the
 * script's standard output brings back process IDs and also shows how far the script has got. With
 * these IDs the tests check what the job lists and that ending the job reaches descendants too.
 */
#include "internal/platform/proc/job_object.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/base/testing/wait_until.h"
#include "internal/platform/core/win32.h"

namespace kv::platform {
namespace {

using std::chrono::steady_clock;
using namespace std::chrono_literals;

// Real processes through the Linux stand-in, once with a cgroup leaf and once with
// a process group.
class JobObjectTest : public ::testing::TestWithParam<JobMode> {
 protected:
  void SetUp() override {
    MachineDescription machine;
    DriveLetter c;
    c.letter = 'C';
    c.root = dir_.path();
    machine.letters.push_back(c);
    processes_ = NewLocalProcesses(machine, GetParam());
    auto job = processes_->CreateJobObject();
    // A cgroup leaf needs a writable cgroup v2, which the machine may lack, so that mode is
    // skipped there; for a process group the same failure is an error.
    if (!job && GetParam() == JobMode::kCgroup) GTEST_SKIP() << job.error().message();
    ASSERT_TRUE(job) << job.error().message();
    job_ = std::move(*job);
    ASSERT_EQ(mkdir(dir_.Join("bin").c_str(), 0755), 0);
  }

  // Writes a shell script as C:\bin\<name>.
  std::string Script(const std::string& name, const std::string& body) {
    std::string path = dir_.Join("bin/" + name);
    // The temporary stream closes at the end of the statement, so the script is complete before
    // anything starts it.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    chmod(path.c_str(), 0755);
    return "C:\\bin\\" + name;
  }

  // `exe` goes into the command line unquoted, so it must hold no space. With `out` left at -1 the
  // output goes to the null device.
  ProcessStart Start(const std::string& exe, const std::string& args, int out = -1) {
    ProcessStart s;
    s.application_name = exe;
    s.command_line = exe + " " + args;
    s.current_directory = "C:\\bin";
    s.environment = {"PATH=/usr/bin:/bin", "KV_TEST=値"};
    s.creation_flags = CREATE_SUSPENDED | CREATE_NO_WINDOW;
    s.hide_window = true;
    s.stdout_handle = out;
    return s;
  }

  // Reads the pipe until it ends.
  static std::string ReadAll(UniqueFd& fd) {
    // The end comes only when every copy of the write end is closed: the caller closes its own
    // first, and a child that inherited one holds the read up while it lives.
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, n);
    return text;
  }

  // Reads one line from the pipe, without its newline (what there is when the
  // pipe ends first).
  static std::string ReadLine(UniqueFd& fd) {
    // Reading single bytes leaves whatever follows the newline in the pipe for the next call.
    std::string line;
    char c;
    while (read(fd.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  // Creates, assigns and resumes; returns the process.
  std::unique_ptr<ProcessHandle> Launch(const ProcessStart& start) {
    auto created = processes_->CreateProcess(start);
    EXPECT_TRUE(created) << created.error().message();
    if (!created) return nullptr;
    // Assigning a process to a job needs these two rights on Windows, so the handle is opened with
    // them by ID.
    auto opened =
        processes_->OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, created->process_id);
    EXPECT_TRUE(opened);
    // Must come before Resume: setpgid fails on a child that has exec'd, and children started
    // before the assignment could stay outside the job.
    EXPECT_TRUE(job_->AssignProcess(**opened));
    auto thread = processes_->OpenThread(THREAD_SUSPEND_RESUME, created->thread_id);
    EXPECT_TRUE(thread);
    auto previous = (*thread)->Resume();
    EXPECT_TRUE(previous);
    // CREATE_SUSPENDED leaves the suspend count at 1, so this one call sets the process running.
    EXPECT_EQ(*previous, 1u);
    return std::move(created->process);
  }

  // Members are destroyed last to first, so the job closes before the folder with its scripts goes
  // away.
  kv::testing::TempDir dir_;
  std::unique_ptr<Processes> processes_;
  std::unique_ptr<JobObject> job_;
};

TEST_P(JobObjectTest, RunsWithArgumentVectorEnvironmentAndFolder) {
  auto exe = Script("echo.exe",
                    "pwd; for a in \"$@\"; do echo \"[$a]\"; done; echo \"$KV_TEST\"; exit 3\n");
  auto pipe = CreatePipe();
  ASSERT_TRUE(pipe);
  // The arguments split into a b, c"d, $HOME and ;x. A shell in between would expand $HOME and end
  // the command at the semicolon.
  auto process = Launch(Start(exe, R"("a b" c\"d $HOME ;x)", pipe->write.get()));
  ASSERT_TRUE(process);
  (void)pipe->write.Close();
  EXPECT_EQ(ReadAll(pipe->read), dir_.Join("bin") + "\n[a b]\n[c\"d]\n[$HOME]\n[;x]\n値\n");
  auto ended = process->Wait(steady_clock::now() + 10s);
  // The Result tells whether the wait itself worked, the bool whether the process ended before the
  // deadline.
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(*process->GetExitCode(), 3u);
}

TEST_P(JobObjectTest, SuspendedUntilResumed) {
  auto exe = Script("ok.exe", "exit 0\n");
  // This process is not assigned to the job, so suspension is tested by itself.
  auto created = processes_->CreateProcess(Start(exe, ""));
  ASSERT_TRUE(created) << created.error().message();
  // Before the resume the child has not exec'd: it still runs this test binary.
  char self[4096] = {}, child[4096] = {};
  // readlink adds no terminator; the zero-filled buffers, filled to one byte short at most, supply
  // it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  ASSERT_GT(readlink(("/proc/" + std::to_string(created->process_id) + "/exe").c_str(), child,
                     sizeof child - 1),
            0);
  EXPECT_STREQ(self, child);
  EXPECT_EQ(*created->process->GetExitCode(), STILL_ACTIVE);

  // Its main thread is in the snapshot.
  auto snapshot = processes_->SnapshotThreads();
  ASSERT_TRUE(snapshot);
  bool found = false;
  while (auto entry = (*snapshot)->Next()) {
    if (entry->owner_process_id == created->process_id && entry->thread_id == created->thread_id)
      found = true;
  }
  EXPECT_TRUE(found);
  // The loop stopped at the first error; a further call must still report the end, and with this
  // code.
  auto end = (*snapshot)->Next();
  ASSERT_FALSE(end);
  EXPECT_EQ(Win32CodeOf(end.error()), ERROR_NO_MORE_FILES);

  auto thread = processes_->OpenThread(THREAD_SUSPEND_RESUME, created->thread_id);
  ASSERT_TRUE(thread);
  // The first call finds the count at 1 and releases the process, the second finds it at 0.
  EXPECT_EQ(*(*thread)->Resume(), 1u);
  EXPECT_EQ(*(*thread)->Resume(), 0u);
  auto ended = created->process->Wait(steady_clock::now() + 10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(*created->process->GetExitCode(), 0u);
}

// Waits for the end of process `pid`, which is not a child of the test.
bool Dies(Processes& processes, std::uint32_t pid) {
  // The job may have reaped the process already, as a process group job does with adopted ones,
  // and then its ID no longer opens.
  auto handle = processes.OpenProcess(PROCESS_TERMINATE, pid);
  if (!handle) return true;  // already gone
  auto ended = (*handle)->Wait(steady_clock::now() + 10s);
  return ended && *ended;
}

TEST_P(JobObjectTest, TerminateEndsTheJobWithGrandchildren) {
  // The shell prints the ID of the background sleep, then its own, and turns into the second sleep
  // by exec. Its ID stays the same, so the job holds exactly two processes.
  auto exe = Script("tree.exe", "sleep 30 & echo $! ; echo $$ ; exec sleep 30\n");
  auto pipe = CreatePipe();
  ASSERT_TRUE(pipe);
  auto process = Launch(Start(exe, "", pipe->write.get()));
  ASSERT_TRUE(process);
  (void)pipe->write.Close();
  std::uint32_t grandchild = std::stoul(ReadLine(pipe->read));
  (void)ReadLine(pipe->read);  // the shell's own ID: both processes run by now
  auto ids = job_->ProcessIds();
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 2u);
  EXPECT_NE(std::find(ids->begin(), ids->end(), grandchild), ids->end());
  EXPECT_NE(std::find(ids->begin(), ids->end(), process->ProcessId()), ids->end());

  // The sleep lasts 30 seconds, so this wait must time out, which is a false value and not an
  // error.
  auto ended = process->Wait(steady_clock::now() + 50ms);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
  ASSERT_TRUE(job_->Terminate(1));
  ended = process->Wait(steady_clock::now() + 10s);
  ASSERT_TRUE(ended && *ended);
  // The job notes the code 1 for its members before it kills them; without that the signal would
  // show as 128 + 9 = 137.
  EXPECT_EQ(*process->GetExitCode(), 1u);
  EXPECT_TRUE(Dies(*processes_, grandchild));
  EXPECT_TRUE(job_->Close());
}

TEST_P(JobObjectTest, CloseWithKillOnCloseEndsWhatIsLeft) {
  auto exe = Script("orphan.exe", "sleep 30 & echo $!\n");
  auto pipe = CreatePipe();
  ASSERT_TRUE(pipe);
  // The limit is off in a new job, and without it Close would leave the sleep running.
  ASSERT_TRUE(job_->SetExtendedLimit(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE));
  auto process = Launch(Start(exe, "", pipe->write.get()));
  ASSERT_TRUE(process);
  (void)pipe->write.Close();
  // ReadAll would block here until the sleep ends, because the sleep inherited the write end.
  std::uint32_t grandchild = std::stoul(ReadLine(pipe->read));
  // The list below can hold the grandchild alone only once the shell has ended.
  auto ended = process->Wait(steady_clock::now() + 10s);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ(*process->GetExitCode(), 0u);
  // The grandchild outlived its parent inside the job.
  auto ids = job_->ProcessIds();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<std::uint32_t>{grandchild});
  ASSERT_TRUE(job_->Close());
  EXPECT_TRUE(Dies(*processes_, grandchild));
}

// A descendant that leaves the process group for a session of its own stays in
// the job, whether its parent still runs or has ended.
TEST_P(JobObjectTest, DescendantsThatCallSetsidStayInTheJob) {
  // `parent_exits` also picks how the job ends: by Close when the shell is gone, by Terminate
  // while it still runs. In the third script the printed ID is that of a sleep whose parent leads
  // the new session, so a process group job finds it by descent and not by its group.
  struct Case {
    const char* name;
    const char* script;
    bool parent_exits;
  } cases[] = {
      {"parent ended, closed with kill on close", "setsid sleep 30 & echo $!\n", true},
      {"parent running, terminated", "setsid sleep 30 & echo $!; exec sleep 30\n", false},
      {"second generation", "setsid sh -c 'sleep 30 & echo $!; wait' &\nwait\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto job = processes_->CreateJobObject();
    ASSERT_TRUE(job);
    ASSERT_TRUE((*job)->SetExtendedLimit(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE));
    // Launch assigns to job_, so each case puts a new job there. The one it replaces is either
    // empty or already closed.
    job_ = std::move(*job);
    auto exe = Script("daemon.exe", c.script);
    auto pipe = CreatePipe();
    ASSERT_TRUE(pipe);
    auto process = Launch(Start(exe, "", pipe->write.get()));
    ASSERT_TRUE(process);
    (void)pipe->write.Close();
    const std::string line = ReadLine(pipe->read);
    ASSERT_FALSE(line.empty());
    const auto escaped = static_cast<std::uint32_t>(std::stoul(line));
    if (c.parent_exits) {
      auto ended = process->Wait(steady_clock::now() + 10s);
      ASSERT_TRUE(ended && *ended);
    }
    // It has a session of its own by now (setsid ran before the echo's reader).
    if (c.parent_exits) {
      // The shell can print the ID before its background child has called setsid. A process leads
      // its own session once getsid returns its own ID.
      kv::testing::WaitUntil(
          [&] { return getsid(static_cast<pid_t>(escaped)) == static_cast<pid_t>(escaped); }, 1s,
          1ms);
    }
    auto ids = job_->ProcessIds();
    ASSERT_TRUE(ids);
    // Only membership is checked, since a shell that still runs is listed as well.
    EXPECT_NE(std::find(ids->begin(), ids->end(), escaped), ids->end());
    if (c.parent_exits) {
      ASSERT_TRUE(job_->Close());
    } else {
      ASSERT_TRUE(job_->Terminate(1));
      auto ended = process->Wait(steady_clock::now() + 10s);
      ASSERT_TRUE(ended && *ended);
      ASSERT_TRUE(job_->Close());
    }
    EXPECT_TRUE(Dies(*processes_, escaped));
  }
}

// A process that left its group counts for the job that started last before it,
// not for an older job that is still open.
TEST_P(JobObjectTest, AnEscapedProcessBelongsToItsOwnJobOnly) {
  // This process must join its job before the newer job gets its first one, because ownership of
  // adopted processes follows that order.
  auto older = Launch(Start(Script("older.exe", "exec sleep 30\n"), ""));
  ASSERT_TRUE(older);
  auto newer_job = processes_->CreateJobObject();
  ASSERT_TRUE(newer_job);
  ASSERT_TRUE((*newer_job)->SetExtendedLimit(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE));
  std::swap(job_, *newer_job);  // Launch assigns to job_
  auto pipe = CreatePipe();
  ASSERT_TRUE(pipe);
  auto process =
      Launch(Start(Script("daemon.exe", "setsid sleep 30 & echo $!\n"), "", pipe->write.get()));
  ASSERT_TRUE(process);
  (void)pipe->write.Close();
  const std::string line = ReadLine(pipe->read);
  ASSERT_FALSE(line.empty());
  const auto escaped = static_cast<std::uint32_t>(std::stoul(line));
  // A process group job can adopt the sleep only after its shell has ended, so the ownership rule
  // is not put to the test before this point.
  auto ended = process->Wait(steady_clock::now() + 10s);
  ASSERT_TRUE(ended && *ended);

  auto older_ids = (*newer_job)->ProcessIds();  // the older job, after the swap
  ASSERT_TRUE(older_ids);
  EXPECT_EQ(*older_ids, std::vector<std::uint32_t>{older->ProcessId()});
  auto newer_ids = job_->ProcessIds();
  ASSERT_TRUE(newer_ids);
  // Say the older job's first process started at tick 100, the newer job's at 105 and the sleep at
  // 106. Both jobs started early enough to own it, and AdoptedBy picks the later one.
  EXPECT_EQ(*newer_ids, std::vector<std::uint32_t>{escaped});
  ASSERT_TRUE(job_->Close());
  EXPECT_TRUE(Dies(*processes_, escaped));
  // The older job has no kill-on-close limit, so closing it would not end its sleep.
  ASSERT_TRUE((*newer_job)->Terminate(1));
  EXPECT_TRUE(Dies(*processes_, older->ProcessId()));
}

TEST_P(JobObjectTest, TwoProcessesShareOneJob) {
  auto exe = Script("wait.exe", "exec sleep 30\n");
  auto first = Launch(Start(exe, ""));
  // In a process group job the first process gives the group its ID: if that is 500, a second
  // process 501 is moved into group 500.
  auto second = Launch(Start(exe, ""));
  ASSERT_TRUE(first && second);
  auto ids = job_->ProcessIds();
  ASSERT_TRUE(ids);
  std::vector<std::uint32_t> want = {first->ProcessId(), second->ProcessId()};
  // The order in which a job lists its processes is not fixed, so both sides are sorted.
  std::sort(ids->begin(), ids->end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*ids, want);
  ASSERT_TRUE(job_->Terminate(7));
  for (auto* p : {first.get(), second.get()}) {
    auto ended = p->Wait(steady_clock::now() + 10s);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ(*p->GetExitCode(), 7u);
  }
}

TEST_P(JobObjectTest, StartFailures) {
  // This program is valid, so the rows that use it can fail only for their drive or working
  // folder.
  Script("ok.exe", "exit 0\n");
  {
    // Executable, but neither a binary nor a script with an interpreter line, so exec refuses its
    // format; noexec.exe is the reverse, a script without the execute permission.
    std::ofstream(dir_.Join("bin/data.exe")) << "plain text";
    chmod(dir_.Join("bin/data.exe").c_str(), 0755);
    std::ofstream(dir_.Join("bin/noexec.exe")) << "#!/bin/sh\n";
  }
  struct Case {
    std::string exe;
    std::string folder;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"C:\\bin\\missing.exe", "C:\\bin", ERROR_FILE_NOT_FOUND},
      {"C:\\nowhere\\missing.exe", "C:\\bin", ERROR_PATH_NOT_FOUND},
      {"Q:\\bin\\ok.exe", "C:\\bin", ERROR_PATH_NOT_FOUND},
      {"C:\\bin\\data.exe", "C:\\bin", ERROR_BAD_EXE_FORMAT},
      {"C:\\bin\\noexec.exe", "C:\\bin", ERROR_ACCESS_DENIED},
      {"C:\\bin", "C:\\bin", ERROR_ACCESS_DENIED},
      {"C:\\bin\\ok.exe", "C:\\nowhere", ERROR_DIRECTORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe + " in " + c.folder);
    ProcessStart s = Start(c.exe, "");
    s.current_directory = c.folder;
    // Start sets CREATE_SUSPENDED, yet the failure has to come from this call and not from a later
    // resume.
    auto created = processes_->CreateProcess(s);
    ASSERT_FALSE(created);
    EXPECT_EQ(Win32CodeOf(created.error()), c.code) << created.error().message();
  }
}

TEST_P(JobObjectTest, OnlyKillOnCloseIsALimit) {
  // 0x8 is outside the one flag that is honoured, so the mask leaves a nonzero rest and the call
  // fails before it changes the job.
  auto set = job_->SetExtendedLimit(0x8);
  ASSERT_FALSE(set);
  EXPECT_EQ(Win32CodeOf(set.error()), ERROR_INVALID_PARAMETER);
  // No thread has the ID 0, so this is the unknown thread case.
  auto open = processes_->OpenThread(THREAD_SUSPEND_RESUME, 0);
  ASSERT_FALSE(open);
  EXPECT_EQ(Win32CodeOf(open.error()), ERROR_INVALID_PARAMETER);
}

// kAuto is left out because it settles on one of these two modes, depending on the machine.
INSTANTIATE_TEST_SUITE_P(Modes, JobObjectTest,
                         ::testing::Values(JobMode::kCgroup, JobMode::kProcessGroup),
                         [](const auto& info) {
                           return info.param == JobMode::kCgroup ? "Cgroup" : "ProcessGroup";
                         });

}  // namespace
}  // namespace kv::platform
