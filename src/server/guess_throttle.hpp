#pragma once
// Slows password guessing to a fixed pace, however many connections or
// addresses the guesser uses. Every credential check asks for a time first:
// from one client address a few checks run at once, then one a second; the
// checks of all addresses that have not passed a check lately share a second,
// faster pace. A check that passes gives its place back, so clients with the
// right password are slowed only while their own address (or, for an address
// never seen to pass, every address together) is guessing. The waiting is
// the caller's to do with a timer; nothing here waits. Shared by both
// transports and every route that checks a password.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quenmar {

struct GuessThrottleOptions {
  std::size_t free_checks = 5;  // checks from one address run at once, then...
  std::chrono::milliseconds interval{1000};  // ...one per interval
  std::size_t all_free_checks = 20;          // the same for all untrusted addresses together
  std::chrono::milliseconds all_interval{250};
  // A check that would wait longer is not made: the client is told the
  // server is busy. Bounds the connections a guesser keeps waiting.
  std::chrono::milliseconds max_wait{10000};
  // An address whose check passed within this time is trusted: it does not
  // wait for the pace of all addresses (only for its own).
  std::chrono::milliseconds trusted_for{std::chrono::hours(24)};
  std::size_t max_addresses = 10000;  // addresses remembered at once
};

class GuessThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit GuessThrottle(GuessThrottleOptions options = {}) : options_(options) {}

  // A check's turn: how long it waits at most, and what the address had
  // passed when it was given.
  struct Turn {
    std::chrono::milliseconds wait{0};
    std::uint64_t passes = 0;
  };

  // Before a credential check from `address`: its turn, or nothing when the
  // wait would be too long (answer "busy", make no check). Every admitted
  // check is followed by one settle().
  std::optional<Turn> admit(const std::string& address);

  // For a check still waiting its turn: true once another check from its
  // address has passed since the turn was given, with no refusal after it.
  // The address then has the password, and its waiting checks go at once
  // (a client's first burst of calls waits only for its first check).
  bool cleared(const std::string& address, const Turn& turn);

  // The outcome of an admitted check from `address` on `transport` ("HTTP",
  // "TCP"). The first refusal after the address's checks began to wait logs
  // one line (the address, never a user name or password); the first after
  // the checks of all addresses began to wait, another.
  void settle(const std::string& address, bool refused, std::string_view transport);

  // The credentials refused on `transport` ("HTTP", "TCP") so far.
  std::uint64_t refusals(std::string_view transport) const {
    return refused_[transport == "TCP" ? 1 : 0].load(std::memory_order_relaxed);
  }

 private:
  // A pace: `free` events at once, then one per `interval`. `due` is when the
  // pace is back to its full allowance.
  struct Pace {
    Clock::time_point due{};
    // The time the next event may happen; takes its place when `take`.
    Clock::time_point next(Clock::time_point now, std::size_t free,
                           std::chrono::milliseconds interval) const;
    void take(Clock::time_point now, std::chrono::milliseconds interval);
    void give_back(std::chrono::milliseconds interval) { due -= interval; }
  };
  struct Record {
    Pace pace;
    std::optional<Clock::time_point> passed;  // the last check that passed
    std::uint64_t passes = 0;                 // checks passed
    bool refused_since_pass = false;
    std::size_t refusals = 0;                 // since the pace was last full
    bool paced = false;                       // a check has waited for this address's pace
    bool logged = false;
  };

  bool trusted(const Record& r, Clock::time_point now) const;
  Record& record(const std::string& address, Clock::time_point now);

  GuessThrottleOptions options_;
  std::mutex mutex_;
  std::unordered_map<std::string, Record> records_;
  Pace all_;  // the untrusted addresses together
  bool all_paced_ = false;
  bool all_logged_ = false;
  std::atomic<std::uint64_t> refused_[2]{};  // HTTP, TCP
};

}  // namespace quenmar
