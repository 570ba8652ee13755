#pragma once
// Slows password guessing: after a few failed credential checks from one
// client address within a minute, that address's further failures are
// answered after a growing delay. The delay is the caller's to apply with a
// timer; nothing here waits. Shared by both transports.
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quenmar {

struct GuessThrottleOptions {
  std::size_t free_failures = 5;  // failures answered at once within a window
  std::chrono::milliseconds window{std::chrono::minutes(1)};
  std::chrono::milliseconds first_delay{250};  // doubled at each further failure
  std::chrono::milliseconds max_delay{2000};
  std::size_t max_addresses = 10000;  // addresses remembered at once
};

class GuessThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit GuessThrottle(GuessThrottleOptions options = {}) : options_(options) {}

  // Records a failed check from `address` on `transport` ("HTTP", "TCP") and
  // returns how long to wait before answering it. The first delayed failure
  // of a burst logs one line (the address, never a user name or password).
  std::chrono::milliseconds failed(const std::string& address, std::string_view transport);

 private:
  struct Record {
    Clock::time_point window_start;
    std::size_t failures = 0;
    bool logged = false;
  };

  GuessThrottleOptions options_;
  std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
};

}  // namespace quenmar
