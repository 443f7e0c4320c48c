#include "internal/config/fixed_drives.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace kv::config {
namespace {

// The answers of the drive-type tasks. Shared with the tasks, which may outlive
// the listing; it has room for every answer, so no task waits to deliver.
struct Answers {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::pair<std::string, std::uint32_t>> items;  // Guarded by mu.
};

}  // namespace

std::vector<std::string> ListFixedDriveRoots(platform::LogicalDrives& drives,
                                             std::chrono::milliseconds wait) {
  auto mask = drives.GetLogicalDrives();
  if (!mask || *mask == 0) return {};
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto answers = std::make_shared<Answers>();
  answers->items.reserve(26);
  std::size_t started = 0;
  for (int i = 0; i < 26; ++i) {
    if ((*mask & (1u << i)) == 0) continue;
    std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
    ++started;
    // `drives` is process-wide in production; a task still running after the
    // listing has given up only touches `answers`, which it co-owns.
    std::thread([answers, root = std::move(root), &drives] {
      const std::uint32_t type = drives.GetDriveType(root);
      std::lock_guard lock(answers->mu);
      answers->items.emplace_back(root, type);
      answers->arrived.notify_all();
    }).detach();
  }

  std::vector<std::pair<std::string, std::uint32_t>> got;
  {
    std::unique_lock lock(answers->mu);
    answers->arrived.wait_until(lock, deadline, [&] { return answers->items.size() == started; });
    got = answers->items;
  }
  std::vector<std::string> roots;
  for (const auto& [root, type] : got) {
    if (type == platform::DRIVE_REMOVABLE || type == platform::DRIVE_FIXED ||
        type == platform::DRIVE_RAMDISK) {
      roots.push_back(root);
    }
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

std::vector<std::string> FixedDriveRoots() {
  return ListFixedDriveRoots(platform::LocalLogicalDrives());
}

}  // namespace kv::config
