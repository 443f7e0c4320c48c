/*
 * Exercises the flag parser through its public calls: which words it consumes, what it stores in
 * the caller's variables, which words it hands back, and what a program prints and returns on
 * misuse. Define builds a three-flag set for the two larger tables, and each row there gets fresh
 * target strings, so no value carries over from one row to the next. Successful forms call Parse
 * directly, while misuse goes through Capture, which runs ParseOrExit and reads its output back.
 * The help-flag and boolean tests build sets of their own.
 */
#include "internal/flags/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kv::flags {
namespace {

struct Values {
  std::string source, destination, machine_id;
};

// The returned set keeps pointers to the strings in `v`, so `v` must stay in place and outlive
// each Parse on that set.
FlagSet Define(Values& v) {
  FlagSet set("anvil");
  set.String("source", &v.source, "source directory");
  set.String("destination", &v.destination, "repository path");
  set.String("machine-id", &v.machine_id, "machine id (optional)");
  return set;
}

TEST(FlagSetTest, ParsesForms) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Values want;
    std::vector<std::string> rest;
  };
  // A text flag takes the next word whatever it looks like: "-source" followed by "-destination"
  // stores "-destination" as the source and leaves the destination empty. Only the first '='
  // splits a word, so "-destination=a=b" stores "a=b".
  const std::vector<Case> cases = {
      {"none", {}, {}, {}},
      {"name value", {"-source", "C:\\", "-destination", "D:\\repo"}, {"C:\\", "D:\\repo", ""}, {}},
      {"name=value", {"-source=C:\\", "-machine-id=x"}, {"C:\\", "", "x"}, {}},
      {"double dash", {"--source", "C:\\", "--destination=R"}, {"C:\\", "R", ""}, {}},
      {"value kept unchanged",
       {"-source", " C:\\ ", "-destination=a=b"},
       {" C:\\ ", "a=b", ""},
       {}},
      {"value that looks like a flag", {"-source", "-destination"}, {"-destination", "", ""}, {}},
      {"empty value", {"-source=", "-destination", ""}, {"", "", ""}, {}},
      {"last one wins", {"-source", "A", "-source", "B"}, {"B", "", ""}, {}},
      {"stops at a non-flag",
       {"-source", "C:\\", "D:\\", "-destination", "R", "-bogus"},
       {"C:\\", "", ""},
       {"D:\\", "-destination", "R", "-bogus"}},
      {"non-flag first", {"C:\\", "-destination", "R"}, {}, {"C:\\", "-destination", "R"}},
      {"lone dash is a word", {"-", "-source", "A"}, {}, {"-", "-source", "A"}},
      {"double hyphen ends flags",
       {"-source", "A", "--", "-destination", "R"},
       {"A", "", ""},
       {"-destination", "R"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Values v;
    FlagSet set = Define(v);
    auto rest = set.Parse(c.args);
    // Stops the whole test on failure, because the next line dereferences the result.
    ASSERT_TRUE(rest) << rest.error().message();
    EXPECT_EQ(*rest, c.rest);
    EXPECT_EQ(v.source, c.want.source);
    EXPECT_EQ(v.destination, c.want.destination);
    EXPECT_EQ(v.machine_id, c.want.machine_id);
  }
}

// Returns the text ParseOrExit wrote and hands its exit code out through `code`. The rewind is
// required: after writing, the stream stands at its end, and C streams need repositioning between
// writing and reading.
std::string Capture(const FlagSet& set, const std::vector<std::string>& args,
                    std::optional<int>& code) {
  std::FILE* f = std::tmpfile();
  code = ParseOrExit(set, args, f);
  std::rewind(f);
  std::string out;
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

TEST(FlagSetTest, MisuseAndHelp) {
  const std::string usage =
      "Usage of anvil:\n"
      "  -source string\n    source directory\n"
      "  -destination string\n    repository path\n"
      "  -machine-id string\n    machine id (optional)\n";
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
    std::string err;
  };
  // In the "--help", "-bogus" row, help ends parsing at once, so the undefined flag behind it is
  // not reported and the code is 0 instead of 2.
  const std::vector<Case> cases = {
      {{"-source", "A"}, std::nullopt, ""},
      {{"-h"}, 0, usage},
      {{"-help"}, 0, usage},
      {{"--help", "-bogus"}, 0, usage},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {{"-bogus=1"}, 2, "flag provided but not defined: -bogus\n" + usage},
      {{"-source"}, 2, "flag needs an argument: -source\n" + usage},
      {{"-source", "A", "-destination"}, 2, "flag needs an argument: -destination\n" + usage},
      {{"---source", "A"}, 2, "bad flag syntax: ---source\n" + usage},
      {{"-=A"}, 2, "bad flag syntax: -=A\n" + usage},
  };
  for (const Case& c : cases) {
    // Labels the row by its first word, so each row here needs at least one argument.
    SCOPED_TRACE(c.args.front());
    Values v;
    FlagSet set = Define(v);
    std::optional<int> code;
    EXPECT_EQ(Capture(set, c.args, code), c.err);
    EXPECT_EQ(code, c.code);
  }
}

// A defined "h" takes precedence over the built-in help: "-h" consumes "value" like any text flag.
TEST(FlagSetTest, DefinedHelpFlagIsAFlag) {
  std::string h;
  FlagSet set("x");
  set.String("h", &h, "host");
  auto rest = set.Parse({"-h", "value"});
  ASSERT_TRUE(rest);
  EXPECT_EQ(h, "value");
}

TEST(FlagSetTest, BooleanFlags) {
  struct Case {
    std::vector<std::string> args;
    bool want;
    std::vector<std::string> rest;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{}, true, {}, ""},
      {{"-open"}, true, {}, ""},
      {{"-open=false"}, false, {}, ""},
      {{"--open=F"}, false, {}, ""},
      {{"-open=0", "-open=True"}, true, {}, ""},
      {{"-open", "false"}, true, {"false"}, ""},
      {{"-open=no"}, true, {}, "invalid boolean value \"no\" for -open: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Starting from true lets the rows that want false prove a write, and the empty row prove that
    // an absent flag leaves its target alone.
    bool open = true;
    std::string repo;
    FlagSet set("spyglass");
    set.String("repository", &repo, "repository path");
    set.Bool("open", &open, "open the window");
    auto rest = set.Parse(c.args);
    // A row with an error text checks only the message; its `want` and `rest` are not looked at.
    if (!c.error.empty()) {
      ASSERT_FALSE(rest.has_value());
      EXPECT_EQ(rest.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(rest.has_value()) << rest.error().message();
    EXPECT_EQ(open, c.want);
    EXPECT_EQ(*rest, c.rest);
  }
  bool open = true;
  FlagSet set("spyglass");
  set.Bool("open", &open, "open the window");
  // A boolean flag is listed without the word "string" after its name.
  EXPECT_EQ(set.Usage(), "Usage of spyglass:\n  -open\n    open the window\n");
}

}  // namespace
}  // namespace kv::flags
