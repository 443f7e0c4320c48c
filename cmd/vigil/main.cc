// vigil: the backup service. Runs in a console, or under the service manager as
// the unit KelvoraScheduler with the readiness protocol (Type=notify). Takes no
// arguments.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <stop_token>
#include <thread>

#include "cmd/vigil/service.h"
#include "internal/base/core_dump.h"
#include "internal/version/version.h"

namespace {

// The signals that end the service, and the one that ends the watcher itself.
constexpr int kStopSignals[] = {SIGINT, SIGTERM};
constexpr int kWatcherDone = SIGUSR1;

}  // namespace

int main() {
  // The service holds keys: none of its memory goes into a core file.
  if (auto r = kv::DisableCoreDumps(); !r) {
    std::fprintf(stderr, "vigil: %s\n", r.error().message().c_str());
    return 1;
  }
  kv::version::SetConsoleTitle(kv::vigil::kServiceName);

  // Blocked in every thread so that only the watcher receives them.
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigaddset(&set, kWatcherDone);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const bool service = kv::vigil::UnderServiceManager();
  std::stop_source stop;
  std::thread watcher([&set, &stop, service] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0 || sig == kWatcherDone) return;
      if (service && !stop.stop_requested()) (void)kv::vigil::Notify("STOPPING=1");
      stop.request_stop();
    }
  });

  kv::Result<> result;
  if (service) {
    // Running as soon as the service body has started, as the service manager
    // sees it; the body's own start-up failures end the process with code 1.
    std::thread body([&result, token = stop.get_token()] { result = kv::vigil::Run(token); });
    (void)kv::vigil::Notify("READY=1");
    body.join();
  } else {
    result = kv::vigil::Run(stop.get_token());
  }

  pthread_kill(watcher.native_handle(), kWatcherDone);
  watcher.join();

  if (!result) {
    std::fprintf(stderr, "vigil: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}
