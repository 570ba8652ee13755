#pragma once
// The REST convention's client sessions: ids, idle expiry, and each
// session's instance of the published class.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "protocol/remote_methods.hpp"

namespace quenmar::rest {

// True for an id shaped like the ones Sessions hands out: "962936.585703.822312".
bool session_id_shape(std::string_view id);

// Client sessions with an idle time-out, each with its own instance of the
// published class.
class Sessions {
 public:
  using Clock = std::chrono::steady_clock;
  using Instance = std::shared_ptr<RemoteMethods>;
  explicit Sessions(std::function<Instance()> make_instance,
                    std::chrono::milliseconds idle = std::chrono::minutes(20),
                    std::size_t max_sessions = 10000);

  // Starts a session (id empty), or refreshes a known one. An unknown or
  // expired id shaped like the ones this table hands out (three numbers of
  // up to six digits joined by dots) starts a fresh session under that same
  // id: a session holds nothing the client could miss, and clients that get
  // no session back after a restart fail their print. Returns the id and the
  // session's instance, or nothing for an unknown id of another shape.
  std::optional<std::pair<std::string, Instance>> touch(const std::string& id);
  void close(const std::string& id);
  void clear();
  std::size_t size();
  // The Pragma value for a reply: dssession=<id>,dssessionexpires=<ms>.
  std::string pragma(const std::string& id) const;
  // For tests: pretend `by` has passed.
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    skew_ += by;
  }

 private:
  Clock::time_point now() const { return Clock::now() + skew_; }
  // Drops the sessions idle for too long (they sit at the end of lru_).
  void sweep(Clock::time_point now);

  std::chrono::milliseconds idle_;
  std::size_t max_;
  std::chrono::milliseconds skew_{0};
  std::mutex mutex_;
  struct Session {
    std::string id;
    Clock::time_point last_used;
    Instance instance;
  };
  using Lru = std::list<Session>;
  // Ends the least recently used session; its instance goes to the caller,
  // to be released out of the lock.
  Instance drop_oldest();

  std::function<Instance()> make_instance_;
  Lru lru_;  // most recently used first
  std::unordered_map<std::uint64_t, Lru::iterator> index_;  // by session_key() of the id
  std::mt19937_64 random_;
};

}  // namespace quenmar::rest
