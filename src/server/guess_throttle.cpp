#include "server/guess_throttle.hpp"

#include "platform/log.hpp"

namespace quenmar {

std::chrono::milliseconds GuessThrottle::failed(const std::string& address,
                                                std::string_view transport) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  auto it = records_.find(address);
  if (it == records_.end()) {
    if (records_.size() >= options_.max_addresses) {
      std::erase_if(records_,
                    [&](const auto& r) { return now - r.second.window_start > options_.window; });
      // Still full: an address forgotten is one that starts afresh.
      if (records_.size() >= options_.max_addresses) records_.erase(records_.begin());
    }
    it = records_.emplace(address, Record{now}).first;
  }
  Record& r = it->second;
  if (now - r.window_start > options_.window) r = Record{now};
  if (++r.failures <= options_.free_failures) return std::chrono::milliseconds(0);

  const std::size_t step = r.failures - options_.free_failures - 1;
  std::chrono::milliseconds delay = options_.max_delay;
  if (step < 16) delay = std::min(options_.max_delay, options_.first_delay * (1 << step));
  if (!r.logged) {
    r.logged = true;
    log_line(LogLevel::warning,
             "Usuário ou senha errados " + std::to_string(r.failures) + " vezes em menos de " +
                 std::to_string(options_.window.count() / 1000) + " s de " + address + " (" +
                 std::string(transport) + "): as próximas falhas desse endereço serão " +
                 "respondidas com atraso de até " + std::to_string(options_.max_delay.count()) +
                 " ms");
  }
  return delay;
}

}  // namespace quenmar
