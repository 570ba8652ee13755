#pragma once
// What the in-process benchmarks share: the receipt they print and the way
// they count calls.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace quenmar::bench {

using Clock = std::chrono::steady_clock;

// 1 KiB of receipt lines. `item` names each line's product: plain ASCII where
// the bytes sent must equal the bytes written.
inline std::string receipt(const std::string& item = "Café com leite") {
  std::string text;
  for (int i = 0; text.size() < 1024; ++i)
    text += "Item " + std::to_string(i) + "  " + item + " ........ R$ 7,50\n";
  return text.substr(0, 1024);
}

// `text` with each LF as CR LF, as the raw print path writes lines.
inline std::string with_crlf(const std::string& text) {
  std::string bytes;
  for (char c : text) bytes += (c == '\n') ? std::string("\r\n") : std::string(1, c);
  return bytes;
}

// Calls per second of `fn` run by `threads` callers for `seconds`.
template <typename Fn>
double rate(int threads, double seconds, Fn fn) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0};
  std::vector<std::thread> workers;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        fn();
        ++n;
      }
      calls += n;
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  return calls / std::chrono::duration<double>(Clock::now() - start).count();
}

// Prints a figure beside its goal, its verdict first ("PASS" or "FAIL"):
// bench/run.sh gathers these lines into its summary. `op` is ">=", "<=" or
// "<" (the value against the goal). True when met.
inline bool goal_line(const char* figure, double value, const std::string& op, double goal,
                      const char* unit = "", int decimals = 2) {
  const bool met = op == ">=" ? value >= goal : op == "<=" ? value <= goal : value < goal;
  std::printf("%s  %s: %.*f%s (goal %s %.*f%s)\n", met ? "PASS" : "FAIL", figure, decimals, value,
              unit, op.c_str(), decimals, goal, unit);
  return met;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace quenmar::bench
