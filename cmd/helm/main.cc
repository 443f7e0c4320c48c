// helm: the settings-and-status app. Without a verb (or with "ui") it opens its
// window; with a verb it sends one request to the service and prints the reply.
#include <cstdio>
#include <string>
#include <vector>

#include "cmd/helm/cli.h"
#include "cmd/helm/pipe.h"
#include "cmd/helm/window.h"
#include "internal/base/wipe.h"
#include "internal/flags/flags.h"
#include "internal/version/version.h"

int main(int argc, char** argv) {
  using namespace kv;
  version::SetConsoleTitle("Kelvora");

  const std::vector<std::string> words(argv + 1, argv + argc);
  // No command-line word holds a NUL character, so this value means "not given".
  const std::string unset(1, '\0');
  std::string password = unset;
  flags::FlagSet set("helm");
  set.String("password", &password,
             "password for save (CLI only); \"-\" reads it from standard input");
  if (auto code = flags::ParseOrExit(set, words, stderr)) return *code;
  auto args = set.Parse(words);
  if (!args) return 2;
  const bool password_given = password != unset;
  if (!password_given) password.clear();

  if (!args->empty() && (*args)[0] != "ui") {
    return helm::runCLI(*args, std::move(password), password_given, helm::SystemPipe());
  }
  Wipe(password);
  return helm::RunWindow();
}
