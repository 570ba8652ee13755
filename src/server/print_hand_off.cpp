#include "server/print_hand_off.hpp"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <vector>

#include "printing/print_engine.hpp"
#include "server/io_context_of.hpp"

namespace quenmar {
namespace asio = boost::asio;

namespace {

struct Delivery {
  asio::any_io_executor executor;
  std::function<void()> fn;
};

}  // namespace

struct PrintHandOff::State : std::enable_shared_from_this<State> {
  explicit State(asio::io_context& io) : io(io) {}

  void add(Delivery delivery);
  void drain();
  void wake_engines();

  asio::io_context& io;
  std::mutex mutex;  // guards what follows
  std::vector<Delivery> inbox;
  bool draining = false;  // a drain is posted or running
  std::vector<PrintQueue::Waker> to_wake;
  bool closed = false;
};

void PrintHandOff::State::add(Delivery delivery) {
  // Posted under the lock: the io_context's end runs shutdown() first, and
  // shutdown() takes this lock, so a worker thread is never still inside a
  // post while the io_context's scheduler goes away.
  std::lock_guard lock(mutex);
  if (closed) return;
  inbox.push_back(std::move(delivery));
  if (draining) return;
  draining = true;
  asio::post(io, [self = shared_from_this()] { self->drain(); });
}

void PrintHandOff::State::drain() {
  std::vector<Delivery> batch;
  {
    std::lock_guard lock(mutex);
    batch.swap(inbox);
  }
  // On a network thread already: a strand runs its function in place unless
  // it is busy on another thread.
  std::size_t next = 0;
  try {
    for (; next < batch.size(); ++next) {
      auto& d = batch[next];
      asio::dispatch(d.executor, std::move(d.fn));
    }
  } catch (...) {
    // As from any handler, the exception leaves run(); the deliveries behind
    // it stay first in line.
    {
      std::lock_guard lock(mutex);
      inbox.insert(inbox.begin(),
                   std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(next) + 1),
                   std::make_move_iterator(batch.end()));
    }
    asio::post(io, [self = shared_from_this()] { self->drain(); });
    throw;
  }
  batch.clear();
  {
    std::lock_guard lock(mutex);
    // One drain at a time keeps the deliveries in the order they came. Those
    // that came meanwhile get the next drain, behind the handlers already
    // waiting on the io_context.
    if (inbox.empty() || closed) {
      draining = false;
      return;
    }
  }
  asio::post(io, [self = shared_from_this()] { self->drain(); });
}

void PrintHandOff::State::wake_engines() {
  std::vector<PrintQueue::Waker> wakers;
  {
    std::lock_guard lock(mutex);
    wakers.swap(to_wake);
  }
  for (const auto& wake : wakers) wake();
}

PrintHandOff::PrintHandOff(asio::io_context& io)
    : asio::execution_context::service(io), state_(std::make_shared<State>(io)) {}

PrintHandOff::~PrintHandOff() = default;

PrintHandOff& PrintHandOff::of(asio::io_context& io) {
  return asio::use_service<PrintHandOff>(io);
}

PrintHandOff* PrintHandOff::of(const asio::any_io_executor& executor) {
  asio::io_context* io = io_context_of(executor);
  return io ? &of(*io) : nullptr;
}

bool PrintHandOff::on_network_thread() const {
  return state_->io.get_executor().running_in_this_thread();
}

void PrintHandOff::wake_later(PrintEngine& engine) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->closed) {
      const bool posted = !state_->to_wake.empty();
      auto waker = engine.waker();
      auto& w = state_->to_wake;
      if (std::find(w.begin(), w.end(), waker) == w.end()) w.push_back(std::move(waker));
      // Posted behind the handlers that are ready now, so their prints go
      // too; under the lock for the same reason as in add().
      if (!posted) asio::post(state_->io, [state = state_] { state->wake_engines(); });
      return;
    }
  }
  engine.wake();
}

void PrintHandOff::deliver(asio::any_io_executor executor, std::function<void()> fn) {
  state_->add({std::move(executor), std::move(fn)});
}

void PrintHandOff::shutdown() {
  std::vector<Delivery> dropped;
  std::vector<PrintQueue::Waker> wakers;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->inbox);
    wakers.swap(state_->to_wake);
  }
  // Prints queued for a wake-up that will not come now start at once.
  for (const auto& wake : wakers) wake();
  // `dropped` goes here, out of the lock: its functions may own connections.
}

}  // namespace quenmar
