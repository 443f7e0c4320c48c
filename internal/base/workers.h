#pragma once

#include <cstddef>

namespace kv {

// The number of worker threads that keeps this process's cores busy: the CPUs it
// may run on (its affinity mask), at least 1.
std::size_t MachineWorkers();

// `requested` when it is not 0, else MachineWorkers().
inline std::size_t WorkersOr(std::size_t requested) {
  return requested != 0 ? requested : MachineWorkers();
}

}  // namespace kv
