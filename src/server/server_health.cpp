/*
 * Checks the print worker first and the listener second and returns at the first failure it finds,
 * so a stuck job hides a port that is down.
 */
#include "server/server_health.hpp"

#include "printing/print_engine.hpp"
#include "server/listener.hpp"

namespace quenmar {

std::chrono::milliseconds stuck_after(std::chrono::milliseconds stall_timeout) {
  return 3 * stall_timeout + std::chrono::seconds(10);
}

Health server_health(const PrintEngine& engine, const Listener* listener,
                     std::chrono::steady_clock::time_point now) {
  const auto activity = engine.activity();
  // An empty job_since skips the check; the comparison is strict, so a job exactly at the limit
  // still passes.
  if (activity.job_since && now - *activity.job_since > stuck_after(engine.stall_timeout())) {
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(now - *activity.job_since).count();
    return {false, "Impressão travada há " + std::to_string(seconds) + " s."};
  }
  if (listener) {
    if (!listener->started()) return {false, "Servidor parado."};
    const auto down = listener->not_listening();
    if (!down.empty()) return {false, "Porta " + down.front() + " fora do ar."};
  }
  return {};
}

}  // namespace quenmar
