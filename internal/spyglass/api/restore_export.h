#pragma once

// The restore stream as an HTTP reply: staged one file at a time and sent as the
// chunked tar body of the reply, with the error trailer on a failure mid-stream.

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/httpx/server.h"
#include "internal/repository/reader.h"
#include "internal/spyglass/api/restore_plan.h"
#include "internal/spyglass/transfer/send.h"

namespace kv::spyglass::api {

// A cancellation that ends when any of the tokens given to it ends, or when its own
// Cancel is called (on every way out of an export).
class StreamContext {
 public:
  StreamContext(std::stop_token request, std::stop_token host);
  ~StreamContext() { Cancel(); }
  StreamContext(const StreamContext&) = delete;
  StreamContext& operator=(const StreamContext&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void Cancel() { source_.request_stop(); }

 private:
  struct Forward {
    std::stop_source* target;
    void operator()() const { target->request_stop(); }
  };
  std::stop_source source_;
  std::stop_callback<Forward> request_;
  std::stop_callback<Forward> host_;
};

// Sends `plan` as the restore stream: status 200, Content-Type
// "application/x-kelvora-restore", Cache-Control "no-store", a chunked body
// announced with the trailer X-Spyglass-Restore-Error. When the stream fails after
// the reply began, the body ends where it failed and the trailer carries the
// error's text, query-escaped. Returns the stream's error, if any.
Result<> streamRestore(httpx::ResponseWriter& w, std::stop_token cancel, const transfer::Plan& plan,
                       const transfer::StageFunc& stage);

// The stage function of a catalog restore: item i is pick i's row restored into
// the stage file through `reader` (verifying every object's keyed ID when
// `verify`), flushed to disk; `cancel` ends it between chunks.
transfer::StageFunc catalogStage(const repository::Reader& reader,
                                 const std::vector<restorePick>& picks, bool verify,
                                 std::stop_token cancel);

// The stage function of an image restore: item i is entries[i] read from `volume`
// into a stage file created exclusively (0600), copied with cancellation, flushed
// and closed.
transfer::StageFunc imageStage(RestoreVolume& volume, const std::vector<ImageItem>& entries,
                               std::stop_token cancel);

}  // namespace kv::spyglass::api
