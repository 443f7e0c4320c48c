#include "internal/httpx/worker_pool.h"

#include <pthread.h>

#include <chrono>
#include <exception>

namespace kv::httpx::internal {
namespace {

// How long a worker without work waits before it ends.
constexpr std::chrono::seconds kIdleLife{10};

}  // namespace

bool WorkerPool::Submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size()) {
    wake_.notify_one();
    return true;
  }
  if (live_ < max_ && StartThread()) return true;
  if (live_ > 0) return true;  // a running worker takes it when it is free
  jobs_.pop_back();
  return false;
}

void WorkerPool::Stop() {
  std::unique_lock lock(mu_);
  stopped_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return live_ == 0; });
}

bool WorkerPool::StartThread() {
  // pthread_create rather than std::thread: a failure to start is a value here.
  auto self = std::make_unique<std::shared_ptr<WorkerPool>>(shared_from_this());
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = ::pthread_create(&thread, &attr, &WorkerPool::Run, self.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  self.release();  // the thread owns it now
  ++live_;
  return true;
}

void* WorkerPool::Run(void* arg) {
  std::unique_ptr<std::shared_ptr<WorkerPool>> self(static_cast<std::shared_ptr<WorkerPool>*>(arg));
  (*self)->Work();
  return nullptr;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (stopped_) break;
      ++idle_;
      const bool woken =
          wake_.wait_for(lock, kIdleLife, [&] { return stopped_ || !jobs_.empty(); });
      --idle_;
      if (!woken) break;
      continue;
    }
    {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      // Jobs turn their own failures into replies; whatever still escapes one
      // must not end the worker or the process.
      try {
        job();
      } catch (...) {
      }
    }
    lock.lock();
  }
  --live_;
  ended_.notify_all();
}

}  // namespace kv::httpx::internal
