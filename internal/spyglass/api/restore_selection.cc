/*
 * Passes one opened selection from a preflight to its copy through kept_, guarded by mu_. Keep
 * stores an entry if the caller's epoch is still current, Take moves it out for a matching token,
 * and Drop discards it and advances the epoch. A background thread, started by the first stored
 * entry, discards whatever outlives its deadline. These paths move the entry out under the lock
 * and destroy it after unlocking, so that closing a volume does not hold up other callers.
 */
#include "internal/spyglass/api/restore_selection.h"

#include "internal/base/unicode.h"
#include "internal/base/wipe.h"

namespace kv::spyglass::api {

SelectionOrigin::~SelectionOrigin() {
  Wipe(token);
  Wipe(fingerprint);
  Wipe(session);
}

KeptSelections::~KeptSelections() {
  // The thread uses the mutex, the condition variable and kept_, so it must end before they are
  // destroyed. The stop request also wakes its waits.
  if (expirer_.joinable()) {
    expirer_.request_stop();
    expirer_.join();
  }
}

std::uint64_t KeptSelections::epoch() {
  std::lock_guard lock(mu_);
  return epoch_;
}

void KeptSelections::Keep(SelectionOrigin origin, ImageSelection selection, std::uint64_t epoch) {
  auto entry = std::make_unique<Entry>(std::move(origin), std::move(selection));
  std::unique_ptr<Entry> old;
  {
    std::lock_guard lock(mu_);
    if (epoch != epoch_) {
      old = std::move(entry);
    } else {
      old = std::move(kept_.entry);
      kept_.entry = std::move(entry);
      kept_.expires = clock_.Now() + lifetime_;
      // Take tests `expires` on the injected clock, while the thread waits on this steady
      // deadline, which wall-clock changes do not move.
      kept_.deadline = std::chrono::steady_clock::now() + lifetime_;
      if (!expirer_.joinable()) {
        expirer_ = std::jthread([this](std::stop_token stop) { expireLoop(std::move(stop)); });
      }
      changed_.notify_all();
    }
  }
  // `old` closes its volume here, outside the lock.
}

std::unique_ptr<std::pair<SelectionOrigin, ImageSelection>> KeptSelections::Take(
    std::string_view token, const std::string& fingerprint, const std::string& root,
    const std::string& session) {
  const std::string_view key = TrimSpace(token);
  std::unique_ptr<Entry> taken;
  bool fresh = false;
  {
    std::lock_guard lock(mu_);
    // A blank or different token leaves the entry for its rightful copy; only a match spends it.
    if (!kept_.entry || key.empty() || kept_.entry->first.token != key) return nullptr;
    taken = std::move(kept_.entry);
    // The limit itself still counts: with 300 s, a take at 300 s passes and one at 301 s does not.
    fresh = !(clock_.Now() > kept_.expires);
    changed_.notify_all();
  }
  const SelectionOrigin& origin = taken->first;
  if (!fresh || origin.fingerprint != fingerprint || origin.root != root ||
      origin.session != session) {
    return nullptr;  // closed here, outside the lock
  }
  // The checks ran unlocked because `taken` belongs to this call alone; the counter is shared and
  // needs the lock again.
  std::lock_guard lock(mu_);
  ++handed_out_;
  return taken;
}

void KeptSelections::Drop() {
  std::unique_ptr<Entry> old;
  {
    std::lock_guard lock(mu_);
    // Advances even with nothing kept: a preflight that read 4 finds 5 in Keep, and its selection
    // is closed.
    ++epoch_;
    old = std::move(kept_.entry);
    changed_.notify_all();
  }
}

bool KeptSelections::holding() {
  std::lock_guard lock(mu_);
  return kept_.entry != nullptr;
}

std::uint64_t KeptSelections::handed_out() {
  std::lock_guard lock(mu_);
  return handed_out_;
}

void KeptSelections::expireLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!kept_.entry) {
      changed_.wait(lock, stop, [&] { return kept_.entry != nullptr; });
      continue;
    }
    // Copied because the wait releases the lock, and Keep may store an entry with another deadline
    // meanwhile.
    const auto deadline = kept_.deadline;
    const bool replaced = changed_.wait_until(
        lock, stop, deadline, [&] { return !kept_.entry || kept_.deadline != deadline; });
    // False from the wait means the deadline passed with the same entry in place; otherwise the
    // loop starts over with the current state.
    if (replaced || stop.stop_requested()) continue;
    std::unique_ptr<Entry> old = std::move(kept_.entry);
    lock.unlock();
    old.reset();
    // Keep may have stored a new entry while the lock was free, so the loop reads kept_ afresh.
    lock.lock();
  }
}

}  // namespace kv::spyglass::api
