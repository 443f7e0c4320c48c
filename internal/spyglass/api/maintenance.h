#pragma once

// Verification jobs, garbage collection and deletion of the host, apart from the
// HTTP glue: each operation takes what it needs of the host's state and answers
// with a status and a body or an error text.

#include <mutex>
#include <string>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/repository/reader.h"
#include "internal/retention/gc.h"
#include "internal/spyglass/api/jobs.h"
#include "internal/spyglass/api/restore_tokens.h"

namespace kv::spyglass::api {

inline constexpr char kVerifyNotAllowed[] = "復元ポイントへのアクセスが許可されていません";
inline constexpr char kAdminRequired[] = "administrative mode required";
inline constexpr char kInvalidGCConfirmation[] = "invalid or expired GC confirmation";
inline constexpr char kInvalidDeleteConfirmation[] = "invalid or expired deletion confirmation";
inline constexpr char kBadDeleteScope[] = "scope must be generation or machine";
inline constexpr char kBadDeleteTarget[] = "invalid deletion target";
inline constexpr char kNothingThere[] = "file does not exist";

// A route's answer: `status` 200 with `body`, or another status with `error`.
struct RouteReply {
  int status = 200;
  OrderedJson body;
  std::string error;

  static RouteReply Fail(int status, std::string error) {
    return RouteReply{status, nullptr, std::move(error)};
  }
};

// What the maintenance routes read of the host under its lock.
struct MaintenanceContext {
  // The native folder of the attached repository ("" when none).
  std::string root;
  // The repository is attached in the administrative mode.
  bool admin = false;
  // The current session token; confirmations are bound to it and to `root`.
  std::string session;
};

// Looks generation `generation` of `machine` up with `reader` (404 with the
// lookup's text) and starts a full verification of it as a job that keeps its own
// copy of the reader, wiped when the job ends: {"id"}.
RouteReply startVerification(JobRegistry& jobs, const repository::Reader& reader,
                             const std::string& machine, const std::string& generation);

// The collection preflight: the machines, the password-protected ones, the count
// of the generations a collection keeps and, in the administrative mode, a "gc"
// confirmation.
RouteReply gcPreflight(const MaintenanceContext& ctx, AdminConfirmations& confirmations);

// The collection: 403 outside the administrative mode; `body` is the decoded
// request (its failure answers 400), wiped before the call returns; the
// confirmation must be a valid "gc" one of this repository and session. Holds
// `maintenance_mu` while it removes.
RouteReply gcExecute(const MaintenanceContext& ctx, Result<JsonValue>& body,
                     AdminConfirmations& confirmations, std::mutex& maintenance_mu);

// A reader for every machine of the repository, opened with the passwords given
// per machine ID; the keys are wiped when it goes.
struct GcReaders {
  retention::MachineReaders readers;
  GcReaders() = default;
  GcReaders(GcReaders&&) = default;
  GcReaders& operator=(GcReaders&&) = default;
  ~GcReaders();
};

// One reader per machine in ascending order: keyless for a machine without a key
// slot; opened with its password from `passwords` (required, else "PC %s
// のバックアップパスワードが必要です") for a protected slot; opened without a
// password otherwise. An open failure is "PC %s: cause"; a slot that cannot be
// loaded is returned unchanged.
Result<GcReaders> unlockReadersForGC(const std::string& root,
                                     const std::map<std::string, std::string>& passwords);

// The deletion preflight of `body` (scope "generation" or "machine"): the target
// generations and a confirmation bound to scope, machine, generation, repository
// and session.
RouteReply deletePreflight(const MaintenanceContext& ctx, const JsonValue& body,
                           AdminConfirmations& confirmations);

// The deletion: spends the confirmation, checks it, and tombstones the targets
// under `maintenance_mu`.
RouteReply deleteExecute(const MaintenanceContext& ctx, const JsonValue& body,
                         AdminConfirmations& confirmations, std::mutex& maintenance_mu);

}  // namespace kv::spyglass::api
