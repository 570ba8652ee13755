#pragma once
// The hand-off between an io_context's network threads and the print worker,
// batched both ways. The prints that the network threads submit while
// handlers are ready wake the worker once, after those handlers; the results
// coming back from off the network threads drop into the io_context's inbox,
// and only the first one since a network thread last emptied it wakes a
// network thread.
// As with any handler of an io_context, the prints handed off must end before
// the io_context is destroyed (the server container waits for the print queue
// before it stops its threads).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>

namespace quenmar {

class PrintEngine;

class PrintHandOff final : public boost::asio::execution_context::service {
 public:
  static inline boost::asio::execution_context::id id;

  explicit PrintHandOff(boost::asio::io_context& io);
  ~PrintHandOff() override;

  // The hand-off of `io`, made on first use.
  static PrintHandOff& of(boost::asio::io_context& io);
  // The hand-off of the io_context behind `executor` (a connection's strand
  // on an io_context), or nullptr for executors of other kinds.
  static PrintHandOff* of(const boost::asio::any_io_executor& executor);

  // True on a thread that runs this io_context's handlers.
  bool on_network_thread() const;

  // Wakes `engine`'s worker once the handlers ready now on this io_context
  // have run (they may submit more prints with PrintEngine::Wake::later).
  void wake_later(PrintEngine& engine);

  // Runs `fn` on `executor` (a strand of this io_context); called from any
  // thread. Through the inbox: after the functions given before it, in the
  // same order. Those still waiting when the io_context shuts down are
  // destroyed unrun.
  void deliver(boost::asio::any_io_executor executor, std::function<void()> fn);

 private:
  struct State;
  void shutdown() override;

  std::shared_ptr<State> state_;
};

}  // namespace quenmar
