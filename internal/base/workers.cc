/*
 * Counts the CPUs this process may use, for sizing worker pools, and limits malloc to one arena.
 */
#include "internal/base/workers.h"

#include <malloc.h>
#include <sched.h>

#include <mutex>
#include <thread>

namespace kv {

std::size_t MachineWorkers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  // Reached when the affinity mask gives no count; hardware_concurrency may itself return 0.
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

void ShareMallocArena() {
  static std::once_flag once;
  std::call_once(once, [] { ::mallopt(M_ARENA_MAX, 1); });
}

}  // namespace kv
