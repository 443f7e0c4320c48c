/*
 * Runs a table of Windows command lines through CommandLineToArgv and compares each result with
 * the expected vector. The rows cover blank input, the program name with its own treatment of
 * backslashes, and how whitespace, quotes and backslashes act in later arguments.
 */
#include "internal/platform/proc/command_line.h"

#include <gtest/gtest.h>

namespace kv::platform {
namespace {

TEST(CommandLineToArgvTest, WindowsSplittingRules) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // In a\\"b c" two backslashes before a quote yield one, and the quote opens a section that keeps
  // the space. In "a""b" c the doubled quote yields one quote and ends the section, so the quote
  // after b opens another that takes in c.
  const std::vector<Case> cases = {
      {"", {}},
      {" \t ", {}},
      {R"(C:\Tools\run.exe)", {R"(C:\Tools\run.exe)"}},
      {R"(C:\Tools\run.exe )", {R"(C:\Tools\run.exe)"}},
      {R"("C:\Program Files\Tool\run.exe" a b)", {R"(C:\Program Files\Tool\run.exe)", "a", "b"}},
      // The program keeps its backslashes, even before a quote.
      {R"("C:\dir\\" x)", {R"(C:\dir\\)", "x"}},
      {R"(run.exe   a	b)", {"run.exe", "a", "b"}},
      {R"(run.exe "a b" c)", {"run.exe", "a b", "c"}},
      {R"(run.exe a"b c"d)", {"run.exe", "ab cd"}},
      {R"(run.exe \"a\")", {"run.exe", R"("a")"}},
      {R"(run.exe a\\"b c")", {"run.exe", R"(a\b c)"}},
      {R"(run.exe a\\\"b)", {"run.exe", R"(a\"b)"}},
      {R"(run.exe a\\b c\)", {"run.exe", R"(a\\b)", R"(c\)"}},
      {R"(run.exe "")", {"run.exe", ""}},
      {R"(run.exe "a""b" c)", {"run.exe", R"(a"b c)"}},
      {R"(run.exe """a""" b)", {"run.exe", R"("a")", "b"}},
      {R"(run.exe "a b)", {"run.exe", "a b"}},
      {R"(run.exe --name="x y" --flag)", {"run.exe", "--name=x y", "--flag"}},
      {"run.exe 日本 語", {"run.exe", "日本", "語"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(CommandLineToArgv(c.line), c.want);
  }
}

}  // namespace
}  // namespace kv::platform
