/*
 * Runs one timer per io_context that looks over the deadlines handed out by watch and calls back
 * those that have passed. watch finds the service of the executor's io_context, adds the deadline
 * and arms the timer if needed; sweep then re-arms it until the list is empty. The mutex guards
 * the list, the interval and the flags, while a deadline's time and marks are atomics. After
 * shutdown nothing more is watched or swept.
 */
#include "server/deadline_sweep.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "server/io_context_of.hpp"

namespace quenmar {
namespace asio = boost::asio;

// Held by shared_ptr because the timer's handler keeps a reference, so the state outlives the
// service while a handler is still pending.
struct DeadlineSweep::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& io) : timer(io) {}

  void arm();  // under the lock
  void sweep();

  std::mutex mutex;  // guards what follows
  asio::steady_timer timer;
  std::vector<std::shared_ptr<Deadline>> watched;
  std::chrono::milliseconds interval = std::chrono::seconds(1);
  bool armed = false;
  bool closed = false;
};

// Setting a new expiry cancels the wait before it; that handler gets an error code and does not
// sweep.
void DeadlineSweep::State::arm() {
  armed = true;
  timer.expires_after(interval);
  timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->sweep();
  });
}

void DeadlineSweep::State::sweep() {
  // Filled under the lock and called after it, since a callback that called watch would lock the
  // same mutex again.
  std::vector<std::shared_ptr<Deadline>> expired;
  {
    std::lock_guard lock(mutex);
    if (closed) return;
    const auto now = Clock::now().time_since_epoch().count();
    // Gone: dropped by its owner, or its owner no longer holds it.
    std::erase_if(watched, [](const auto& d) {
      return d->gone_.load(std::memory_order_relaxed) || d.use_count() == 1;
    });
    for (const auto& d : watched) {
      // A cleared deadline holds the largest value, so it counts as later than now.
      if (d->at_.load(std::memory_order_relaxed) > now) continue;
      if (d->reported_.exchange(true, std::memory_order_relaxed)) continue;
      expired.push_back(d);
    }
    // Nothing to watch: the timer stops until the next deadline comes.
    if (watched.empty())
      armed = false;
    else
      arm();
  }
  for (const auto& d : expired) d->expired_();
}

DeadlineSweep::DeadlineSweep(asio::io_context& io)
    : asio::execution_context::service(io), state_(std::make_shared<State>(io)) {}

DeadlineSweep::~DeadlineSweep() = default;

std::shared_ptr<DeadlineSweep::Deadline> DeadlineSweep::watch(const asio::any_io_executor& executor,
                                                              std::chrono::milliseconds interval,
                                                              std::function<void()> expired) {
  asio::io_context* io = io_context_of(executor);
  if (!io) throw std::logic_error("deadlines are swept on an io_context");
  auto& state = *asio::use_service<DeadlineSweep>(*io).state_;
  auto deadline = std::make_shared<Deadline>();
  deadline->expired_ = std::move(expired);
  std::lock_guard lock(state.mutex);
  if (state.closed) return deadline;
  state.watched.push_back(deadline);
  // The interval only shrinks: from the initial 1000 ms, a watch of 250 ms brings it to 250, and a
  // later one of 5000 ms leaves it there.
  if (interval < state.interval) {
    state.interval = interval;
    // A shorter interval than the timer's takes effect now.
    if (state.armed) state.arm();
  }
  if (!state.armed) state.arm();
  return deadline;
}

void DeadlineSweep::shutdown() {
  // Declared before the lock, so it is destroyed after the unlock and the list's references are
  // released without the mutex held.
  std::vector<std::shared_ptr<Deadline>> dropped;
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  dropped.swap(state_->watched);
  state_->timer.cancel();
}

}  // namespace quenmar
