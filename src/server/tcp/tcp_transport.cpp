#include "server/tcp/tcp_transport.hpp"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>

#include "platform/errors.hpp"
#include "server/credentials.hpp"
#include "server/server_methods.hpp"

namespace quenmar {
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using After = tcp::SessionOutput::After;
using Clock = std::chrono::steady_clock;

struct TcpTransport::Shared {
  ServerContext context;
  std::string key;
  TcpTransportOptions options;
};

namespace {

// How often a password check waiting its turn looks whether it may go sooner.
constexpr auto kTurnStep = std::chrono::milliseconds(100);

// One client connection: socket bytes through the protocol (no I/O of its
// own) and back. All its work runs on its strand.
class TcpConnection final : public Connection {
 public:
  TcpConnection(Tcp::socket socket, std::shared_ptr<const TcpTransport::Shared> shared)
      : Connection(socket.get_executor()),
        socket_(std::move(socket)),
        timer_(socket_.get_executor()),
        delay_(socket_.get_executor()),
        shared_(std::move(shared)),
        protocol_(
            [&settings = shared_->context.settings](std::string_view user,
                                                    std::string_view password) {
              return credentials_match(settings, user, password);
            },
            shared_->key, shared_->options.limits),
        methods_(shared_->context.settings, shared_->context.engine, shared_->context.database,
                 shared_->context.journal, shared_->context.metrics) {}

 private:
  void on_start() override {
    error_code ignored;
    const auto peer = socket_.remote_endpoint(ignored);
    if (!ignored) address_ = peer.address().to_string();
    socket_.set_option(Tcp::no_delay(true), ignored);
    // Clients keep connections for hours between receipts; let the system
    // notice peers that vanished.
    socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    update_stall_timer();
    read();
  }

  void on_close() override {
    error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    delay_.cancel();
  }

  void read() {
    if (closed() || reading_ || delaying_ || (after_ != After::stay && !draining_) ||
        protocol_.busy())
      return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(buffer_),
                            handler([this](error_code ec, std::size_t n) { on_read(ec, n); }));
  }

  void on_read(error_code ec, std::size_t n) {
    reading_ = false;
    if (closed()) return;
    if (ec) return close();
    if (draining_) return read();  // after a refusal: waiting for the peer to close
    tcp::ServerConnection::Step step;
    try {
      step = protocol_.receive(std::string_view(buffer_.data(), n));
    } catch (const std::exception&) {
      // Garbage, a refused handshake, an oversize frame, a zlib bomb.
      return close();
    }
    // Past the bound on what all connections hold: this one gives way.
    if (!hold_bytes(protocol_.held_bytes())) return close();
    if (step.checked_credentials) return answer_in_turn(std::move(step));
    apply(std::move(step));
    update_stall_timer();
    read();
  }

  // A connect's user name and password were checked: the answer waits for
  // the check's turn (GuessThrottle), on a timer; nothing is read meanwhile.
  // When the turn is too far away the connection closes unanswered.
  void answer_in_turn(tcp::ServerConnection::Step step) {
    const auto turn = admit();
    if (!turn) return close();
    settle(step.refused_credentials);
    step.refused_credentials = false;
    step.checked_credentials = false;
    if (turn->wait.count() == 0) {
      apply(std::move(step));
      update_stall_timer();
      return read();
    }
    delaying_ = true;
    timer_.cancel();
    wait_turn(Clock::now() + turn->wait, *turn, [this, step = std::move(step)]() mutable {
      delaying_ = false;
      apply(std::move(step));
      update_stall_timer();
      read();
    });
  }

  std::optional<GuessThrottle::Turn> admit() {
    GuessThrottle* guesses = shared_->context.guesses;
    return guesses ? guesses->admit(address_) : GuessThrottle::Turn{};
  }

  // Waits in short steps: a check from the same address that passes
  // meanwhile lets this one go at once.
  template <class Go>
  void wait_turn(Clock::time_point at, GuessThrottle::Turn turn, Go go) {
    delay_.expires_at(std::min(at, Clock::now() + kTurnStep));
    delay_.async_wait(handler([this, at, turn, go = std::move(go)](error_code ec) mutable {
      if (ec || closed()) return;
      if (Clock::now() >= at || shared_->context.guesses->cleared(address_, turn)) return go();
      wait_turn(at, turn, std::move(go));
    }));
  }

  void settle(bool refused) {
    if (shared_->context.guesses) shared_->context.guesses->settle(address_, refused, "TCP");
  }

  void apply(tcp::ServerConnection::Step step) {
    if (!step.out.empty()) write(std::move(step.out));
    if (step.call) invoke(std::move(*step.call));
    if (step.after != After::stay) {
      after_ = step.after;
      if (!writing_) finish();
    }
  }

  // The one call into the published class, once the guessing throttle gives
  // its password check a turn; its status text comes back on this
  // connection's strand, unless the connection has closed by then.
  void invoke(tcp::MethodCall call) {
    const auto turn = admit();
    if (!turn) return close();
    if (turn->wait.count() == 0) return invoke_now(std::move(call));
    wait_turn(Clock::now() + turn->wait, *turn,
              [this, call = std::move(call)]() mutable { invoke_now(std::move(call)); });
  }

  void invoke_now(tcp::MethodCall call) {
    bool refused = false;
    try {
      refused = checked_call(
          [](const CallResult& r) { return r.outcome == CallOutcome::refused_credentials; },
          [this](CallResult result) { on_complete(std::move(result.status)); },
          [&](RemoteMethods::Done done) {
            if (call.method == tcp::RemoteMethod::print_texto)
              methods_.print_texto(call.Usuario, call.senha, call.text, std::move(done),
                                   executor(), {"TCP", address_});
            else
              methods_.updateprint_json(call.Usuario, call.senha, call.json, std::move(done),
                                        executor(), {"TCP", address_});
          });
    } catch (const std::exception& e) {
      asio::post(executor(), handler([this, text = "Erro: " + failure_text(e)] {
                   if (!closed()) on_complete(text);
                 }));
    }
    settle(refused);
  }

  void on_complete(std::string status) {
    tcp::ServerConnection::Step step;
    try {
      step = protocol_.complete(std::move(status));
    } catch (const std::exception&) {
      return close();
    }
    // The call's input is gone; queued input may have been read meanwhile.
    if (!hold_bytes(protocol_.held_bytes())) return close();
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
                      handler([this](error_code ec, std::size_t) {
                        writing_ = false;
                        if (closed()) return;
                        if (ec) return close();
                        writes_.pop_front();
                        if (!writes_.empty())
                          write_next();
                        else if (after_ != After::stay)
                          finish();
                      }));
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
    arm_timer(shared_->options.refusal_grace);
    read();
  }

  void update_stall_timer() {
    if (closed() || draining_) return;
    if (protocol_.mid_frame() && !protocol_.busy())
      arm_timer(shared_->options.stall_timeout);
    else
      timer_.cancel();
  }

  void arm_timer(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait(handler([this](error_code ec) {
      if (ec || closed()) return;
      if (timer_.expiry() <= asio::steady_timer::clock_type::now()) close();
    }));
  }

  Tcp::socket socket_;
  asio::steady_timer timer_;
  asio::steady_timer delay_;  // a password check waiting for its turn
  std::shared_ptr<const TcpTransport::Shared> shared_;
  std::string address_;  // the client's address
  tcp::ServerConnection protocol_;
  TServerMethods1 methods_;
  std::array<char, 64 * 1024> buffer_;
  std::deque<std::string> writes_;
  bool reading_ = false;
  bool writing_ = false;
  bool draining_ = false;
  bool delaying_ = false;
  After after_ = After::stay;
};

}  // namespace

TcpTransport::TcpTransport(ServerContext context, std::string pc1_key,
                           TcpTransportOptions options) {
  tcp::pc1_key(pc1_key);  // refuses an empty key
  shared_ = std::make_shared<const Shared>(Shared{context, std::move(pc1_key), options});
}

std::shared_ptr<Connection> TcpTransport::make_connection(Tcp::socket socket) {
  return std::make_shared<TcpConnection>(std::move(socket), shared_);
}

std::size_t TcpTransport::max_connections() const {
  return shared_->options.max_connections;
}

}  // namespace quenmar
