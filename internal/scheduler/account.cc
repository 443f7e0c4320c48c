#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "internal/platform/core/machine.h"
#include "internal/platform/sys/host_info.h"
#include "internal/scheduler/scheduler.h"

namespace kv::scheduler {

Result<std::string> ProcessAccountName() {
  const uid_t uid = ::geteuid();
  // The stand-in's pipe treats uid 0 as LocalSystem; name it as the system does.
  if (uid == 0) return std::string("NT AUTHORITY\\SYSTEM");
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // The error comes back as the return value, not in errno. A zero result with a null found means
  // no such uid. The strings in pw live in buf.
  const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return Error::FromErrno(rc, "look up account");
  if (found == nullptr) return Error("look up account: no such user");
  KV_ASSIGN_OR_RETURN(const platform::MachineDescription* machine, platform::CurrentMachine());
  auto host = platform::NewLinuxHostInfo(*machine);
  KV_ASSIGN_OR_RETURN(std::string domain, host->GetComputerNameEx(platform::ComputerNameNetBIOS));
  return domain + "\\" + found->pw_name;
}

}  // namespace kv::scheduler
