// The Win32 half of platform/process_limits: nothing to raise, no signal, no
// batch policy.
#include <malloc.h>

#include "platform/process_limits.hpp"

namespace quenmar {

std::size_t raise_open_file_limit(std::size_t wanted) {
  // Files and sockets are kernel handles, bounded only by the system's
  // memory (millions per process), and Asio waits on them through a
  // completion port, not select's 64.
  return wanted;
}

void ignore_file_size_signal() {}

void release_free_memory() {
  // The C runtime's heap gives its free blocks back to the process heap.
  _heapmin();
}

void run_as_batch_work() {}

}  // namespace quenmar
