#include "internal/repository/hostname_file.h"

#include <fcntl.h>

#include "internal/base/bytes.h"
#include "internal/base/native_file.h"
#include "internal/base/unicode.h"
#include "internal/repository/tree.h"

namespace kv::repository {

std::string physicalHostName(platform::HostInfo& host) {
  auto name = host.GetComputerNameEx(platform::ComputerNamePhysicalDnsHostname);
  if (!name) return {};
  return std::string(TrimSpace(*name));
}

Result<> writeHostnameFile(const std::string& root, const std::string& machine_id,
                           const std::string& host_name) {
  const std::string path = HostnamePath(root, machine_id);
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const std::string content = host_name + "\n";
  KV_TRY(WriteAll(fd.get(), AsBytes(content), path));
  return fd.Close();
}

}  // namespace kv::repository
