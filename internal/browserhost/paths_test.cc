/*
 * Checks how app names, profile roots, browser locations, arguments and Windows command lines are
 * worked out, mostly through tables of inputs and expected results. Folders, links and files are
 * real ones in temporary folders, and ScopedEnv puts the environment back after each case. The
 * search tests fill in a Host by hand, so the PATH of the machine has no say. Command lines are
 * checked by splitting them again and comparing the arguments. No program is run; the browser
 * files are short scripts that are merely looked up.
 */
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/browserhost/browserhost.h"
#include "internal/browserhost/browserhost_internal.h"
#include "internal/platform/core/win32.h"
#include "internal/platform/proc/command_line.h"

namespace kv::browserhost {
namespace {

using kv::testing::TempDir;

// Sets or clears environment variables for one scope.
class ScopedEnv {
 public:
  // The old value is copied before the change, since setenv and unsetenv may invalidate what
  // getenv returned. No value unsets the variable, which differs from setting it to "". Just the
  // pointer to the name is kept, so the name must outlive this object.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset before is unset again, not left empty.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The stream is a temporary that closes at the end of its statement, so the text is written before
// the mode changes. chmod sets the exact mode, whatever the umask; the default is executable,
// which the search along search_path requires.
void WriteFile(const std::string& path, const std::string& text, int mode = 0755) {
  std::ofstream(path) << text;
  chmod(path.c_str(), mode);
}

TEST(SafeNameTest, Table) {
  // The null character needs the explicit length 3, or the string would end after "x". The dot
  // rows show that just "." and ".." as whole names are replaced: "../x" keeps its dots and loses
  // the slash.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Kelvora", "Kelvora"},
      {"  Spyglass \t", "Spyglass"},
      {"a/b\\c:d", "a_b_c_d"},
      {std::string("x\0y", 3), "x_y"},
      {".", "app"},
      {"..", "app"},
      {" .. ", "app"},
      {"", "app"},
      {"...", "..."},
      {"../x", ".._x"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(internal::SafeName(name), want);
  }
}

TEST(DefaultProfileRootTest, PreferenceOrder) {
  struct Case {
    std::optional<std::string> data_dir, local_app_data, tmpdir;
    std::string want;
  };
  // Variables of lower rank are set as well in the first rows, to show that they lose. Blanks
  // around a value are dropped, and a value of blanks counts as not given.
  const std::vector<Case> cases = {
      {" /data/kv ", "/local", "/t", "/data/kv/BrowserProfiles"},
      {"  ", " /local ", "/t", "/local/Kelvora/BrowserProfiles"},
      {std::nullopt, "", "/t", "/t/Kelvora-BrowserProfiles-" + std::to_string(geteuid())},
      {std::nullopt, std::nullopt, std::nullopt,
       "/tmp/Kelvora-BrowserProfiles-" + std::to_string(geteuid())},
      {"/data/", std::nullopt, std::nullopt, "/data/BrowserProfiles"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The three guards end with each round, so a variable set by one case cannot leak into the
    // next.
    ScopedEnv a("KELVORA_DATA_DIR", c.data_dir);
    ScopedEnv b("LOCALAPPDATA", c.local_app_data);
    ScopedEnv t("TMPDIR", c.tmpdir);
    EXPECT_EQ(DefaultProfileRoot(), c.want);
  }
}

// The profile root may lie where any user can make folders: a folder of another
// user, or a link, is refused; an own one is narrowed to 0700.
TEST(EnsurePrivateFolderTest, RefusesWhatIsNotOwnAndPrivate) {
  // prepare builds what stands at the target path before the call; its second argument is a free
  // path for a link to lead to.
  struct Case {
    const char* name;
    std::function<void(const std::string&, const std::string&)> prepare;  // (dir, elsewhere)
    bool root_only;
    std::string why;  // "" for success
  };
  const std::vector<Case> cases = {
      {"missing", [](const std::string&, const std::string&) {}, false, ""},
      {"own and open to all",
       [](const std::string& d, const std::string&) {
         // mkdir applies the umask, so chmod is needed to make the folder really open to all.
         ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
         ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
       },
       false, ""},
      {"a link to another folder",
       [](const std::string& d, const std::string& e) {
         ASSERT_EQ(::mkdir(e.c_str(), 0700), 0);
         ASSERT_EQ(::symlink(e.c_str(), d.c_str()), 0);
       },
       false, "a symbolic link"},
      {"another user's",
       [](const std::string& d, const std::string&) {
         // Giving a folder away takes root, so this case is skipped for other users. The id just
         // has to differ from 0, the user running the case.
         ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
         ASSERT_EQ(::chown(d.c_str(), 4242, 4242), 0);
       },
       true, "owned by uid 4242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.root_only && ::geteuid() != 0) continue;
    // A new folder for each case, so the target path is free when prepare runs.
    TempDir dir;
    const std::string target = dir.Join("Kelvora-BrowserProfiles-1");
    c.prepare(target, dir.Join("elsewhere"));
    auto got = internal::EnsurePrivateFolder(target);
    if (c.why.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      // The mask 07777 takes in the setuid, setgid and sticky bits too, so the mode must be
      // exactly 0700.
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "profile folder is not private: " + target + ": " + c.why);
    }
  }
}

TEST(ResolveExecutableTest, LookupOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> files;    // under Browser/Supermium
    std::vector<std::string> folders;  // under Browser/Supermium
    bool chromium_on_path;
    std::string want;  // a name under Browser/Supermium, "PATH", or "" for the error
  };
  // In the first two rows a later candidate is present as well and must lose, and chromium on the
  // path must lose to any file beside the program. Folders with the right names do not count, so
  // the "all folders" row falls through to the path.
  const std::vector<Case> cases = {
      {"both windows names", {"chrome.exe", "supermium.exe"}, {}, true, "chrome.exe"},
      {"supermium only", {"supermium.exe", "chrome"}, {}, true, "supermium.exe"},
      {"folder passed over", {"supermium.exe"}, {"chrome.exe"}, false, "supermium.exe"},
      {"linux name", {"chrome"}, {}, true, "chrome"},
      {"all folders", {}, {"chrome.exe", "supermium.exe", "chrome"}, true, "PATH"},
      {"nothing beside, chromium on path", {}, {}, true, "PATH"},
      {"nothing at all", {}, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.Join("app/Browser/Supermium");
    ASSERT_TRUE(MakeDirs(folder, 0755));
    for (const auto& f : c.files) WriteFile(folder + "/" + f, "#!/bin/sh\n");
    for (const auto& f : c.folders) ASSERT_TRUE(MakeDirs(folder + "/" + f, 0755));
    ASSERT_TRUE(MakeDirs(dir.Join("bin"), 0755));
    ASSERT_TRUE(MakeDirs(dir.Join("empty/chromium"), 0755));  // a folder is no program
    if (c.chromium_on_path) WriteFile(dir.Join("bin/chromium"), "#!/bin/sh\n");
    Host host;
    // Holds one of each kind: a relative entry, one where chromium is a folder, an empty one from
    // the doubled colon, and last the one that may hold the program. The search has to pass over
    // the first three to reach it.
    host.search_path = "relative:" + dir.Join("empty") + "::" + dir.Join("bin");
    auto got = ResolveExecutable(dir.Join("app"), host);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "Supermium Portable が見つかりません: " + folder);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want == "PATH" ? dir.Join("bin/chromium") : folder + "/" + c.want);
    }
  }
}

TEST(ResolveExecutableTest, BlankBaseIsTheRunningProgramsFolder) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir.Join("prog/Browser/Supermium"), 0755));
  WriteFile(dir.Join("prog/Browser/Supermium/chrome"), "#!/bin/sh\n");
  Host host;
  // The parent of prog/helm is prog, so the search looks in prog/Browser/Supermium.
  host.program_path = [&]() -> Result<std::string> { return dir.Join("prog/helm"); };
  auto got = ResolveExecutable("  ", host);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, dir.Join("prog/Browser/Supermium/chrome"));

  // The error of the callback comes back unchanged, with no search after it.
  host.program_path = []() -> Result<std::string> { return Error("no program here"); };
  got = ResolveExecutable("", host);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no program here");
}

TEST(ArgumentsTest, FixedFlagsThenSandboxThenExtras) {
  const std::vector<std::string> fixed = {
      "--app=http://127.0.0.1:8080/",
      "--user-data-dir=/p/session-1",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-sync",
  };
  // The last argument is left out here, so the sandbox stays on by default.
  auto user = Arguments("http://127.0.0.1:8080/", "/p/session-1", {"--window-size=1000,620"});
  ASSERT_TRUE(user);
  std::vector<std::string> want = fixed;
  want.push_back("--window-size=1000,620");
  EXPECT_EQ(*user, want);

  auto root = Arguments("http://127.0.0.1:8080/", "/p/session-1", {"--window-size=1000,620"}, true);
  ASSERT_TRUE(root);
  want = fixed;
  // The order is part of the check: the sandbox flag follows the fixed flags and precedes the
  // extras.
  want.push_back("--no-sandbox");
  want.push_back("--window-size=1000,620");
  EXPECT_EQ(*root, want);
}

TEST(ArgumentsTest, Refusals) {
  struct Case {
    std::string url, profile, error;
  };
  const std::vector<Case> cases = {
      {"http://localhost:8080/", "/p", "Supermium UI URL must use IPv4 loopback"},
      {"https://127.0.0.1:8080/", "/p", "Supermium UI URL must use IPv4 loopback"},
      {"http://127.0.0.1/", "/p", "Supermium UI URL must use IPv4 loopback"},
      {"http://127.0.0.10:1/", "/p", "Supermium UI URL must use IPv4 loopback"},
      {"http://localhost:1/", " ", "Supermium UI URL must use IPv4 loopback"},
      {"http://127.0.0.1:1/", " \t", "Supermium profile directory is required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + "|" + c.profile);
    auto got = Arguments(c.url, c.profile, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

// A round trip: what ArgvToCommandLine joins must split back into the same list. The second row
// gathers the hard cases: an empty argument, an inner quote, a tab, and backslashes in the middle,
// at the end and before a quote. An argument a"b, for example, is written as "a\"b".
TEST(CommandLineTest, ArgumentsSurviveTheWindowsSplit) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\Program Files\\b\\chrome.exe", "--app=http://127.0.0.1:1/", "--user-data-dir=/a b/c"},
      {"C:\\b.exe", "", "a\"b", "tail\\", "two\\\\", "q\\\"x", "tab\there", "\\\\server\\share\\"},
      {"C:\\b.exe", "--window-size=1000,620"},
  };
  for (const auto& argv : cases) {
    std::string line = internal::ArgvToCommandLine(argv);
    SCOPED_TRACE(line);
    EXPECT_EQ(platform::CommandLineToArgv(line), argv);
  }
}

TEST(WindowsPathOfTest, LongestRootWins) {
  platform::MachineDescription machine;
  // Both roots hold the paths below /mnt/d, and the longer one must win although C comes first.
  // The slash at the end of the root for D must make no difference.
  machine.letters = {{.letter = 'C', .root = "/"}, {.letter = 'D', .root = "/mnt/d/"}};
  struct Case {
    std::string native, want;
  };
  const std::vector<Case> cases = {
      {"/opt/kelvora/Browser/Supermium/chrome", "C:\\opt\\kelvora\\Browser\\Supermium\\chrome"},
      {"/mnt/d/x/y", "D:\\x\\y"},
      {"/mnt/d", "D:\\"},
      {"/mnt/dx/y", "C:\\mnt\\dx\\y"},
      {"/", "C:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    auto got = internal::WindowsPathOf(c.native, machine);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want);
  }
  // Without a letter for "/", nothing holds /opt/x, and the call fails instead of returning a path
  // on the wrong drive.
  machine.letters = {{.letter = 'D', .root = "/mnt/d"}};
  auto got = internal::WindowsPathOf("/opt/x", machine);
  ASSERT_FALSE(got);
  EXPECT_EQ(platform::Win32CodeOf(got.error()), platform::ERROR_PATH_NOT_FOUND);
}

}  // namespace
}  // namespace kv::browserhost
