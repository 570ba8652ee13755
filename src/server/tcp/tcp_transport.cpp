#include "server/tcp/tcp_transport.hpp"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <unordered_map>

#include "platform/errors.hpp"
#include "server/server_methods.hpp"

namespace quenmar {
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using After = tcp::SessionOutput::After;

namespace {
class Connection;
}

struct TcpTransport::State : std::enable_shared_from_this<State> {
  State(asio::io_context& io, ServerContext context, std::string key, TcpTransportOptions options)
      : io(io),
        context(context),
        key(std::move(key)),
        options(options),
        strand(asio::make_strand(io)),
        retry_timer(strand) {}

  void accept();
  void close_all(const std::shared_ptr<void>& done);
  void remove(Connection* c) {
    std::lock_guard lock(mutex);
    connections.erase(c);
  }

  asio::io_context& io;
  ServerContext context;
  std::string key;
  TcpTransportOptions options;
  asio::strand<asio::io_context::executor_type> strand;  // the listener's
  asio::steady_timer retry_timer;
  std::shared_ptr<Tcp::acceptor> acceptor;  // on the strand only
  std::atomic<unsigned short> port{0};

  mutable std::mutex mutex;  // guards what follows
  std::unordered_map<Connection*, std::weak_ptr<Connection>> connections;
  bool alive = true;  // false once the transport is gone: late print results are dropped
};

namespace {

// One client connection; all its work runs on its socket's strand.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Tcp::socket socket, std::shared_ptr<TcpTransport::State> owner)
      : socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        owner_(std::move(owner)),
        protocol_(owner_->context.settings, owner_->key, owner_->options.limits),
        methods_(owner_->context.settings, owner_->context.engine) {}

  ~Connection() { owner_->remove(this); }

  void start() {
    error_code ignored;
    socket_.set_option(Tcp::no_delay(true), ignored);
    // Clients keep connections for hours between receipts; let the system
    // notice peers that vanished.
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    update_stall_timer();
    read();
  }

  // Closes at once, whatever is pending.
  void close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    owner_->remove(this);
  }

  auto executor() { return socket_.get_executor(); }

 private:
  void read() {
    if (closed_ || reading_ || (after_ != After::stay && !draining_) || protocol_.busy()) return;
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(buffer_),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(error_code ec, std::size_t n) {
    reading_ = false;
    if (closed_) return;
    if (ec) return close();
    if (draining_) return read();  // after a refusal: waiting for the peer to close
    tcp::ServerConnection::Step step;
    try {
      step = protocol_.receive(std::string_view(buffer_.data(), n));
    } catch (const std::exception&) {
      // Garbage, a refused handshake, an oversize frame, a zlib bomb.
      return close();
    }
    apply(std::move(step));
    update_stall_timer();
    read();
  }

  void apply(tcp::ServerConnection::Step step) {
    if (!step.out.empty()) write(std::move(step.out));
    if (step.call) invoke(std::move(*step.call));
    if (step.after != After::stay) {
      after_ = step.after;
      if (!writing_) finish();
    }
  }

  void invoke(tcp::MethodCall call) {
    auto done = [self = shared_from_this(), owner = owner_](std::string status) {
      std::lock_guard lock(owner->mutex);
      if (!owner->alive) return;
      asio::post(self->executor(), [self, status = std::move(status)]() mutable {
        self->on_complete(std::move(status));
      });
    };
    try {
      if (call.method == tcp::RemoteMethod::print_texto)
        methods_.print_texto(call.Usuario, call.senha, call.text, std::move(done));
      else
        methods_.updateprint_json(call.Usuario, call.senha, call.json, std::move(done));
    } catch (const std::exception& e) {
      asio::post(executor(), [self = shared_from_this(), text = "Erro: " + failure_text(e)] {
        self->on_complete(text);
      });
    }
  }

  void on_complete(std::string status) {
    if (closed_) return;
    tcp::ServerConnection::Step step;
    try {
      step = protocol_.complete(std::move(status));
    } catch (const std::exception&) {
      return close();
    }
    apply(std::move(step));
    update_stall_timer();
    read();
  }

  void write(std::string bytes) {
    writes_.push_back(std::move(bytes));
    if (!writing_) write_next();
  }

  void write_next() {
    writing_ = true;
    asio::async_write(socket_, asio::buffer(writes_.front()),
                      [self = shared_from_this()](error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (self->closed_) return;
                        if (ec) return self->close();
                        self->writes_.pop_front();
                        if (!self->writes_.empty())
                          self->write_next();
                        else if (self->after_ != After::stay)
                          self->finish();
                      });
  }

  // The replies are out: end the connection as the session asked.
  void finish() {
    error_code ignored;
    if (after_ == After::close) {
      socket_.shutdown(Tcp::socket::shutdown_send, ignored);
      return close();
    }
    if (draining_) return;
    socket_.shutdown(Tcp::socket::shutdown_send, ignored);
    draining_ = true;
    arm_timer(owner_->options.refusal_grace);
    read();
  }

  void update_stall_timer() {
    if (closed_ || draining_) return;
    if (protocol_.mid_frame() && !protocol_.busy())
      arm_timer(owner_->options.stall_timeout);
    else
      timer_.cancel();
  }

  void arm_timer(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      if (self->timer_.expiry() <= asio::steady_timer::clock_type::now()) self->close();
    });
  }

  Tcp::socket socket_;
  asio::steady_timer timer_;
  std::shared_ptr<TcpTransport::State> owner_;
  tcp::ServerConnection protocol_;
  TServerMethods1 methods_;
  std::array<char, 64 * 1024> buffer_;
  std::deque<std::string> writes_;
  bool reading_ = false;
  bool writing_ = false;
  bool closed_ = false;
  bool draining_ = false;
  After after_ = After::stay;
};

}  // namespace

void TcpTransport::State::accept() {
  auto current = acceptor;
  if (!current || !current->is_open()) return;
  current->async_accept(asio::make_strand(io), [self = shared_from_this(), current](
                                                   error_code ec, Tcp::socket socket) {
    if (self->acceptor != current || !current->is_open()) return;  // closed meanwhile
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      self->retry_timer.expires_after(std::chrono::milliseconds(100));
      self->retry_timer.async_wait([self](error_code e) {
        if (!e) self->accept();
      });
      return;
    }
    std::shared_ptr<Connection> connection;
    {
      std::lock_guard lock(self->mutex);
      if (self->connections.size() < self->options.max_connections) {
        connection = std::make_shared<Connection>(std::move(socket), self);
        self->connections.emplace(connection.get(), connection);
      }
    }
    if (connection) {
      asio::post(connection->executor(), [connection] { connection->start(); });
    } else {
      error_code ignored;
      socket.close(ignored);  // over the cap: refused
    }
    self->accept();
  });
}

void TcpTransport::State::close_all(const std::shared_ptr<void>& done) {
  if (acceptor) {
    error_code ignored;
    acceptor->close(ignored);
    acceptor.reset();
  }
  retry_timer.cancel();
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(mutex);
    for (auto& [raw, weak] : connections)
      if (auto c = weak.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) asio::post(c->executor(), [c, done] { c->close(); });
}

TcpTransport::TcpTransport(asio::io_context& io, ServerContext context, std::string pc1_key,
                           TcpTransportOptions options)
    : io_(io) {
  tcp::pc1_key(pc1_key);  // refuses an empty key
  state_ = std::make_shared<State>(io, context, std::move(pc1_key), options);
}

TcpTransport::~TcpTransport() {
  close();
  std::lock_guard lock(state_->mutex);
  state_->alive = false;
}

void TcpTransport::open(unsigned short port) {
  if (local_port() != 0) close();
  const auto fail = [port](const error_code& ec) {
    throw system_failure(ec.value(), "porta TCP " + std::to_string(port));
  };
  auto acceptor = std::make_shared<Tcp::acceptor>(state_->strand);
  error_code ec;
  acceptor->open(Tcp::v4(), ec);
  if (!ec) acceptor->set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(Tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) fail(ec);
  const auto endpoint = acceptor->local_endpoint(ec);
  if (ec) fail(ec);
  state_->port = endpoint.port();
  asio::post(state_->strand, [state = state_, acceptor] {
    state->acceptor = acceptor;
    state->accept();
  });
}

void TcpTransport::close() {
  const bool was_open = state_->port.exchange(0) != 0;
  if (!was_open && connection_count() == 0) return;  // nothing to close, no io thread needed
  struct Countdown {
    std::promise<void> promise;
    ~Countdown() { promise.set_value(); }
  };
  auto token = std::make_shared<Countdown>();
  auto finished = token->promise.get_future();
  if (io_.stopped()) {
    // Nothing runs handlers now, so the strand's work may be done here.
    state_->close_all(token);
  } else {
    asio::dispatch(state_->strand, [state = state_, token] { state->close_all(token); });
  }
  token.reset();
  if (!io_.get_executor().running_in_this_thread() && !io_.stopped())
    finished.wait_for(std::chrono::seconds(10));
}

unsigned short TcpTransport::local_port() const {
  return state_->port;
}

std::size_t TcpTransport::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections.size();
}

}  // namespace quenmar
