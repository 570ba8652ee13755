#include "server/listener.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "platform/asio_errors.hpp"
#include "platform/errors.hpp"
#include "platform/log.hpp"
#include "platform/net.hpp"
#include "platform/process_limits.hpp"
#include "platform/socket.hpp"
#include "server/print_hand_off.hpp"

namespace quenmar {
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The slot of a refused connection (others hold their port's index).
constexpr std::size_t kRefused = static_cast<std::size_t>(-1);

SystemFailure open_failure(const error_code& ec, std::string_view transport, unsigned short port) {
  std::string text = "Não foi possível abrir a porta " + std::to_string(port) + " (" +
                     std::string(transport) + "): " + system_message(to_std_error(ec));
  if (ec.category() == boost::system::system_category() && access_denied(ec.value()) && port < 1024)
    text +=
        ". Portas abaixo de 1024 exigem privilégio de administrador (root ou "
        "CAP_NET_BIND_SERVICE)";
  return failure_with_text(to_std_error(ec), text);
}

// A connection over its transport's cap: it gets the transport's refusal,
// its sending side is shut, and it is closed when the peer closes or after
// the linger time. Reading until the peer closes keeps the refusal from being
// lost to a reset (closing with unread input would send one).
class Refusal final : public Connection {
 public:
  Refusal(Tcp::socket socket, std::string bytes, std::chrono::milliseconds linger)
      : Connection(socket.get_executor()),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        bytes_(std::move(bytes)),
        linger_(linger) {}

 private:
  void on_start() override {
    timer_.expires_after(linger_);
    timer_.async_wait(handler([this](error_code ec) {
      if (!ec) close();
    }));
    asio::async_write(socket_, asio::buffer(bytes_), handler([this](error_code ec, std::size_t) {
                        if (ec) return close();
                        socket_.shutdown(Tcp::socket::shutdown_send, ec);
                        drain();
                      }));
  }

  void drain() {
    socket_.async_read_some(asio::buffer(scratch_), handler([this](error_code ec, std::size_t) {
                              if (ec) return close();
                              drain();
                            }));
  }

  void on_close() override {
    error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
  }

  Tcp::socket socket_;
  asio::steady_timer timer_;
  std::string bytes_;
  std::chrono::milliseconds linger_;
  char scratch_[1024];
};

// Holds a promise kept when the last copy goes: the handlers that carry a
// copy have run, or have been destroyed unrun.
struct Latch {
  std::promise<void> done;
  ~Latch() { done.set_value(); }
};

}  // namespace

struct ListenerState : std::enable_shared_from_this<ListenerState> {
  ListenerState(asio::io_context& io, ListenerOptions options)
      : io(io), hand_off(PrintHandOff::of(io)), options(options) {}

  // One open port.
  struct Port {
    std::shared_ptr<Transport> transport;
    std::shared_ptr<Tcp::acceptor> acceptor;
    std::shared_ptr<asio::steady_timer> retry;  // the back-off after running out of descriptors
    unsigned short number = 0;
    std::size_t served = 0;  // its live connections
    std::size_t cap = 0;     // the most it serves at once
  };

  // Starts the next accept on port `i`. The mutex is held.
  void accept(std::size_t i) {
    auto acceptor = ports[i].acceptor;
    acceptor->async_accept(asio::make_strand(io), [self = shared_from_this(), i, g = generation,
                                                   acceptor](error_code ec, Tcp::socket socket) {
      // The next accept is armed before anything here can fail, so only
      // this connection is lost.
      try {
        self->on_accept(i, g, ec, std::move(socket));
      } catch (const std::exception& e) {
        log_line(LogLevel::error, std::string("Falha ao aceitar uma conexão: ") + failure_text(e));
      } catch (...) {
        log_line(LogLevel::error, "Falha desconhecida ao aceitar uma conexão");
      }
    });
  }

  void on_accept(std::size_t i, std::uint64_t g, error_code ec, Tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    std::shared_ptr<Transport> transport;
    bool refuse = false;
    {
      std::lock_guard lock(mutex);
      if (!started || g != generation || !ports[i].acceptor->is_open()) return;
      if (ec) {
        // A peer that went before it was taken: the next one at once.
        if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset)
          return accept(i);
        // Out of descriptors, or the port itself failing (shut down under
        // us): accepting again at once would spin, so it waits first.
        return back_off(i);
      }
      accept(i);
      transport = ports[i].transport;
      // Admission: the one place where the caps are applied. The caps fit
      // the open-file limit (start), so a print can always open its device.
      Totals& totals = totals_of(transport->name());
      if (ports[i].served < ports[i].cap) {
        ++ports[i].served;
        ++totals.accepted;
      } else if (refusals < max_refusals) {
        ++refusals;
        ++totals.refused;
        refuse = true;
      } else {
        ++totals.refused;
        return;  // the socket closes as it goes
      }
    }
    std::shared_ptr<Connection> connection;
    try {
      connection = refuse ? std::make_shared<Refusal>(std::move(socket), transport->refusal(),
                                                      options.refusal_linger)
                          : transport->make_connection(std::move(socket));
    } catch (...) {
      // The slot taken above goes back; the socket closes with the exception.
      std::lock_guard lock(mutex);
      if (g == generation) {
        if (refuse)
          --refusals;
        else
          --ports[i].served;
      }
      throw;
    }
    {
      std::lock_guard lock(mutex);
      // Stopped meanwhile: the connection goes unstarted, and its socket with it.
      if (!started || g != generation) return;
      connection->state_ = shared_from_this();
      connection->slot_ = refuse ? kRefused : i;
      connection->transport_ = std::string(transport->name());
      live.emplace(connection.get(), connection);
    }
    asio::post(connection->executor(), [connection] {
      if (connection->closed_) return;
      try {
        connection->on_start();
      } catch (...) {
        connection->fail(std::current_exception());
      }
    });
  }

  // Pauses accepting on port `i`. The mutex is held.
  void back_off(std::size_t i) {
    auto& retry = *ports[i].retry;
    retry.expires_after(options.accept_backoff);
    retry.async_wait([self = shared_from_this(), i, g = generation](error_code ec) {
      if (ec) return;
      try {
        std::lock_guard lock(self->mutex);
        if (self->started && g == self->generation) self->accept(i);
      } catch (const std::exception& e) {
        log_line(LogLevel::error,
                 std::string("Falha ao voltar a aceitar conexões: ") + failure_text(e));
      }
    });
  }

  // Grants `more` held bytes to a connection that holds `held` now.
  bool take_bytes(std::size_t held, std::size_t more) {
    std::size_t limit = max_held_bytes.load();
    if (held + more > Connection::kSmallBytes) {
      // Large requests stop short of the headroom, so small ones still fit.
      const std::size_t headroom = std::min<std::size_t>(limit / 8, 16 * 1024 * 1024);
      limit -= headroom;
    }
    std::size_t now = held_bytes.load();
    do {
      if (more > limit || now > limit - more) return false;
    } while (!held_bytes.compare_exchange_weak(now, now + more));
    note_peak();
    return true;
  }

  // After a burst of held bytes is over (they fell to a quarter of their
  // peak, the peak at least kReleaseAfter), the memory the burst's buffers
  // took is given back to the system a second later, so a process that once
  // held its bound does not keep it for good.
  void after_release_of_bytes() {
    const std::size_t peak = peak_held.load();
    if (peak < kReleaseAfter || held_bytes.load() > peak / 4) return;
    if (release_scheduled.exchange(true)) return;
    auto timer = std::make_shared<asio::steady_timer>(io, std::chrono::seconds(1));
    timer->async_wait([self = shared_from_this(), timer](const error_code&) {
      self->peak_held = self->held_bytes.load();
      self->release_scheduled = false;
      self->release_memory();
    });
  }

  // The allocator keeps free memory per thread: every network thread gives
  // its own back. Each turn waits (briefly) for the others to start, so that
  // no thread takes two turns while another takes none.
  void release_memory() {
    struct Gate {
      std::mutex mutex;
      std::condition_variable started;
      std::size_t arrived = 0;
    };
    const std::size_t n = std::max<std::size_t>(1, network_threads.load());
    auto gate = std::make_shared<Gate>();
    for (std::size_t i = 0; i < n; ++i)
      asio::post(io, [gate, n] {
        release_free_memory();
        std::unique_lock lock(gate->mutex);
        ++gate->arrived;
        gate->started.notify_all();
        gate->started.wait_for(lock, std::chrono::milliseconds(200),
                               [&] { return gate->arrived >= n; });
      });
  }

  void note_peak() {
    const std::size_t now = held_bytes.load();
    std::size_t peak = peak_held.load();
    while (now > peak && !peak_held.compare_exchange_weak(peak, now)) {
    }
  }

  static constexpr std::size_t kReleaseAfter = 16 * 1024 * 1024;

  // Takes a closed connection out of the registry; returns the registry's
  // reference, to be released by the caller outside the lock.
  std::shared_ptr<Connection> forget(Connection* connection) {
    std::lock_guard lock(mutex);
    const auto it = live.find(connection);
    if (it == live.end()) return nullptr;  // taken by stop()
    auto owned = std::move(it->second);
    live.erase(it);
    if (connection->slot_ == kRefused)
      --refusals;
    else
      --ports[connection->slot_].served;
    return owned;
  }

  asio::io_context& io;
  PrintHandOff& hand_off;  // brings late completions back in batches
  const ListenerOptions options;

  mutable std::mutex mutex;  // guards what follows
  bool alive = true;         // false once the listener is gone: late completions are dropped
  bool started = false;
  std::uint64_t generation = 0;  // a new one at every stop: older handlers do nothing
  std::vector<Port> ports;
  // The registry: every live connection, owned here from its start to its close.
  std::unordered_map<Connection*, std::shared_ptr<Connection>> live;
  // Each transport's connections since the listener was made, across
  // restarts (few transports: a short list).
  struct Totals {
    std::string transport;
    std::uint64_t accepted = 0, refused = 0;
  };
  std::vector<Totals> totals;
  Totals& totals_of(std::string_view transport) {
    for (auto& t : totals)
      if (t.transport == transport) return t;
    return totals.emplace_back(Totals{std::string(transport)});
  }
  std::size_t refusals = 0;      // refusals in progress
  std::size_t max_refusals = 0;  // the most at once, sized at start

  // Bytes held by every connection (Connection::hold_bytes), and their
  // bound; no lock.
  std::atomic<std::size_t> held_bytes{0};
  std::atomic<std::size_t> max_held_bytes{options.max_held_bytes};
  std::atomic<std::size_t> peak_held{0};  // the most held since memory was last given back
  std::atomic<bool> release_scheduled{false};
  std::atomic<std::size_t> network_threads{1};  // threads running `io`
};

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  hold_bytes(0);
  on_close();
  if (!state_) return;
  // Should the registry's reference be the last one, it goes on return, and
  // nothing of the connection is touched after that.
  const auto owned = state_->forget(this);
}

bool Connection::hold_bytes(std::size_t bytes) {
  if (closed_) bytes = 0;
  if (bytes > held_) {
    // A connection outside a listener (a test's) has no bound.
    if (state_ && !state_->take_bytes(held_, bytes - held_)) return false;
  } else if (state_ && bytes < held_) {
    state_->held_bytes -= held_ - bytes;
    held_ = bytes;
    state_->after_release_of_bytes();
    return true;
  }
  held_ = bytes;
  return true;
}

void Connection::fail(std::exception_ptr error) noexcept {
  std::string what = "erro desconhecido";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = failure_text(e);
  } catch (...) {
  }
  log_line(LogLevel::error, "Falha inesperada numa conexão" +
                                (transport_.empty() ? std::string() : " " + transport_) + ": " +
                                what + "; conexão fechada");
  try {
    close();
  } catch (...) {
    // A connection whose closing fails too is dropped with its handlers.
  }
}

void Connection::deliver(const std::shared_ptr<ListenerState>& state,
                         const std::weak_ptr<Connection>& connection, std::function<void()> fn) {
  if (!state) return;
  std::lock_guard lock(state->mutex);
  // Once the listener is gone the io_context may be going too: touch nothing.
  if (!state->alive) return;
  auto c = connection.lock();
  if (!c) return;
  auto executor = c->executor_;
  // The handler holds the only new reference, so it is released where the
  // io_context runs or destroys its handlers, never here.
  state->hand_off.deliver(std::move(executor), [c = std::move(c), fn = std::move(fn)] {
    if (c->closed_) return;
    try {
      fn();
    } catch (...) {
      c->fail(std::current_exception());
    }
  });
}

Listener::Listener(asio::io_context& io, ListenerOptions options)
    : io_(io), state_(std::make_shared<ListenerState>(io, options)) {}

Listener::~Listener() {
  stop();
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
}

namespace {

// Each binding's cap and the refusals in progress, lowered when the open-file
// limit cannot hold them all beside the reserve.
std::pair<std::vector<std::size_t>, std::size_t> size_caps(
    const std::vector<Listener::Binding>& bindings, const ListenerOptions& options) {
  std::vector<std::size_t> caps;
  std::size_t asked = 0;
  for (const auto& b : bindings) {
    caps.push_back(b.transport->max_connections());
    asked += caps.back();
  }
  const std::size_t wanted = asked + options.max_refusals + options.descriptor_reserve;
  const std::size_t limit =
      options.open_file_limit ? options.open_file_limit : raise_open_file_limit(wanted);
  if (limit >= wanted || asked == 0) return {caps, options.max_refusals};
  const std::size_t usable =
      limit > options.descriptor_reserve ? limit - options.descriptor_reserve : 0;
  const std::size_t refusals = std::min(options.max_refusals, usable / 8);
  const std::size_t connections = usable - refusals;
  std::string text;
  for (std::size_t i = 0; i < caps.size(); ++i) {
    caps[i] = std::max<std::size_t>(1, caps[i] * connections / asked);
    text += (i ? ", " : "") + std::string(bindings[i].transport->name()) + " " +
            std::to_string(caps[i]);
  }
  log_line(LogLevel::warning, "O limite de arquivos abertos do processo (" + std::to_string(limit) +
                                  ") não comporta " + std::to_string(wanted) +
                                  " descritores: conexões simultâneas limitadas a " + text);
  return {caps, refusals};
}

}  // namespace

void Listener::start(const std::vector<Binding>& bindings) {
  std::lock_guard lock(state_->mutex);
  if (state_->started) return;
  const auto [caps, refusals] = size_caps(bindings, state_->options);
  std::vector<ListenerState::Port> ports;
  for (const auto& b : bindings) {
    auto acceptor = std::make_shared<Tcp::acceptor>(io_);
    const Tcp::endpoint endpoint(asio::ip::address_v4::any(), b.port);
    error_code ec;
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) {
      if (const int e = prepare_listening_socket(acceptor->native_handle()))
        ec = error_code(e, boost::system::system_category());
    }
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    Tcp::endpoint bound;
    if (!ec) bound = acceptor->local_endpoint(ec);
    // The ports opened so far close with `ports`.
    if (ec) throw open_failure(ec, b.transport->name(), b.port);
    ports.push_back({b.transport, std::move(acceptor), std::make_shared<asio::steady_timer>(io_),
                     bound.port(), 0, caps[ports.size()]});
  }
  state_->ports = std::move(ports);
  // Every transport served is counted from its start, at 0.
  for (const auto& port : state_->ports) state_->totals_of(port.transport->name());
  state_->max_refusals = refusals;
  state_->started = true;
  for (std::size_t i = 0; i < state_->ports.size(); ++i) state_->accept(i);
}

void Listener::stop() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) return;
    state_->started = false;
    ++state_->generation;
    for (auto& p : state_->ports) {
      error_code ignored;
      p.acceptor->close(ignored);
      p.retry->cancel();
    }
    state_->ports.clear();
    live.reserve(state_->live.size());
    for (auto& [raw, c] : state_->live) live.push_back(std::move(c));
    state_->live.clear();
    state_->refusals = 0;
  }
  // The ports are free. Each connection closes on its own strand, where its
  // handlers run, so no socket is touched from two threads at once.
  auto latch = std::make_shared<Latch>();
  auto closed = latch->done.get_future();
  for (auto& c : live) {
    auto executor = c->executor();
    asio::post(executor, [c = std::move(c), latch] { c->close(); });
  }
  latch.reset();
  // A network thread must not wait for handlers (they may need this very
  // thread), and a stopped io_context runs none.
  if (io_.get_executor().running_in_this_thread()) return;
  const auto deadline = std::chrono::steady_clock::now() + state_->options.stop_wait;
  while (closed.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
         !io_.stopped() && std::chrono::steady_clock::now() < deadline) {
  }
}

bool Listener::started() const {
  std::lock_guard lock(state_->mutex);
  return state_->started;
}

std::vector<std::string> Listener::not_listening() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> down;
  if (!state_->started) return down;
  for (const auto& p : state_->ports)
    if (!p.acceptor->is_open() || !is_listening(p.acceptor->native_handle()))
      down.emplace_back(p.transport->name());
  return down;
}

unsigned short Listener::port(std::size_t i) const {
  std::lock_guard lock(state_->mutex);
  return i < state_->ports.size() ? state_->ports[i].number : 0;
}

std::size_t Listener::capacity(std::size_t i) const {
  std::lock_guard lock(state_->mutex);
  return i < state_->ports.size() ? state_->ports[i].cap : 0;
}

std::size_t Listener::held_bytes() const {
  return state_->held_bytes.load();
}

void Listener::set_max_held_bytes(std::size_t bytes) {
  state_->max_held_bytes = bytes;
}

void Listener::set_network_threads(std::size_t threads) {
  state_->network_threads = threads;
}

std::vector<Listener::TransportCounts> Listener::transport_counts() const {
  std::lock_guard lock(state_->mutex);
  std::vector<TransportCounts> counts;
  for (const auto& t : state_->totals) counts.push_back({t.transport, 0, t.accepted, t.refused});
  for (const auto& p : state_->ports)
    for (auto& c : counts)
      if (c.transport == p.transport->name()) c.open += p.served;
  return counts;
}

std::size_t Listener::connections() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& p : state_->ports) n += p.served;
  return n;
}

}  // namespace quenmar
