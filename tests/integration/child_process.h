#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

// Starting the project's programs from the integration tests: a clean environment,
// standard streams to files of the test, and the outcome of a run.
namespace kv::integration {

// The whole content of the file at `path`; empty text when it cannot be read.
inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// How a program run ended: its exit code (-1 when it did not start or did not
// exit on its own) and what it wrote to standard output and error.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// This process's environment without the variables that steer the programs
// (KELVORA_*, NOTIFY_SOCKET, SystemDrive), then `extra`.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra = {}) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string v = *e;
    if (v.starts_with("KELVORA_") || v.starts_with("NOTIFY_SOCKET=") ||
        v.starts_with("SystemDrive=")) {
      continue;
    }
    env.push_back(v);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Where a started program's standard streams go and where it runs; an empty
// member leaves that one as this process has it. Output files are truncated.
struct ChildFiles {
  std::string in;
  std::string out;
  std::string err;
  std::string cwd;
};

// Starts `binary` with `args` (argv[0] first) and exactly `env`; its pid, or -1
// when it cannot be started.
inline pid_t SpawnChild(const std::string& binary, std::vector<std::string> args,
                        std::vector<std::string> env, const ChildFiles& files) {
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!files.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, files.cwd.c_str());
  if (!files.in.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, files.in.c_str(), O_RDONLY, 0);
  }
  if (!files.out.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, files.out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (!files.err.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, files.err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for the end of `pid` (-1: nothing to wait for) and returns its outcome
// with the texts of `files`' output and error files.
inline Outcome WaitOutcome(pid_t pid, const ChildFiles& files) {
  Outcome o;
  if (pid < 0) return o;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) o.code = WEXITSTATUS(status);
  if (!files.out.empty()) o.out = ReadText(files.out);
  if (!files.err.empty()) o.err = ReadText(files.err);
  return o;
}

}  // namespace kv::integration
