#pragma once

// Attaching a repository to the host, with or without an SMB session.

#include <string>

#include "internal/base/error.h"
#include "internal/exploreraccess/access.h"
#include "internal/spyglass/api/host_state.h"

namespace kv::spyglass::api {

// Attaches `path` (trimmed): checks that it exists, makes a new session token,
// detects the access mode (ModeUser without probing for a session that is not
// privileged), drops the browse caches, records the connection, unlocks this PC's
// machine when its key slot needs no password, replaces the token, remembers the
// path in the state file and, in ModeAdmin, clears disposable temporary folders.
// On failure nothing changes. Errors: "repository path is required", the file
// information error, "セッショントークンを生成できません: ...".
Result<> AttachRepository(HostState& host, const std::string& path);

// Ends the previous SMB session, opens one for a UNC path, and attaches. Returns a
// copy of the new connection record. On an attach failure the new SMB session ends
// and the host stays as it was, without an SMB session.
Result<exploreraccess::Connection> openConnection(HostState& host, const std::string& path,
                                                  const std::string& domain,
                                                  const std::string& user,
                                                  const std::string& password);

}  // namespace kv::spyglass::api
