#pragma once

// The selection of a partition-image restore that its preflight keeps for the copy
// that spends the preflight's restore token: the opened volume, the listed items
// and the plan, so that the copy streams without opening and listing the image a
// second time.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/time.h"
#include "internal/repository/catalog_rows.h"
#include "internal/spyglass/api/restore_plan.h"
#include "internal/spyglass/api/restore_tokens.h"
#include "internal/spyglass/transfer/plan.h"

namespace kv::spyglass::api {

// The opened volume of an image request, its items and their plan.
struct ImageSelection {
  std::unique_ptr<RestoreVolume> volume;
  std::vector<ImageItem> items;
  transfer::Plan plan;
};

// What a kept selection was made from. A copy takes it only when its own token,
// request and reader show the same.
struct SelectionOrigin {
  std::string token;            // the restore token the preflight issued
  std::string fingerprint;      // the request and session the token is bound to
  std::string root;             // the reader's root that opened the volume
  std::string session;          // the session token of that reader's snapshot
  repository::FileEntry image;  // the image's catalog row

  SelectionOrigin() = default;
  SelectionOrigin(SelectionOrigin&&) = default;
  SelectionOrigin& operator=(SelectionOrigin&&) = default;
  ~SelectionOrigin();
};

// The one selection a host keeps. Thread-safe. A selection is handed out once:
// Take moves it out, so two requests never use it together.
class KeptSelections {
 public:
  explicit KeptSelections(Clock* clock = nullptr,
                          std::chrono::nanoseconds lifetime = kTokenLifetime)
      : clock_(clock ? *clock : SystemClock()), lifetime_(lifetime) {}
  ~KeptSelections();
  KeptSelections(const KeptSelections&) = delete;
  KeptSelections& operator=(const KeptSelections&) = delete;

  // A number that every Drop changes: a preflight reads it before it takes its
  // reader, and what it opened is kept only while the number is unchanged.
  std::uint64_t epoch();

  // Keeps `selection` in place of the one kept before, for the token's lifetime,
  // unless Drop ran since `epoch` was read. What is replaced or refused is closed
  // outside the lock.
  void Keep(SelectionOrigin origin, ImageSelection selection, std::uint64_t epoch);

  // Spends the selection kept for `token` (trimmed): it leaves the host whatever
  // the outcome, and is returned only when it has not expired and `fingerprint`,
  // `root` and `session` are those it was kept with. The caller checks the image's
  // row against origin.image.
  std::unique_ptr<std::pair<SelectionOrigin, ImageSelection>> Take(std::string_view token,
                                                                   const std::string& fingerprint,
                                                                   const std::string& root,
                                                                   const std::string& session);

  // Closes the kept selection, if any, and makes selections opened before this
  // call unkeepable.
  void Drop();

  // Whether a selection is kept, and how many Take handed out (for tests).
  bool holding();
  std::uint64_t handed_out();

 private:
  using Entry = std::pair<SelectionOrigin, ImageSelection>;
  struct Kept {
    std::unique_ptr<Entry> entry;
    Time expires;
    std::chrono::steady_clock::time_point deadline;
  };

  // Closes the kept selection once its lifetime has passed on the steady clock.
  void expireLoop(std::stop_token stop);

  Clock& clock_;
  const std::chrono::nanoseconds lifetime_;
  std::mutex mu_;                        // Guards what says so below.
  std::condition_variable_any changed_;  // A selection was kept, taken or dropped.
  std::uint64_t epoch_ = 0;              // Guarded by mu_.
  std::uint64_t handed_out_ = 0;         // Guarded by mu_.
  Kept kept_;                            // Guarded by mu_.
  std::jthread expirer_;                 // Started by the first Keep; guarded by mu_.
};

}  // namespace kv::spyglass::api
