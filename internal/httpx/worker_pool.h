#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

// The threads that run a server's request handlers.
namespace kv::httpx::internal {

// Up to `max` threads, started as jobs arrive and ended after a while without
// work. Thread-safe. Owned through a shared_ptr: each thread keeps the pool alive.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  explicit WorkerPool(std::size_t max) : max_(max) {}

  // Runs `job` on a worker: an idle one, else a new one while fewer than `max`
  // run, else the first that becomes free. False when the pool is stopped, or when
  // no worker runs and none can be started (the system is out of threads or
  // memory); the job is then dropped unrun.
  bool Submit(std::function<void()> job);

  // Lets every worker finish the jobs it holds and end, and returns once all have
  // ended. Submit fails afterwards.
  void Stop();

 private:
  static void* Run(void* arg);
  void Work();
  // Starts one thread; false when it cannot be started. Called with mu_ held.
  bool StartThread();

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> jobs_;  // Guarded by mu_.
  std::size_t live_ = 0;                    // Guarded by mu_.
  std::size_t idle_ = 0;                    // Guarded by mu_.
  bool stopped_ = false;                    // Guarded by mu_.
};

}  // namespace kv::httpx::internal
