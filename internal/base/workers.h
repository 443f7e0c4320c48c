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

// Makes the threads that start from now on share the process's one malloc arena,
// once for the process. Pools of workers that allocate and free buffers of several
// MiB call it before they start: with an arena per thread, each arena keeps the
// buffers its thread freed, and the process holds about one spare buffer per
// thread on top of the ones in use. (The pools allocate a few times per block, so
// the shared arena's lock costs nothing that shows.)
void ShareMallocArena();

}  // namespace kv
