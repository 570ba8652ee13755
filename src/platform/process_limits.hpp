#pragma once
// Limits the system sets on this process: open files and file sizes; the
// memory its allocator keeps; how the scheduler treats a background thread.
#include <cstddef>

namespace quenmar {

// The number of files (sockets included) this process may hold open, after
// raising its own soft limit toward `wanted` as far as the hard limit lets it.
// On Windows, whose handles and sockets have no such per-process limit,
// `wanted` itself: the callers' own caps are what bound them.
std::size_t raise_open_file_limit(std::size_t wanted);

// Makes a write past the file-size limit fail with an error (EFBIG) instead
// of ending the process (POSIX's SIGXFSZ). Windows has no such signal: a
// write past a quota fails on its own, and nothing is to be done.
void ignore_file_size_signal();

// Gives the memory the allocator holds free back to the system, for the
// calling thread (mimalloc keeps free pages per thread) and the process's
// shared caches (glibc's arenas, all at once). Costs a few milliseconds at
// most; call it when a burst is over, not per request.
void release_free_memory();

// Marks the calling thread as batch work for the scheduler. On Linux
// (SCHED_BATCH) it keeps its fair share of the processors, but waking up it
// does not preempt a running thread: a burst of its work waits for the end of
// the running thread's turn instead of cutting into it. Nothing on Windows,
// whose lower priorities are strict: a thread below normal would not run at
// all while the others keep the processors busy.
void run_as_batch_work();

}  // namespace quenmar
