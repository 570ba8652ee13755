#include "server/http/http_service.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <variant>

#include "server/credentials.hpp"
#include "server/journal_service.hpp"
#include "server/metrics.hpp"
#include "server/printer_status_service.hpp"
#include "server/server_health.hpp"
#include "server/server_methods.hpp"
#include "server/status_page.hpp"

namespace quenmar {

namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = boost::asio::ip::tcp;

struct HttpService::Shared {
  Shared(ServerContext c, HttpLimits l)
      : context(c), limits(l), sessions([c] {
          return std::make_shared<TServerMethods1>(c.settings, c.engine, c.database, c.journal,
                                                   c.metrics);
        }) {}

  ServerContext context;
  HttpLimits limits;
  rest::Sessions sessions;
};

namespace {

// The most one read asks for.
constexpr std::size_t kReadChunk = 64 * 1024;

// How often a password check waiting its turn looks whether it may go sooner.
constexpr auto kTurnStep = std::chrono::milliseconds(100);

// One HTTP connection: reads a request, hands it to the REST handler, writes
// the response, and waits for the next one. Everything runs on its strand.
// The request is parsed here, piece by piece, so that every byte it holds is
// granted by the listener first (Connection::hold_bytes) and so that a
// header the parser cannot hold is answered, not thrown at the network thread.
class HttpConnection final : public Connection {
 public:
  HttpConnection(Tcp::socket socket, std::shared_ptr<HttpService::Shared> service)
      : Connection(socket.get_executor()),
        stream_(std::move(socket)),
        delay_(stream_.get_executor()),
        service_(std::move(service)) {}

 private:
  void on_start() override {
    beast::error_code ec;
    const auto peer = stream_.socket().remote_endpoint(ec);
    if (!ec) address_ = peer.address().to_string();
    wait_for_request();
  }

  void on_close() override {
    beast::error_code ignored;
    delay_.cancel();
    stream_.socket().shutdown(Tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void wait_for_request() {
    // An idle connection keeps little: the last request goes, and a buffer
    // grown by a large receipt shrinks back.
    parser_.reset();
    if (buffer_.capacity() > kReadChunk) buffer_.shrink_to_fit();
    hold_bytes(buffer_.capacity());
    if (buffer_.size() > 0) return read_request();
    // An idle keep-alive connection waits longer than a request may take.
    stream_.expires_after(service_->limits.idle_timeout);
    read_more();
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(service_->limits.header_limit));
    parser_->body_limit(service_->limits.body_limit);
    stream_.expires_after(service_->limits.request_timeout);
    parse();
  }

  // Feeds the parser what the buffer holds; reads more when it needs more.
  void parse() {
    while (buffer_.size() > 0) {
      if (!make_room_for_body()) return refuse_for_memory();
      beast::error_code ec;
      std::size_t used = 0;
      try {
        used = parser_->put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // One header line longer than the header container holds.
        return write(*rest::unreadable_request(http::error::header_limit));
      }
      buffer_.consume(used);
      if (ec == http::error::need_more) {
        ec = {};
        if (used == 0) break;
      }
      if (ec) return on_read(ec);
      if (parser_->is_done()) return on_read({});
      if (used == 0) break;
    }
    // A header announcing a body that cannot be held is answered at once,
    // not after the client has sent bytes that would only be thrown away.
    if (!make_room_for_body()) return refuse_for_memory();
    read_more();
  }

  // Before the body's bytes go in: the bytes it will take are granted first.
  bool make_room_for_body() {
    if (!parser_ || !parser_->is_header_done()) return true;
    auto& body = parser_->get().body();
    std::size_t wanted = body.capacity();
    if (const auto length = parser_->content_length()) {
      wanted = std::max<std::size_t>(wanted,
                                     std::min<std::uint64_t>(*length, service_->limits.body_limit));
    } else if (body.size() + buffer_.size() > body.capacity()) {
      // Chunked: the body can grow by no more than the bytes buffered.
      wanted = std::min(service_->limits.body_limit,
                        std::max(body.size() + buffer_.size(), 2 * body.capacity()));
    }
    if (!hold_bytes(buffer_.capacity() + wanted)) return false;
    if (!parser_->content_length() && wanted > body.capacity()) body.reserve(wanted);
    return true;
  }

  // Reads the next piece into the buffer, grown only as far as granted.
  void read_more() {
    const std::size_t size = buffer_.size();
    std::size_t capacity = buffer_.capacity();
    if (capacity - size < 4096) {
      // Doubled from 4 KiB: an idle connection or a small request keeps little.
      const std::size_t target =
          std::min(std::max(2 * capacity, size + 4096), service_->limits.header_limit + kReadChunk);
      if (target <= size) return write(*rest::unreadable_request(http::error::header_limit));
      if (!hold_bytes(target + body_bytes())) return refuse_for_memory();
      capacity = target;
    }
    buffer_.max_size(capacity);
    auto room = buffer_.prepare(std::min(capacity - size, kReadChunk));
    stream_.async_read_some(room, handler([this](beast::error_code ec, std::size_t n) {
                              if (closed()) return;
                              if (ec) return close();
                              buffer_.commit(n);
                              if (!parser_) return read_request();
                              parse();
                            }));
  }

  std::size_t body_bytes() const {
    return parser_ && parser_->is_header_done() ? parser_->get().body().capacity() : 0;
  }

  void refuse_for_memory() { write(rest::memory_busy_response()); }

  void on_read(beast::error_code ec) {
    if (closed()) return;
    if (ec) {
      if (auto answer = rest::unreadable_request(ec)) return write(std::move(*answer));
      return close();
    }
    auto outcome = rest::handle_request(parser_->release(), service_->sessions);
    if (auto* response = std::get_if<rest::Response>(&outcome)) return write(std::move(*response));
    if (auto* status = std::get_if<rest::PendingStatus>(&outcome))
      return query_status(std::move(*status));
    call(std::get<rest::PendingCall>(std::move(outcome)));
  }

  // One of the server's own routes: the printer's state, the test receipt
  // and the journal's reprint go through the print queue. The answer comes
  // back on this connection's strand, unless the connection has closed by
  // then. A route that asks for no credentials takes no turn with the
  // guessing throttle.
  void query_status(rest::PendingStatus pending) {
    auto run = [this, pending = std::move(pending)]() mutable {
      const bool checks = pending.access != rest::PendingStatus::Access::anyone;
      const bool refused = checked_call(
          [](const std::optional<rest::RouteReply>& reply) { return !reply; },
          [this, respond = std::move(pending.respond)](std::optional<rest::RouteReply> reply) {
            write(respond(reply));
          },
          [&](RouteDone done) { own_route(pending, std::move(done)); });
      if (checks) settle(refused);
    };
    if (pending.access == rest::PendingStatus::Access::anyone) return run();
    when_admitted(std::move(run));
  }

  using RouteDone = std::function<void(std::optional<rest::RouteReply>)>;

  // The server's login, or for a monitoring route also the monitoring login.
  bool access_granted(const rest::PendingStatus& pending) const {
    using Access = rest::PendingStatus::Access;
    const auto& context = service_->context;
    switch (pending.access) {
      case Access::anyone:
        return true;
      case Access::server:
        return credentials_match(context.settings, pending.user, pending.password);
      case Access::monitor:
        return credentials_match(context.settings, pending.user, pending.password) ||
               (context.monitor && context.monitor->matches(pending.user, pending.password));
    }
    return false;
  }

  // The reprint and the test receipt are jobs too, counted from their answer.
  StatusJsonDone counted(JobMethod method, StatusJsonDone json) const {
    ServerMetrics* metrics = service_->context.metrics;
    if (!metrics) return json;
    const bool graphic = service_->context.settings.snapshot()->graphic();
    return [metrics, kind = JobKind(JobTransport::http, method, graphic),
            asked = ServerMetrics::Clock::now(),
            json = std::move(json)](std::optional<std::string> body) {
      boost::system::error_code ec;
      const boost::json::value answer = body ? boost::json::parse(*body, ec) : nullptr;
      const auto* object = ec ? nullptr : answer.if_object();
      const auto* success = object ? object->if_contains("sucesso") : nullptr;
      if (success && success->is_bool())
        metrics->job_ended(kind, success->get_bool(), ServerMetrics::Clock::now() - asked);
      json(std::move(body));
    };
  }

  void own_route(const rest::PendingStatus& pending, RouteDone done) {
    const auto& context = service_->context;
    if (!access_granted(pending)) return done(std::nullopt);
    // The routes that answer JSON, or nothing for refused credentials.
    StatusJsonDone json = [done](std::optional<std::string> body) {
      done(body ? std::optional(rest::RouteReply::json(std::move(*body))) : std::nullopt);
    };
    switch (pending.route) {
      case rest::PendingStatus::Route::status:
        return printer_status(context.settings, context.engine, pending.user, pending.password,
                              std::move(json));
      case rest::PendingStatus::Route::test_receipt:
        return test_receipt(context.settings, context.engine, pending.user, pending.password,
                            counted(JobMethod::teste, std::move(json)));
      case rest::PendingStatus::Route::jobs:
        return journal_jobs(context.journal, pending.argument, std::move(json));
      case rest::PendingStatus::Route::reprint:
        return journal_reprint(context.settings, context.engine, context.journal, pending.user,
                               pending.password, pending.argument, {"HTTP", address_},
                               counted(JobMethod::reimprimir, std::move(json)));
      case rest::PendingStatus::Route::metrics:
        return done(rest::RouteReply::metrics(
            context.metrics ? context.metrics->text({&context.engine, context.listener,
                                                     &service_->sessions, context.guesses})
                            : std::string()));
      case rest::PendingStatus::Route::health: {
        const Health health = server_health(context.engine, context.listener);
        return done(health.healthy ? rest::RouteReply::text("OK")
                                   : rest::RouteReply::text(health.reason, 503));
      }
      case rest::PendingStatus::Route::page:
        return status_page(context, pending.user, pending.password, executor(), std::move(done));
    }
  }

  // The one call into the published class; its status text comes back on
  // this connection's strand, unless the connection has closed by then.
  void call(rest::PendingCall pending) {
    when_admitted([this, pending = std::move(pending)]() mutable {
      settle(checked_call(
          [](const CallResult& r) { return r.outcome == CallOutcome::refused_credentials; },
          [this, respond = std::move(pending.respond)](CallResult result) {
            write(respond(result.status));
          },
          [&](RemoteMethods::Done done) {
            RemoteMethods& methods = *pending.instance;
            const rest::Call& c = pending.call;
            switch (c.method) {
              case rest::Call::Method::print_texto:
                return methods.print_texto(c.user, c.password, c.value, std::move(done),
                                           executor(), {"HTTP", address_});
              case rest::Call::Method::updateprint_json:
                return methods.updateprint_json(c.user, c.password, c.object, std::move(done),
                                                executor(), {"HTTP", address_});
            }
          }));
    });
  }

  // Every password check (both transports and every route alike) waits for
  // the turn the guessing throttle gives it, on a timer; when that would be
  // too long, the client is told the server is busy and nothing is checked.
  template <class Check>
  void when_admitted(Check check) {
    GuessThrottle* guesses = service_->context.guesses;
    if (!guesses) return check();
    const auto turn = guesses->admit(address_);
    if (!turn) return write(rest::guessing_busy_response());
    if (turn->wait.count() == 0) return check();
    wait_turn(std::chrono::steady_clock::now() + turn->wait, *turn, std::move(check));
  }

  // Waits in short steps: a check from the same address that passes
  // meanwhile lets this one go at once.
  template <class Check>
  void wait_turn(std::chrono::steady_clock::time_point at, GuessThrottle::Turn turn, Check check) {
    delay_.expires_at(std::min(at, std::chrono::steady_clock::now() + kTurnStep));
    delay_.async_wait(
        handler([this, at, turn, check = std::move(check)](beast::error_code ec) mutable {
          if (ec || closed()) return;
          if (std::chrono::steady_clock::now() >= at ||
              service_->context.guesses->cleared(address_, turn))
            return check();
          wait_turn(at, turn, std::move(check));
        }));
  }

  void settle(bool refused) {
    if (service_->context.guesses) service_->context.guesses->settle(address_, refused, "HTTP");
  }

  void write(rest::Response response) {
    const bool keep_alive = response.keep_alive();
    // Sent whole from one buffer the connection keeps (a large answer's
    // room goes again once it has been sent).
    out_.clear();
    rest::serialize_response(response, out_);
    stream_.expires_after(service_->limits.write_timeout);
    boost::asio::async_write(stream_, boost::asio::buffer(out_),
                             handler([this, keep_alive](beast::error_code ec, std::size_t) {
                               if (out_.capacity() > kReadChunk) std::string().swap(out_);
                               if (ec || !keep_alive) return close();
                               wait_for_request();
                             }));
  }

  beast::tcp_stream stream_;
  boost::asio::steady_timer delay_;  // a password check waiting for its turn
  std::shared_ptr<HttpService::Shared> service_;
  std::string address_;  // the client's address
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;  // the answer being sent
};

}  // namespace

HttpService::HttpService(ServerContext context, HttpLimits limits)
    : shared_(std::make_shared<Shared>(context, limits)) {}

std::shared_ptr<Connection> HttpService::make_connection(Tcp::socket socket) {
  return std::make_shared<HttpConnection>(std::move(socket), shared_);
}

std::size_t HttpService::max_connections() const {
  return shared_->limits.max_connections;
}

std::string HttpService::refusal() const {
  std::ostringstream bytes;
  bytes << rest::busy_response();
  return bytes.str();
}

rest::Sessions& HttpService::sessions() {
  return shared_->sessions;
}

}  // namespace quenmar
