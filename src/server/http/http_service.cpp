#include "server/http/http_service.hpp"

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <variant>

#include "server/credentials.hpp"
#include "server/deadline_sweep.hpp"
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

namespace {

// How often the connections' deadlines are looked at: an eighth of the
// shortest time-out, so that each is kept within an eighth of itself.
std::chrono::milliseconds sweep_interval(const HttpLimits& l) {
  const auto shortest = std::min({l.idle_timeout, l.request_timeout, l.write_timeout});
  return std::clamp(shortest / 8, std::chrono::milliseconds(10),
                    std::chrono::milliseconds(std::chrono::seconds(1)));
}

}  // namespace

struct HttpService::Shared {
  Shared(ServerContext c, HttpLimits l)
      : context(c), limits(l), sweep_interval(quenmar::sweep_interval(l)), sessions([c] {
          return std::make_shared<TServerMethods1>(c.settings, c.engine, c.database, c.journal,
                                                   c.metrics);
        }) {}

  ServerContext context;
  HttpLimits limits;
  std::chrono::milliseconds sweep_interval;
  rest::Sessions sessions;
};

namespace {

// The most one read asks for.
constexpr std::size_t kReadChunk = 64 * 1024;

// How often a password check waiting its turn looks whether it may go sooner.
constexpr auto kTurnStep = std::chrono::milliseconds(100);

// Requests already buffered (pipelined) answered one after another in place
// before the rest goes through the io_context, so the stack stays shallow.
constexpr unsigned kNestedRequests = 8;

// One HTTP connection: reads a request, hands it to the REST handler, writes
// the response, and waits for the next one. Everything runs on its strand.
// The request is parsed here, piece by piece, so that every byte it holds is
// granted by the listener first (Connection::hold_bytes) and so that a
// header the parser cannot hold is answered, not thrown at the network thread.
// The time-outs are one deadline the sweep looks at (DeadlineSweep): idle
// between requests, from a request's first byte to its last, and for an
// answer that the socket does not take at once; none while a call runs.
// A request whose answer is ready at once (a print to a plain file) is
// read, answered and written within the one handler that read it.
class HttpConnection final : public Connection {
 public:
  HttpConnection(Tcp::socket socket, std::shared_ptr<HttpService::Shared> service)
      : Connection(socket.get_executor()),
        socket_(std::move(socket)),
        delay_(socket_.get_executor()),
        service_(std::move(service)) {}

 private:
  void on_start() override {
    beast::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    if (!ec) address_ = peer.address().to_string();
    // Writes are tried in place first: the socket must say "later", not wait.
    socket_.non_blocking(true, ec);
    if (ec) return close();
    deadline_ = DeadlineSweep::watch(executor(), service_->sweep_interval,
                                     [weak = weak_from_this(), strand = executor()] {
                                       boost::asio::post(strand, [weak] {
                                         if (auto self = weak.lock())
                                           static_cast<HttpConnection&>(*self).on_deadline();
                                       });
                                     });
    wait_for_request();
  }

  void on_close() override {
    beast::error_code ignored;
    delay_.cancel();
    if (deadline_) deadline_->drop();
    socket_.shutdown(Tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // The sweep saw the deadline pass: whatever is pending ends with the
  // connection, as the client is too slow or gone.
  void on_deadline() {
    if (closed()) return;
    if (deadline_->passed(DeadlineSweep::Clock::now())) close();
  }

  void expires_after(std::chrono::milliseconds timeout) {
    deadline_->set(DeadlineSweep::Clock::now() + timeout);
  }

  void wait_for_request() {
    // An idle connection keeps little: the last request goes, and a buffer
    // grown by a large receipt shrinks back.
    parser_.reset();
    if (buffer_.capacity() > kReadChunk) buffer_.shrink_to_fit();
    hold_bytes(buffer_.capacity());
    if (buffer_.size() > 0) return read_request();
    // An idle keep-alive connection waits longer than a request may take.
    expires_after(service_->limits.idle_timeout);
    read_more();
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(service_->limits.header_limit));
    parser_->body_limit(service_->limits.body_limit);
    expires_after(service_->limits.request_timeout);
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
    // Asio tries the read in place first when the last one left bytes
    // unread, and otherwise waits for the socket without a call.
    socket_.async_read_some(room, handler([this](beast::error_code ec, std::size_t n) {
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
    // No time-out while the call runs: a print may wait for its printer.
    deadline_->clear();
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
      settle_in_place<CallResult>(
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
          });
    });
  }

  // Makes a call that checks a password, as checked_call does, and tells the
  // guessing throttle its outcome; then `f` gets the result on the strand.
  // A result that comes before `call` returns (a print that ran in place)
  // goes to `f` right here, with no trip through the io_context; one that
  // comes later, from any thread, is delivered as completion() does.
  template <class Result, class IsRefusal, class F, class Call>
  void settle_in_place(IsRefusal is_refusal, F f, Call call) {
    struct InPlace {
      explicit InPlace(F f) : f(std::move(f)) {}
      F f;
      // Read by the thread that calls only: a result from another thread
      // never looks at `calling`.
      std::thread::id caller = std::this_thread::get_id();
      bool calling = true;
      bool refused = false;  // a refusal is answered before the call returns
      std::optional<Result> result;
    };
    auto in_place = std::make_shared<InPlace>(std::move(f));
    auto later = completion([in_place](Result result) { in_place->f(std::move(result)); });
    call([in_place, is_refusal, later = std::move(later)](Result result) mutable {
      const bool refused = is_refusal(result);
      if (std::this_thread::get_id() == in_place->caller && in_place->calling) {
        in_place->refused = refused;
        in_place->result = std::move(result);
        return;
      }
      if (refused) in_place->refused = true;
      later(std::move(result));
    });
    in_place->calling = false;
    settle(in_place->refused);
    if (in_place->result) in_place->f(std::move(*in_place->result));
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
    if (closed()) return;
    const bool keep_alive = response.keep_alive();
    // Sent whole from one buffer the connection keeps (a large answer's
    // room goes again once it has been sent), in place as far as the
    // socket takes it; only the rest waits for the socket.
    out_.clear();
    rest::serialize_response(response, out_);
    beast::error_code ec;
    const std::size_t sent = socket_.write_some(boost::asio::buffer(out_), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
      ec = {};
    } else if (ec) {
      return close();
    }
    if (sent == out_.size()) return written(keep_alive, /*in_place=*/true);
    expires_after(service_->limits.write_timeout);
    boost::asio::async_write(socket_, boost::asio::buffer(out_) + sent,
                             handler([this, keep_alive](beast::error_code ec, std::size_t) {
                               if (closed()) return;
                               if (ec) return close();
                               written(keep_alive, /*in_place=*/false);
                             }));
  }

  void written(bool keep_alive, bool in_place) {
    if (out_.capacity() > kReadChunk) std::string().swap(out_);
    if (!keep_alive) return close();
    if (!in_place) return wait_for_request();
    if (nested_ < kNestedRequests) {
      ++nested_;
      wait_for_request();
      --nested_;
      return;
    }
    // Past a few answers in a row within one handler, the next buffered
    // request waits its turn on the io_context.
    boost::asio::post(executor(), handler([this] {
                        if (closed()) return;
                        wait_for_request();
                      }));
  }

  Tcp::socket socket_;
  boost::asio::steady_timer delay_;  // a password check waiting for its turn
  std::shared_ptr<HttpService::Shared> service_;
  std::string address_;  // the client's address
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string out_;  // the answer being sent
  std::shared_ptr<DeadlineSweep::Deadline> deadline_;  // set while started
  unsigned nested_ = 0;  // answers written in place within the running handler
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
