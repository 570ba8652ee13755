#include "server/guess_throttle.hpp"

#include "platform/log.hpp"

namespace quenmar {

using std::chrono::milliseconds;

GuessThrottle::Clock::time_point GuessThrottle::Pace::next(Clock::time_point now, std::size_t free,
                                                           milliseconds interval) const {
  // `free` events fit before `due` reaches `now + free * interval`.
  const Clock::time_point earliest =
      due - std::chrono::duration_cast<Clock::duration>(interval) *
                static_cast<Clock::rep>(free > 0 ? free - 1 : 0);
  return std::max(now, earliest);
}

void GuessThrottle::Pace::take(Clock::time_point now, milliseconds interval) {
  due = std::max(due, now) + interval;
}

bool GuessThrottle::trusted(const Record& r, Clock::time_point now) const {
  return r.passed && now - *r.passed <= options_.trusted_for;
}

GuessThrottle::Record& GuessThrottle::record(const std::string& address, Clock::time_point now) {
  auto it = records_.find(address);
  if (it != records_.end()) return it->second;
  if (records_.size() >= options_.max_addresses) {
    // Forget first the addresses back at their full allowance, then any
    // untrusted one (the pace of all addresses still holds those back).
    std::erase_if(records_, [&](const auto& r) {
      return r.second.pace.due <= now && !trusted(r.second, now);
    });
    if (records_.size() >= options_.max_addresses)
      std::erase_if(records_, [&](const auto& r) { return !trusted(r.second, now); });
    if (records_.size() >= options_.max_addresses) records_.erase(records_.begin());
  }
  return records_.emplace(address, Record{}).first->second;
}

std::optional<GuessThrottle::Turn> GuessThrottle::admit(const std::string& address) {
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  Record& r = record(address, now);
  if (r.pace.due <= now) {
    r.refusals = 0;
    r.paced = false;
    r.logged = false;
  }
  const auto own = r.pace.next(now, options_.free_checks, options_.interval);
  auto at = own;
  const bool shared = !trusted(r, now);
  std::optional<Clock::time_point> all_at;
  if (shared) {
    if (all_.due <= now) {
      all_paced_ = false;
      all_logged_ = false;
    }
    all_at = all_.next(now, options_.all_free_checks, options_.all_interval);
    at = std::max(at, *all_at);
  }
  const auto wait = std::chrono::ceil<milliseconds>(at - now);
  if (wait > options_.max_wait) return std::nullopt;
  // The places are taken at the time the check will run, so that checks
  // waiting side by side are spread one interval apart.
  r.pace.take(at, options_.interval);
  if (own > now) r.paced = true;
  if (shared) {
    all_.take(at, options_.all_interval);
    if (*all_at > now) all_paced_ = true;
  }
  return Turn{wait, r.passes};
}

bool GuessThrottle::cleared(const std::string& address, const Turn& turn) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(address);
  return it != records_.end() && it->second.passes > turn.passes && !it->second.refused_since_pass;
}

void GuessThrottle::settle(const std::string& address, bool refused, std::string_view transport) {
  if (refused) refused_[transport == "TCP" ? 1 : 0].fetch_add(1, std::memory_order_relaxed);
  const auto now = Clock::now();
  std::lock_guard lock(mutex_);
  Record& r = record(address, now);
  if (!refused) {
    // The place goes back: a client that knows the password is not paced
    // by its own checks. The pace of all addresses gets it back too.
    const bool was_trusted = trusted(r, now);
    r.pace.give_back(options_.interval);
    if (!was_trusted) all_.give_back(options_.all_interval);
    r.passed = now;
    ++r.passes;
    r.refused_since_pass = false;
    return;
  }
  ++r.refusals;
  r.refused_since_pass = true;
  if (r.paced && !r.logged) {
    r.logged = true;
    log_line(LogLevel::warning,
             "Usuário ou senha errados " + std::to_string(r.refusals) + " vezes seguidas de " +
                 address + " (" + std::string(transport) +
                 "): as próximas verificações desse endereço serão feitas uma a cada " +
                 std::to_string(options_.interval.count()) + " ms");
  }
  if (all_paced_ && !all_logged_ && !trusted(r, now)) {
    all_logged_ = true;
    log_line(LogLevel::warning,
             "Usuário ou senha errados de muitos endereços: as verificações de endereços sem "
             "acesso recente serão feitas uma a cada " +
                 std::to_string(options_.all_interval.count()) + " ms");
  }
}

}  // namespace quenmar
