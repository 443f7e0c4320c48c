/*
 * Parses command-line flags into variables that the caller registered, and reports help and errors
 * as text. String and Bool record a name and a target; Parse walks the words, writes through the
 * targets and returns what is left. Register flags before parsing, and keep the targets alive
 * until it is done.
 */
#include "internal/flags/flags.h"

#include <cassert>

namespace kv::flags {

void FlagSet::String(const std::string& name, std::string* target, const std::string& usage) {
  // find returns the first match, so a second flag of the same name could never be reached.
  assert(target != nullptr && !name.empty() && find(name) == nullptr);
  flags_.push_back({name, usage, target});
}

void FlagSet::Bool(const std::string& name, bool* target, const std::string& usage) {
  assert(target != nullptr && !name.empty() && find(name) == nullptr);
  flags_.push_back({name, usage, nullptr, target});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

Result<std::vector<std::string>> FlagSet::Parse(const std::vector<std::string>& args) const {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& word = args[i];
    // A lone "-" and a word without a dash are arguments and end the flags.
    if (word.size() < 2 || word[0] != '-') break;
    std::size_t dashes = 1;
    if (word[1] == '-') {
      if (word.size() == 2) {  // "--" ends the flags and is consumed.
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = word.substr(dashes);
    // Refuses "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Error("bad flag syntax: " + word);
    }
    std::optional<std::string> value;
    // Splits at the first "=": "-a=b=c" gives "b=c", and "-a=" gives an empty value that still
    // counts as given.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    ++i;
    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Looked at only after find, so a registered "h" or "help" wins.
      if (name == "h" || name == "help") return Error(ErrHelp);
      return Error("flag provided but not defined: -" + name);
    }
    if (flag->bool_target) {
      static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      // A boolean never takes the next word: "-v false" sets true and leaves "false" as the first
      // argument.
      if (!value) {
        *flag->bool_target = true;
        continue;
      }
      auto in = [&](const char* const(&set)[6]) {
        for (const char* word : set) {
          if (*value == word) return true;
        }
        return false;
      };
      const bool yes = in(kTrue);
      if (!yes && !in(kFalse)) {
        return Error("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      }
      *flag->bool_target = yes;
      continue;
    }
    if (!value) {
      if (i >= args.size()) return Error("flag needs an argument: -" + name);
      // Taken as it is, even with a leading dash: "-o -v" stores "-v". Values stored before a
      // later error stay stored.
      value = args[i++];
    }
    *flag->target = *value;
  }
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

std::string FlagSet::Usage() const {
  std::string text = "Usage of " + program_ + ":\n";
  for (const Flag& f : flags_) {
    text += "  -" + f.name + (f.bool_target ? "" : " string") + "\n    " + f.usage + "\n";
  }
  return text;
}

// Does not exit itself: nullopt means go on, otherwise the value is the exit code, 0 for help and
// 2 for a parse error.
std::optional<int> ParseOrExit(const FlagSet& set, const std::vector<std::string>& args,
                               std::FILE* err) {
  auto parsed = set.Parse(args);
  if (parsed) return std::nullopt;
  if (Is(parsed.error(), ErrHelp)) {
    std::fputs(set.Usage().c_str(), err);
    return 0;
  }
  std::fprintf(err, "%s\n%s", parsed.error().message().c_str(), set.Usage().c_str());
  return 2;
}

}  // namespace kv::flags
