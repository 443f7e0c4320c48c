#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/spyglass/http_client.h"
#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/time.h"
#include "internal/httpx/server.h"
#include "internal/platform/core/machine.h"
#include "internal/platform/fs/file_system.h"
#include "internal/spyglass/transfer/job_record.h"

// Local restore jobs: spyglass writes restored files itself, with the rights of
// the user who runs it, from the restore stream of the browse-and-restore host.
namespace kv::spyglass {

// What the restorer works through; null members take the process-wide defaults
// (SystemClock, SecureRandom, CurrentMachine, LocalFileSystem). The two clients
// are required: `client` for the calls that the page's requests and the jobs
// make, `session_client` for the session check.
struct RestorerEnv {
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<HttpClient> session_client;
  Clock* clock = nullptr;
  RandomSource* random = nullptr;
  const platform::MachineDescription* machine = nullptr;
  platform::FileSystem* fs = nullptr;
};

// The largest restore request body the interceptor reads.
inline constexpr std::size_t kMaxRestoreRequest = 1 << 20;
// The job table is pruned of finished jobs when a start finds it this full.
inline constexpr std::size_t kMaxJobs = 128;

// The interceptor of the page's /api/ requests and the table of local restore
// jobs. Answers the restore preflights (completed with checks of the local
// destination), the copy routes (a local job that fetches the restore stream from
// the browse-and-restore host and writes it with the receiver), the merged job
// list, the local jobs' own routes and the existence check; everything else is
// the forwarder's. Thread-safe; one lock guards the job table and every job's
// record, and is never held while waiting for the browse-and-restore host.
class localRestorer {
 public:
  // `api_base` is the browse-and-restore host's address ("http://127.0.0.1:PORT/");
  // trailing "/" characters are removed.
  localRestorer(std::string_view api_base, RestorerEnv env);
  // Close()s, then waits until every job task has ended.
  ~localRestorer();
  localRestorer(const localRestorer&) = delete;
  localRestorer& operator=(const localRestorer&) = delete;

  // The UI host's own listener address ("127.0.0.1:PORT"), against which Host
  // and Origin of local routes are checked. Set once, before requests arrive.
  void SetHost(std::string host);

  // The reply to `request` (a path under /api/), or none when the request is to be
  // forwarded unchanged to the browse-and-restore host.
  std::optional<httpx::Reply> Handle(const httpx::Request& request);

  // Ends the context of every job; each running job then ends as "cancelled".
  void Close();

  // Whether the browse-and-restore host accepts session token `token`.
  bool sessionOK(std::string_view token);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace kv::spyglass
