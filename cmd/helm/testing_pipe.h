#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/helm/pipe.h"

namespace kv::helm {

// A scripted service for tests: each request type has an answer; a type without
// one fails with "no answer for TYPE". Every call is recorded. Thread-safe.
class FakePipe {
 public:
  struct Call {
    ipc::Request request;
    std::chrono::milliseconds timeout{0};
  };
  using Answer_ = std::function<Result<ipc::Response>(const ipc::Request&)>;

  void Answer(const std::string& type, Answer_ answer) {
    std::lock_guard lock(mu_);
    answers_[type] = std::move(answer);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  PipeCaller Caller() {
    return [this](ipc::Request request, std::chrono::milliseconds timeout) {
      Answer_ answer;
      {
        std::lock_guard lock(mu_);
        calls_.push_back({request, timeout});
        auto it = answers_.find(request.Type);
        if (it != answers_.end()) answer = it->second;
      }
      if (!answer) return Result<ipc::Response>(Error("no answer for " + request.Type));
      return answer(request);
    };
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, Answer_> answers_;  // Guarded by mu_.
  std::vector<Call> calls_;                 // Guarded by mu_.
};

}  // namespace kv::helm
