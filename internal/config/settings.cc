/*
 * Checks a result command, supplies the default record and compares connections without their
 * status flags.
 */
#include "internal/config/settings.h"

#include "internal/base/unicode.h"
#include "internal/config/errors.h"
#include "internal/winpath/path.h"

namespace kv::config {
namespace {

bool HasLineBreakOrNul(std::string_view s) {
  // The length is given because a view of the bare literal would end at its leading NUL and search
  // for nothing.
  return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

}  // namespace

Result<> Command::Validate(bool strict) const {
  if (!Condition.empty() && Condition != "never" && Condition != "failure" &&
      Condition != "success") {
    return ErrCommandCondition;
  }
  if (!strict && (Condition.empty() || Condition == "never")) return {};
  // Both tests are needed: IsAbs alone would accept C:\run.bat, the extension alone C:run.exe.
  const bool exe = winpath::IsAbs(Executable) && EqualFold(winpath::Ext(Executable), ".exe");
  if (!exe || HasLineBreakOrNul(Executable) || HasLineBreakOrNul(Arguments)) {
    return ErrCommandExecutable;
  }
  if (TimeoutSeconds < 1 || TimeoutSeconds > 90) return ErrCommandTimeout;
  return {};
}

Settings Defaults() { return Settings{}; }

bool SameConnection(const Connection& a, const Connection& b) {
  return a.Backend == b.Backend && a.Path == b.Path && a.Domain == b.Domain &&
         a.Username == b.Username && a.SMBAuth == b.SMBAuth;
}

}  // namespace kv::config
