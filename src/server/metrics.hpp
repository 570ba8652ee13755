#pragma once
// The server's metrics for monitoring (GET /quenmar/metricas), in the
// Prometheus text format 0.0.4. Counted here: the jobs that ended, by
// transport, method, mode and outcome, and their durations; relaxed atomics
// in fixed arrays, so a job costs a few atomic additions and no lock or
// allocation. Everything else is read from where it is kept when the
// metrics are asked for (the engine, the listener, the sessions, the
// guessing throttle, the process).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quenmar {

class GuessThrottle;
class Listener;
class PrintEngine;
namespace rest {
class Sessions;
}

// Who asked for a job, as the metrics' labels name it.
enum class JobTransport : std::uint8_t { http, tcp, local };
enum class JobMethod : std::uint8_t { print_texto, updateprint_json, reimprimir, teste };
inline constexpr std::size_t kJobTransports = 3, kJobMethods = 4;

// "HTTP", "TCP" (a CallOrigin's transport); anything else is local.
JobTransport job_transport(std::string_view transport);

// A job's labels packed in one byte, made before the job goes in.
struct JobKind {
  std::uint8_t index = 0;
  JobKind() = default;
  JobKind(JobTransport transport, JobMethod method, bool graphic)
      : index(static_cast<std::uint8_t>(
            (static_cast<unsigned>(transport) * kJobMethods + static_cast<unsigned>(method)) * 2 +
            (graphic ? 1 : 0))) {}
};

// The upper bounds of the job-duration histogram's buckets, in seconds.
inline constexpr std::array<double, 14> kJobDurationBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};

// What the metrics are read from besides the counters; any may be missing.
struct MetricsSources {
  const PrintEngine* engine = nullptr;
  const Listener* listener = nullptr;
  rest::Sessions* sessions = nullptr;  // the HTTP service's (REST sessions)
  const GuessThrottle* guesses = nullptr;
};

class ServerMetrics {
 public:
  using Clock = std::chrono::steady_clock;

  // A job of `kind` ended, `ok` when it printed, `took` after it was asked for.
  void job_ended(JobKind kind, bool ok, Clock::duration took) noexcept;

  // Every metric as Prometheus text (version 0.0.4).
  std::string text(const MetricsSources& sources) const;

 private:
  static constexpr std::size_t kKinds = kJobTransports * kJobMethods * 2;
  // [kind][outcome]: 0 printed, 1 failed.
  std::array<std::array<std::atomic<std::uint64_t>, 2>, kKinds> jobs_{};
  // By mode (0 raw, 1 page): a count per bucket (not cumulative), the
  // +Inf bucket last, and the sum of durations in microseconds.
  std::array<std::array<std::atomic<std::uint64_t>, kJobDurationBuckets.size() + 1>, 2>
      duration_buckets_{};
  std::array<std::atomic<std::uint64_t>, 2> duration_sum_us_{};
};

// `done` with the job counted in `metrics` as it ends, from its status text
// (for the rarer jobs: test receipts and reprints). No `metrics`: `done`.
std::function<void(std::string)> counted_job(ServerMetrics* metrics, JobKind kind,
                                             std::function<void(std::string)> done);

// `value` as a label value in the text format: backslash, double quote and
// line feed escaped.
std::string prometheus_label_value(std::string_view value);

}  // namespace quenmar
