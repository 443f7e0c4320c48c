/*
 * Takes the computer's DNS name from the platform and keeps it as one line in the machine's
 * folder, rewriting an existing file instead of replacing it.
 */
#include "internal/repository/hostname_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/beneath.h"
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
  // Names the same file as `path`, but relative to root, as the open beneath root takes it.
  const std::string rel =
      std::string(kMachinesDir) + "/" + machine_id + "/" + std::string(kHostnameFile);
  // Opened without O_TRUNC: that flag would empty the file before its link count could be checked.
  KV_ASSIGN_OR_RETURN(UniqueFd fd, OpenFileBeneath(root, rel, O_WRONLY | O_CREAT, 0600));
  // Only a file of its own is cut: never one that is also linked elsewhere.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Error::FromErrno(errno, "stat " + path);
  if (st.st_nlink != 1) return Error("open " + path + ": file has other links");
  if (::ftruncate(fd.get(), 0) != 0) return Error::FromErrno(errno, "truncate " + path);
  const std::string content = host_name + "\n";
  KV_TRY(WriteAll(fd.get(), AsBytes(content), path));
  // Returned, not dropped, so that an error reported only at close reaches the caller.
  return fd.Close();
}

}  // namespace kv::repository
