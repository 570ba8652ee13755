#include "server/listener.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "platform/errors.hpp"
#include "platform/net.hpp"
#include "server/asio_errors.hpp"
#include "server/print_hand_off.hpp"

namespace quenmar {
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// The slot of a refused connection (others hold their port's index).
constexpr std::size_t kRefused = static_cast<std::size_t>(-1);

// Out of descriptors or kernel memory: accepting again at once would spin.
bool out_of_resources(const error_code& ec) {
  return ec.category() == boost::system::system_category() && quenmar::out_of_resources(ec.value());
}

std::system_error open_failure(const error_code& ec, std::string_view transport,
                               unsigned short port) {
  std::string text = "Não foi possível abrir a porta " + std::to_string(port) + " (" +
                     std::string(transport) + "): " + system_message(to_std_error(ec));
  if (ec.category() == boost::system::system_category() && access_denied(ec.value()) &&
      port < 1024)
    text +=
        ". Portas abaixo de 1024 exigem privilégio de administrador (root ou "
        "CAP_NET_BIND_SERVICE)";
  return std::system_error(to_std_error(ec), text);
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
  };

  // Starts the next accept on port `i`. The mutex is held.
  void accept(std::size_t i) {
    auto acceptor = ports[i].acceptor;
    acceptor->async_accept(asio::make_strand(io), [self = shared_from_this(), i, g = generation,
                                                   acceptor](error_code ec, Tcp::socket socket) {
      self->on_accept(i, g, ec, std::move(socket));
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
        if (out_of_resources(ec)) return back_off(i);
        return accept(i);  // a peer that went before it was taken
      }
      accept(i);
      transport = ports[i].transport;
      // Admission: the one place where the caps are applied.
      if (ports[i].served < transport->max_connections()) {
        ++ports[i].served;
      } else if (refusals < options.max_refusals) {
        ++refusals;
        refuse = true;
      } else {
        return;  // the socket closes as it goes
      }
    }
    std::shared_ptr<Connection> connection =
        refuse ? std::make_shared<Refusal>(std::move(socket), transport->refusal(),
                                           options.refusal_linger)
               : transport->make_connection(std::move(socket));
    {
      std::lock_guard lock(mutex);
      // Stopped meanwhile: the connection goes unstarted, and its socket with it.
      if (!started || g != generation) return;
      connection->state_ = shared_from_this();
      connection->slot_ = refuse ? kRefused : i;
      live.emplace(connection.get(), connection);
    }
    asio::post(connection->executor(), [connection] {
      if (!connection->closed_) connection->on_start();
    });
  }

  // Pauses accepting on port `i`. The mutex is held.
  void back_off(std::size_t i) {
    auto& retry = *ports[i].retry;
    retry.expires_after(options.accept_backoff);
    retry.async_wait([self = shared_from_this(), i, g = generation](error_code ec) {
      if (ec) return;
      std::lock_guard lock(self->mutex);
      if (self->started && g == self->generation) self->accept(i);
    });
  }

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
  std::size_t refusals = 0;  // refusals in progress
};

void Connection::close() {
  if (closed_) return;
  closed_ = true;
  on_close();
  if (!state_) return;
  // Should the registry's reference be the last one, it goes on return, and
  // nothing of the connection is touched after that.
  const auto owned = state_->forget(this);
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
    if (!c->closed_) fn();
  });
}

Listener::Listener(asio::io_context& io, ListenerOptions options)
    : io_(io), state_(std::make_shared<ListenerState>(io, options)) {}

Listener::~Listener() {
  stop();
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
}

void Listener::start(const std::vector<Binding>& bindings) {
  std::lock_guard lock(state_->mutex);
  if (state_->started) return;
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
                     bound.port(), 0});
  }
  state_->ports = std::move(ports);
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

unsigned short Listener::port(std::size_t i) const {
  std::lock_guard lock(state_->mutex);
  return i < state_->ports.size() ? state_->ports[i].number : 0;
}

std::size_t Listener::connections() const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& p : state_->ports) n += p.served;
  return n;
}

}  // namespace quenmar
