#include "support/ports.hpp"

#include <atomic>
#include <random>

namespace quenmar::test {

int free_porta() {
  // Spread over 2000..6499 from a random start, so parallel suites rarely meet.
  static std::atomic<int> next{static_cast<int>(std::random_device{}() % 4500)};
  for (int tries = 0; tries < 500; ++tries) {
    const int p = 2000 + next++ % 4500;
    if (port_free(p) && port_free(10000 + p)) return p;
  }
  return -1;
}

}  // namespace quenmar::test
