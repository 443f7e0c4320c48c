#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/testing/wait_until.h"
#include "internal/spyglass/api/jobs.h"

namespace kv::spyglass::api::testing {

// Polls until job `id` leaves "running" with its completion time written, for at
// most 10 s; a job that does not end is a test failure and an empty record.
inline JobRecord AwaitEnd(const JobRegistry& jobs, const std::string& id) {
  std::optional<JobRecord> j;
  const bool ended = kv::testing::WaitUntil([&] { return (j = jobs.Get(id)) && j->CompletedAt; },
                                            std::chrono::seconds(10));
  if (ended) return *j;
  ADD_FAILURE() << "job " << id << " did not end";
  return {};
}

}  // namespace kv::spyglass::api::testing
