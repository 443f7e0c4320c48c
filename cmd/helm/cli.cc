/*
 * Runs one command-line verb as a single pipe request and prints the reply as indented JSON. Most
 * verbs map straight to a request type; "save" first builds its request from a settings file and
 * an optional password, which may come from standard input. Failures before or during the call
 * print one line and give exit code 1.
 */
#include "cmd/helm/cli.h"

#include <map>

#include "internal/base/json.h"
#include "internal/base/native_file.h"
#include "internal/base/scope_exit.h"
#include "internal/base/wipe.h"
#include "internal/config/codec.h"

namespace kv::helm {
namespace {

int fatal(const CliIO& io, const std::string& message) {
  std::fprintf(io.err, "helm: %s\n", message.c_str());
  return 1;
}

// Standard input up to its end, without one final line end.
Result<std::string> ReadPassword(std::FILE* in) {
  std::string text;
  char buf[256];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) text.append(buf, n);
  // Done before the error check, so the password's bytes leave the stack buffer on both paths.
  Wipe(std::span(reinterpret_cast<std::uint8_t*>(buf), sizeof buf));
  if (std::ferror(in)) {
    Wipe(text);
    return Error("read password from standard input");
  }
  // Removes one line end only: "pw\r\n" gives "pw", while "pw\n\n" keeps its first newline.
  if (text.ends_with("\r\n")) {
    text.resize(text.size() - 2);
  } else if (text.ends_with("\n")) {
    text.pop_back();
  }
  return text;
}

Result<config::Settings> ReadSettingsFile(const std::string& path) {
  KV_ASSIGN_OR_RETURN(Bytes raw, ReadWholeFile(path));
  KV_ASSIGN_OR_RETURN(JsonValue value, ParseJson(AsString(raw)));
  config::Settings settings = config::Defaults();
  KV_TRY(config::FromJson(value, settings));
  return settings;
}

}  // namespace

int runCLI(const std::vector<std::string>& args, std::string password, bool password_given,
           const PipeCaller& pipe, const CliIO& io) {
  // Captures by reference, so it wipes whatever the string holds at return, including a password
  // read later from standard input.
  ScopeExit wipe_password{[&] { Wipe(password); }};

  static const std::map<std::string, std::string> kVerbs = {
      {"status", "GetStatus"},     {"settings", "GetSettings"}, {"test", "TestConnection"},
      {"start", "StartBackupNow"}, {"abort", "AbortBackup"},    {"resume", "ResumeBackup"},
  };
  // Throws on an empty list, so the caller must pass at least the verb.
  const std::string& verb = args.at(0);
  ipc::Request request;
  if (verb == "save") {
    if (args.size() < 2) return fatal(io, "save requires a settings JSON file");
    auto settings = ReadSettingsFile(args[1]);
    if (!settings) return fatal(io, settings.error().message());
    request = RequestOf("SaveSettings");
    request.Settings = std::move(*settings);
    if (password_given && password == kPasswordFromStdin) {
      auto read = ReadPassword(io.in);
      if (!read) return fatal(io, read.error().message());
      Wipe(password);
      password = std::move(*read);
    }
    request.Password.reserve(64);  // on the heap: moves leave no copy behind
    request.Password = password;
    // Follows the flag and not the text, so an empty password that was given still counts as
    // provided.
    request.PasswordProvided = password_given;
  } else {
    auto it = kVerbs.find(verb);
    if (it == kVerbs.end()) return fatal(io, kUsageLine);
    request = RequestOf(it->second);
  }
  auto reply = pipe(std::move(request), kDefaultCallTimeout);
  if (!reply) return fatal(io, reply.error().message());
  const std::string text = JsonIndent(ipc::ToJson(*reply));
  std::fwrite(text.data(), 1, text.size(), io.out);
  std::fflush(io.out);
  // Zero means that a reply arrived and was printed, even one whose OK is false.
  return 0;
}

}  // namespace kv::helm
