/*
 * Checks the composed title, then what the console call writes from a forked child, once with a
 * pseudo-terminal as standard output and once with a pipe.
 */
#include "internal/version/version.h"

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/platform/proc/console.h"

namespace kv::version {
namespace {

TEST(VersionTest, Header) {
  struct Case {
    const char* title;
    const char* header;
  };
  const std::vector<Case> cases = {
      {"KelvoraCore", "KelvoraCore v2610.019"},
      {"KelvoraScheduler", "KelvoraScheduler v2610.019"},
      {"Kelvora", "Kelvora v2610.019"},
      {"Spyglass", "Spyglass v2610.019"},
      {"", " v2610.019"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(Header(c.title), c.header);
  }
}

// Runs SetConsoleTitle(title) in a child whose standard output is a terminal and
// returns what the terminal received.
std::string TitleOnTerminal(std::string_view title) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) return "<forkpty failed>";
  if (pid == 0) {
    SetConsoleTitle(title);
    ::_exit(0);
  }
  std::string got;
  char buf[256];
  // Linux reports an error, not end of file, once the child's side of the terminal is gone, so the
  // loop ends on either. Reading before waitpid keeps the child from blocking on a full buffer.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

TEST(VersionTest, SetConsoleTitleWritesTerminalTitle) {
  EXPECT_EQ(TitleOnTerminal("KelvoraCore"), "\x1b]0;KelvoraCore v2610.019\a");
  // The length 8 carries the NUL into the view: three letters, the NUL, four letters.
  EXPECT_EQ(TitleOnTerminal(std::string_view("Kel\0vora", 8)), "");
}

TEST(VersionTest, NoTitleWithoutTerminal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    // The child's result travels back as its exit status, 0 when no title was set.
    const bool set = platform::SetConsoleTitle("KelvoraCore v2610.019");
    ::_exit(set ? 1 : 0);
  }
  ::close(fds[1]);
  char c;
  // End of file arrives only because the parent closed its own write end first.
  EXPECT_EQ(::read(fds[0], &c, 1), 0);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace kv::version
