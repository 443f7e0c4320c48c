/*
 * Checks parsing, loading, derivation and the once-per-process cache. The parser tests work on
 * literal text, the loading tests write files into a temporary folder, and the derivation test
 * runs against the real host, so it asserts only general properties. The cache tests fork a child
 * for each case, because a process can load its description only once.
 */
#include "internal/platform/core/machine.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/platform/core/native_path.h"

namespace kv::platform {
namespace {

// Packs several tolerances into one valid text: a key in mixed case, an unknown key, a drive with
// only a path, a letter with a colon, and letters out of order. "pipe_folder" is left out so that
// its default can be seen.
constexpr char kGood[] = R"({
  "Computer_Name": "PC-01",
  "drives": [
    {"path": "/images/disk0.img", "vendor": "ACME", "product": "SSD 1", "serial": "S1",
     "bus": "nvme", "unknown_key": 1},
    {"path": "/dev/sdb"}
  ],
  "letters": [
    {"letter": "d:", "root": "/mnt/d", "device": "/images/vol.img", "label": "Data"},
    {"letter": "C", "root": "/", "disk": 0, "partition": 3, "file_system": "NTFS"}
  ],
  "firmware": {"type": "uefi", "secure_boot": true},
  "tpm": {"present": true, "version": "2.0"},
  "machine_key_file": "/var/lib/kelvora-test/machine.key",
  "installation_file": "/var/lib/kelvora-test/installation.json"
})";

TEST(MachineTest, ParsesGoodDescription) {
  auto m = ParseMachineDescription(kGood);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->computer_name, "PC-01");
  ASSERT_EQ(m->drives.size(), 2u);
  EXPECT_EQ(m->drives[0].path, "/images/disk0.img");
  EXPECT_EQ(m->drives[0].vendor, "ACME");
  EXPECT_EQ(m->drives[0].product, "SSD 1");
  EXPECT_EQ(m->drives[0].serial, "S1");
  EXPECT_EQ(m->drives[0].bus, "nvme");
  // Drives keep their input order, which is what gives "disk": 0 its meaning.
  EXPECT_EQ(m->drives[1].path, "/dev/sdb");
  EXPECT_EQ(m->drives[1].vendor, "");
  ASSERT_EQ(m->letters.size(), 2u);
  // C is second in the text, so finding it first proves the sort.
  EXPECT_EQ(m->letters[0].letter, 'C');  // sorted by letter
  EXPECT_EQ(m->letters[0].root, "/");
  EXPECT_EQ(m->letters[0].disk, 0u);
  EXPECT_EQ(m->letters[0].partition, 3u);
  EXPECT_EQ(m->letters[0].file_system, "NTFS");
  EXPECT_EQ(m->letters[1].letter, 'D');
  EXPECT_EQ(m->letters[1].device, "/images/vol.img");
  EXPECT_FALSE(m->letters[1].disk.has_value());
  EXPECT_EQ(m->letters[1].label, "Data");
  EXPECT_EQ(m->firmware.type, "uefi");
  EXPECT_TRUE(m->firmware.secure_boot);
  EXPECT_TRUE(m->tpm.present);
  EXPECT_EQ(m->tpm.version, "2.0");
  EXPECT_EQ(m->machine_key_file, "/var/lib/kelvora-test/machine.key");
  EXPECT_EQ(m->installation_file, "/var/lib/kelvora-test/installation.json");
  // Not in the text, so this is the value from the default base.
  EXPECT_EQ(m->pipe_folder, "/run/kelvora");
  // Comparing addresses shows that the lookup returns the stored entry itself and ignores case.
  EXPECT_EQ(m->FindLetter('c'), &m->letters[0]);
  EXPECT_EQ(m->FindLetter('E'), nullptr);
}

TEST(MachineTest, EmptyObjectKeepsDefaults) {
  auto m = ParseMachineDescription("{}");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->drives.empty());
  EXPECT_TRUE(m->letters.empty());
  // ParseMachineDescription does not consult the host: with the default base the type stays
  // "unknown", unlike after LoadMachineDescription.
  EXPECT_EQ(m->firmware.type, "unknown");
  EXPECT_EQ(m->machine_key_file, "/etc/kelvora/machine.key");
  EXPECT_EQ(m->installation_file, "/etc/kelvora/installation.json");
}

// Each text carries one fault in otherwise valid input, because the parser stops at the first
// fault it meets. A new case needs the same care: a letter with a bad partition, for example, must
// also list a drive, or the disk check answers first.
TEST(MachineTest, RejectsBadDescriptions) {
  struct Case {
    const char* text;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"[]", "not a JSON object"},
      {R"({"drives": {}})", "drives: not an array"},
      {R"({"drives": [1]})", "drives[0]: not an object"},
      {R"({"drives": [{}]})", "drives[0].path: missing"},
      {R"({"drives": [{"path": "disk.img"}]})",
       "drives[0].path: not an absolute path: \"disk.img\""},
      {R"({"drives": [{"path": 5}]})", "drives[0].path: json: expected a string"},
      {R"({"drives": [{"path": "/a"}, {"path": "/a"}]})",
       "drives[1].path: drive \"/a\" listed twice"},
      {R"({"letters": "C"})", "letters: not an array"},
      {R"({"letters": [{"letter": "CD", "root": "/"}]})",
       "letters[0].letter: invalid drive letter \"CD\""},
      {R"({"letters": [{"letter": "1", "root": "/"}]})",
       "letters[0].letter: invalid drive letter \"1\""},
      {R"({"letters": [{"root": "/"}]})", "letters[0].letter: invalid drive letter \"\""},
      {R"({"letters": [{"letter": "C", "root": "/"}, {"letter": "c", "root": "/x"}]})",
       "letters[1].letter: duplicate drive letter \"C\""},
      {R"({"letters": [{"letter": "C"}]})", "letters[0].root: missing"},
      {R"({"letters": [{"letter": "C", "root": "C:\\"}]})",
       "letters[0].root: not an absolute path: \"C:\\\\\""},
      {R"({"letters": [{"letter": "C", "root": "/", "disk": 0, "partition": 1}]})",
       "letters[0].disk: no physical drive 0"},
      {R"({"drives": [{"path": "/d"}], "letters": [{"letter": "C", "root": "/", "disk": 0}]})",
       "letters[0]: disk and partition must be given together"},
      {R"({"drives": [{"path": "/d"}],
           "letters": [{"letter": "C", "root": "/", "disk": 0, "partition": 0}]})",
       "letters[0].partition: must be 1 or more"},
      {R"({"drives": [{"path": "/d"}],
           "letters": [{"letter": "C", "root": "/", "disk": -1, "partition": 1}]})",
       "letters[0].disk: json: number out of range"},
      {R"({"drives": [{"path": "/d"}], "letters": [{"letter": "C", "root": "/", "disk": 0,
           "partition": 1, "device": "/dev/x"}]})",
       "letters[0].device: given together with disk and partition"},
      {R"({"firmware": "uefi"})", "firmware: not an object"},
      {R"({"firmware": {"type": "efi"}})", "firmware.type: unknown firmware type \"efi\""},
      {R"({"tpm": {"present": true, "version": "3"}})", "tpm.version: unknown TPM version \"3\""},
      {R"({"tpm": {"version": "2.0"}})", "tpm.version: given for an absent TPM"},
      {R"({"pipe_folder": "run"})", "pipe_folder: not an absolute path: \"run\""},
      {R"({"computer_name": 7})", "computer_name: json: expected a string"},
  };
  for (const Case& c : cases) {
    // Adds the text of the case to a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.text);
    auto m = ParseMachineDescription(c.text);
    // Reading the error requires a failed result, so this must be fatal; one wrongly accepted text
    // ends the whole test.
    ASSERT_FALSE(m);
    // The whole message is compared, so a change of wording in the parser has to be made in this
    // table too.
    EXPECT_EQ(m.error().message(), c.error);
  }
}

TEST(MachineTest, LoadNamesTheFile) {
  kv::testing::TempDir dir;
  const std::string path = dir.Join("machine.json");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before it is loaded.
  std::ofstream(path) << R"({"letters": [{"letter": "Q", "root": "/"}]})";
  auto m = LoadMachineDescription(path);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->letters.at(0).letter, 'Q');
  // The base for a loaded file is HostFacts(), which lists no drives, so the disks of the test
  // machine do not appear.
  EXPECT_TRUE(m->drives.empty());
  // Facts the file leaves out are the host's.
  const MachineDescription host = HostFacts();
  EXPECT_EQ(m->computer_name, host.computer_name);
  EXPECT_EQ(m->firmware.type, host.firmware.type);
  EXPECT_EQ(m->tpm.present, host.tpm.present);

  // Covers the opposite direction: given facts win over the host's. The "tpm" object replaces the
  // host's as a whole, so the version is empty even on a machine that has a TPM.
  std::ofstream(path, std::ios::trunc)
      << R"({"computer_name": "DESKTOP-1", "tpm": {"present": false}})";
  auto overridden = LoadMachineDescription(path);
  ASSERT_TRUE(overridden) << overridden.error().message();
  EXPECT_EQ(overridden->computer_name, "DESKTOP-1");
  EXPECT_FALSE(overridden->tpm.present);
  EXPECT_EQ(overridden->tpm.version, "");

  // The text breaks off inside an array. Only the prefix is checked, as the rest is the JSON
  // parser's wording.
  std::ofstream(path, std::ios::trunc) << "{\"drives\": [";
  auto bad = LoadMachineDescription(path);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("machine description " + path + ": "))
      << bad.error().message();

  auto missing = LoadMachineDescription(dir.Join("none.json"));
  ASSERT_FALSE(missing);
  // CurrentMachine falls back to derivation on exactly this property, so wrapping the error with
  // the path must not lose it.
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(MachineTest, DerivedDescriptionHasSystemDrive) {
  MachineDescription m = DeriveMachineDescription();
  const DriveLetter* c = m.FindLetter('C');
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->root, "/");
  // The volume is named either way, never both.
  EXPECT_FALSE(c->disk.has_value() && !c->device.empty());
  if (c->disk) {
    EXPECT_LT(*c->disk, m.drives.size());
  }
  for (const PhysicalDrive& d : m.drives) EXPECT_TRUE(d.path.starts_with("/dev/"));
  EXPECT_FALSE(m.computer_name.empty());
  // HostFacts settles on "uefi" or "bios" in either branch, so the default does not survive.
  EXPECT_NE(m.firmware.type, "unknown");
}

}  // namespace
}  // namespace kv::platform

namespace kv::platform {
namespace {

// CurrentMachine() loads once per process, so each case runs in a child of its own,
// which reports what it saw through a pipe.
std::string InChild(const std::string& env, std::string (*body)()) {
  int out[2];
  if (::pipe(out) != 0) return "<pipe failed>";
  // The child inherits the parent's statics. The parent must therefore not call CurrentMachine
  // itself, or the child would find the description already loaded and ignore its environment.
  pid_t pid = ::fork();
  // The child sets the variable before running `body`, since the first call reads it. It leaves
  // through _exit, so it neither returns into the test runner nor flushes output buffers copied
  // from the parent.
  if (pid == 0) {
    ::close(out[0]);
    ::setenv(kMachineEnv, env.c_str(), 1);
    std::string text = body();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string got;
  char buf[512];
  // Reads until end of file, which comes only when all write ends are closed; that is why the
  // parent closes its own first. Reading before waiting also lets a child with more text than the
  // pipe holds finish writing.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  ::close(out[0]);
  // A child that dies before writing yields an empty string, which then fails the caller's
  // comparison.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

TEST(CurrentMachineTest, UsesTheNamedFile) {
  kv::testing::TempDir dir;
  const std::string good = dir.Join("good.json");
  std::ofstream(good) << R"({"letters": [{"letter": "Q", "root": "/q"}]})";
  // The lambdas capture nothing, as InChild takes a plain function pointer; the file's path
  // travels through the environment instead.
  EXPECT_EQ(InChild(good,
                    [] {
                      auto first = CurrentMachine();
                      if (!first) return first.error().message();
                      auto second = CurrentMachine();
                      // Equal pointers mean the second call returned the stored description and
                      // did not load another.
                      if (!second || *second != *first) return std::string("not kept");
                      // Follows the description into path translation: Q: has root "/q", so
                      // "Q:\x\y" becomes "/q/x/y".
                      auto p = NativePath("Q:\\x\\y");
                      return p ? *p : p.error().message();
                    }),
            "/q/x/y");

  const std::string bad = dir.Join("bad.json");
  std::ofstream(bad) << R"({"letters": [{"letter": "Q"}]})";
  EXPECT_EQ(InChild(bad,
                    [] {
                      // This first call stores the failure. NativePath then has to fail with the
                      // same full message, which shows that a bad file's error is kept and passed
                      // on, not replaced by the host's own facts.
                      auto m = CurrentMachine();
                      auto p = NativePath("Q:\\x");
                      if (m || p) return std::string("loaded");
                      return p.error().message();
                    }),
            "machine description " + bad + ": letters[0].root: missing");
}

}  // namespace
}  // namespace kv::platform
