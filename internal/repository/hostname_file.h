#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/platform/sys/host_info.h"

namespace kv::repository {

// The computer's physical DNS host name (GetComputerNameExW with
// ComputerNamePhysicalDnsHostname) trimmed of white space; empty when it cannot be
// read.
std::string physicalHostName(platform::HostInfo& host);

// Rewrites <root>/machines/<machine ID>/hostname in place with `host_name` and a
// line feed: the file is created (0600) or truncated and written, without a
// temporary file and without a flush, so that listings can name the machine
// before it is unlocked. The machine folder must exist. Returns the open, write
// or close error; the backup run ignores it.
Result<> writeHostnameFile(const std::string& root, const std::string& machine_id,
                           const std::string& host_name);

}  // namespace kv::repository
