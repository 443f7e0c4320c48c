#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/spyglass/app.h"
#include "cmd/spyglass/dialogs.h"
#include "cmd/spyglass/http_client.h"
#include "internal/base/error.h"
#include "internal/base/random.h"
#include "internal/platform/core/machine.h"

// The UI host: the loopback HTTP server whose page the window shows. It serves the
// page with a per-run UI token, the native endpoints, the local restore routes, and
// forwards the other /api/ requests and /healthz to the browse-and-restore host with
// Host and Origin rewritten to that host's address.
namespace kv::spyglass {

// What the UI host works through; null members take the process-wide defaults.
struct UIHostEnv {
  NativeDialogs* dialogs = nullptr;
  RandomSource* random = nullptr;
  const platform::MachineDescription* machine = nullptr;
  // How long a request may take from the end of its header until its reply is
  // written (collection and deletion, which run inside their request, have no
  // limit).
  std::chrono::milliseconds write_timeout{120000};
};

class uiHostServer final : public RunningUIHost {
 public:
  ~uiHostServer() override;
  // "http://127.0.0.1:PORT/".
  std::string URL() const override;
  // Cancels the local restore jobs, shuts the server down gracefully within 2 s and
  // closes the listener. The jobs' tasks are not awaited. Idempotent.
  void Close() override;
  // The UI token written into the page.
  const std::string& UIToken() const;

  struct Impl;
  explicit uiHostServer(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts the UI host in front of the browse-and-restore host at `api_base`
// ("http://127.0.0.1:PORT/") on 127.0.0.1 with a port the system picks.
// `session_token` is the service's token for that host, sent on forwarded requests
// that carry none; `close` is the closing action of /native/close. Fails with
// "invalid API base URL: %q", the random source's error, or the listen error.
Result<std::unique_ptr<uiHostServer>> startUIHost(std::string_view api_base,
                                                  std::string session_token,
                                                  std::function<void()> close, UIHostEnv env = {});

}  // namespace kv::spyglass
