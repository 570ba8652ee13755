#pragma once
// One listener for every transport: the acceptors, the registry of live
// connections, and the rules every transport shares (accept back-off, caps
// that fit the open-file limit, the over-capacity refusal, one bound on the
// bytes all connections hold, completions that arrive late, exceptions caught
// at every handler). Start opens every port or none; Stop closes the
// acceptors and every connection, and Start may follow. Both are idempotent and may be called from
// any thread: a window thread, a network thread, or after the io_context has stopped.
//
// Threads: connections run their handlers on a strand of their own; the
// acceptors and the registry are guarded by one mutex. Lifetime: the
// io_context outlives the listener; work finishing elsewhere (the print
// worker) may report at any time, also after both are gone.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenmar {

struct ListenerState;

// One accepted connection of some transport. The listener's registry owns it
// from its start until it closes; its pending handlers keep it alive after.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The connection's strand: every handler of the connection runs there.
  const boost::asio::any_io_executor& executor() const { return executor_; }

  // Ends the connection at once, whatever is pending, and takes it out of the
  // registry. On the strand only; idempotent.
  void close();
  // On the strand only.
  bool closed() const { return closed_; }

 protected:
  explicit Connection(boost::asio::any_io_executor strand) : executor_(std::move(strand)) {}

  // Begins serving; runs once, on the strand, once the connection is registered.
  virtual void on_start() = 0;
  // Closes the socket and cancels the timers; runs once, on the strand.
  virtual void on_close() = 0;

  // Every completion handler of the connection's own operations goes through
  // here: it keeps the connection alive until it has run. An exception that
  // escapes `f` is logged and closes the connection; it never reaches the
  // network thread.
  template <class F>
  auto handler(F f) {
    return [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable {
      try {
        f(std::forward<decltype(args)>(args)...);
      } catch (...) {
        self->fail(std::current_exception());
      }
    };
  }

  // Tells the listener how many bytes this connection now holds for requests
  // not yet answered (buffers, bodies). Growth is granted only while the
  // bytes of every connection together stay within the listener's bound, and
  // growth past a connection's first kSmallBytes stops short of a headroom
  // kept for small requests; false, with nothing changed, when refused. A
  // closed connection holds nothing. On the strand only.
  bool hold_bytes(std::size_t bytes);
  static constexpr std::size_t kSmallBytes = 64 * 1024;

  // A continuation for work that finishes off the network threads (a print
  // result). It may be called on any thread, at any time: `f` then runs on
  // the strand if the connection is still open and the listener still exists,
  // and is dropped otherwise. It does not keep the connection alive.
  // It is called once: `f` and the arguments move on to the strand.
  template <class F>
  auto completion(F f) {
    return [weak = weak_from_this(), state = state_, f = std::move(f)](auto... args) mutable {
      deliver(state, weak,
              [f = std::move(f), ... args = std::move(args)]() mutable { f(std::move(args)...); });
    };
  }

  // Makes a call that checks a password: `call` gets the continuation for
  // its result, which goes on to `f` as completion() delivers it. Returns
  // whether `is_refusal` found the result a refusal of the credentials: a
  // refusal is answered before the call returns, and a pass is known then,
  // so the pace of password checks learns either at once.
  template <class IsRefusal, class F, class Call>
  bool checked_call(IsRefusal is_refusal, F f, Call call) {
    auto refused = std::make_shared<bool>(false);
    call([refused, is_refusal, done = completion(std::move(f))](auto result) mutable {
      if (is_refusal(result)) *refused = true;
      done(std::move(result));
    });
    return *refused;
  }

 private:
  friend struct ListenerState;
  static void deliver(const std::shared_ptr<ListenerState>& state,
                      const std::weak_ptr<Connection>& connection, std::function<void()> fn);
  // Logs an exception that escaped a handler and closes the connection.
  void fail(std::exception_ptr error) noexcept;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<ListenerState> state_;  // set when registered
  std::size_t slot_ = 0;                  // the port it came in on, or a refusal
  std::string transport_;                 // its transport's name, for the log
  std::size_t held_ = 0;                  // bytes granted by hold_bytes
  bool closed_ = false;
};

// A transport as the listener sees it: what to do with an accepted socket.
class Transport {
 public:
  virtual ~Transport() = default;
  // Its name in messages: "HTTP", "TCP".
  virtual std::string_view name() const = 0;
  // The connection that serves an accepted socket (whose executor is a strand
  // of its own). Not started yet.
  virtual std::shared_ptr<Connection> make_connection(boost::asio::ip::tcp::socket socket) = 0;
  // Connections served at once on this transport's port; more are refused.
  virtual std::size_t max_connections() const = 0;
  // The bytes a refused connection gets before its sending side is shut.
  virtual std::string refusal() const { return {}; }
};

struct ListenerOptions {
  // The pause in accepting when the process or the system runs out of
  // descriptors (accepting again at once would spin).
  std::chrono::milliseconds accept_backoff{100};
  // How long a refused connection may take to close its side after the
  // refusal was sent; then it is closed.
  std::chrono::milliseconds refusal_linger{2000};
  // Refusals in progress at once; beyond them a refused socket is closed at once.
  std::size_t max_refusals = 64;
  // The longest stop() waits for the connections' sockets to close.
  std::chrono::milliseconds stop_wait{10000};
  // The bytes all connections together may hold for requests not yet
  // answered (Connection::hold_bytes).
  std::size_t max_held_bytes = std::size_t{256} * 1024 * 1024;
  // Descriptors kept free of connections at any load: the print device, the
  // settings files, the page module's and the system log's.
  std::size_t descriptor_reserve = 64;
  // The open-file limit to size the caps by; 0: the process's own, raised at
  // start toward what the caps ask for as far as the system lets it.
  std::size_t open_file_limit = 0;
};

class Listener {
 public:
  // A port and the transport served on it.
  struct Binding {
    std::shared_ptr<Transport> transport;
    unsigned short port = 0;  // 0: a free port chosen by the system
  };

  explicit Listener(boost::asio::io_context& io, ListenerOptions options = {});
  // Stops, and drops every completion that arrives later.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Listens on every binding, all IPv4 addresses, address reuse on; does
  // nothing when started. Throws std::system_error (a Portuguese message
  // naming the port and the transport) and leaves every port closed when one
  // cannot be opened.
  void start(const std::vector<Binding>& bindings);
  // Closes the acceptors and every live connection; the ports are free when
  // it returns. Off the network threads, while the io_context runs, it also
  // waits until the connections' sockets are closed; on a network thread, or
  // once the io_context has stopped, their closing is queued on their strands.
  void stop();
  bool started() const;
  // While started, the names of the transports whose port no longer listens
  // (its socket failed or was shut down under the server); empty otherwise.
  std::vector<std::string> not_listening() const;

  // The port binding `i` listens on (the chosen one for port 0); 0 when stopped.
  unsigned short port(std::size_t i) const;
  // Connections being served (refusals not counted).
  std::size_t connections() const;
  // By transport, for each transport the listener has served: the
  // connections served now, and those served and refused for the caps since
  // the listener was made.
  struct TransportCounts {
    std::string transport;
    std::size_t open = 0;
    std::uint64_t accepted = 0, refused = 0;
  };
  std::vector<TransportCounts> transport_counts() const;
  // The connections binding `i` serves at once while started: its transport's
  // cap, lowered when the open-file limit cannot hold every cap.
  std::size_t capacity(std::size_t i) const;
  // Bytes the connections hold now (Connection::hold_bytes).
  std::size_t held_bytes() const;
  // Replaces the bound on held bytes (ListenerOptions::max_held_bytes).
  void set_max_held_bytes(std::size_t bytes);
  // How many threads run the io_context: after a burst of held bytes, each
  // gives the memory its allocator keeps free back to the system.
  void set_network_threads(std::size_t threads);

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<ListenerState> state_;
};

}  // namespace quenmar
