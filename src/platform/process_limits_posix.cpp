// The POSIX half of platform/process_limits: getrlimit, setrlimit, SIGXFSZ,
// giving free memory back, the scheduler's batch policy.
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include "platform/process_limits.hpp"

// mimalloc's, when the program was linked with it (the serving programs are);
// null otherwise, and glibc's malloc serves.
extern "C" void mi_collect(bool force) __attribute__((weak));

namespace quenmar {

std::size_t raise_open_file_limit(std::size_t wanted) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  const rlim_t want = static_cast<rlim_t>(wanted);
  if (lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < want) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max == RLIM_INFINITY ? want : std::min(want, lim.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY ||
      lim.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max()))
    return static_cast<std::size_t>(std::numeric_limits<int>::max());
  return static_cast<std::size_t>(lim.rlim_cur);
}

void ignore_file_size_signal() {
  ::signal(SIGXFSZ, SIG_IGN);
}

void release_free_memory() {
  if (mi_collect)
    mi_collect(true);
  else
    ::malloc_trim(0);
}

void run_as_batch_work() {
  // Allowed to any thread (no privilege): a thread may always lower itself.
  // Failing, the thread simply stays as it was.
  sched_param none{};
  none.sched_priority = 0;
  ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &none);
}

}  // namespace quenmar
