#pragma once
// Time-outs kept as deadlines: each connection stores when it must be done
// by, and one coarse timer per io_context looks over them all. Moving a
// deadline is a store, with no timer to arm, so a connection's requests
// cost no timer calls; a deadline is honoured within one sweep's interval.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>

namespace quenmar {

class DeadlineSweep final : public boost::asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;

  // One connection's deadline. Set and cleared on its owner's strand; read
  // by the sweep from any network thread.
  class Deadline {
   public:
    void set(Clock::time_point at) {
      at_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    }
    void clear() { at_.store(kNone, std::memory_order_relaxed); }
    // Whether it is set and has passed. On the owner's strand, this also
    // lets the sweep report it again.
    bool passed(Clock::time_point now) {
      reported_.store(false, std::memory_order_relaxed);
      const auto at = at_.load(std::memory_order_relaxed);
      return at != kNone && now.time_since_epoch().count() >= at;
    }
    // The owner is gone: the sweep forgets it.
    void drop() { gone_.store(true, std::memory_order_relaxed); }

   private:
    friend class DeadlineSweep;
    static constexpr Clock::rep kNone = std::numeric_limits<Clock::rep>::max();
    std::atomic<Clock::rep> at_{kNone};
    std::atomic<bool> reported_{false};  // its expiry is on its way to the owner
    std::atomic<bool> gone_{false};
    std::function<void()> expired_;
  };

  static inline boost::asio::execution_context::id id;

  explicit DeadlineSweep(boost::asio::io_context& io);
  ~DeadlineSweep() override;

  // A deadline watched by the sweep of the io_context behind `executor` (a
  // strand on an io_context). `expired` runs on a network thread, off the
  // owner's strand, once per expiry seen (again only after the owner has
  // called passed()); it should post the owner's check to its strand. The
  // sweep runs at least every `interval` while there are deadlines to watch,
  // and not at all when there are none.
  static std::shared_ptr<Deadline> watch(const boost::asio::any_io_executor& executor,
                                         std::chrono::milliseconds interval,
                                         std::function<void()> expired);

 private:
  struct State;
  void shutdown() override;

  std::shared_ptr<State> state_;
};

}  // namespace quenmar
