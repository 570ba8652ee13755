#include "server/http/http_service.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <future>
#include <list>
#include <mutex>
#include <optional>

#include "platform/errors.hpp"
#include "server/server_methods.hpp"

namespace quenmar {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

class HttpConnection;

struct HttpService::State {
  State(ServerContext c, HttpLimits l)
      : context(c),
        limits(l),
        sessions([c] { return std::make_shared<TServerMethods1>(c.settings, c.engine); }) {}

  ServerContext context;
  HttpLimits limits;
  rest::Sessions sessions;

  std::mutex mutex;  // guards acceptor and live
  std::shared_ptr<tcp::acceptor> acceptor;
  std::list<std::weak_ptr<HttpConnection>> live;
  std::atomic<std::size_t> count{0};
  std::atomic<bool> open{false};
};

namespace {

// Releases a connection slot when the connection goes.
struct Slot {
  explicit Slot(std::shared_ptr<HttpService::State> s) : state(std::move(s)) { ++state->count; }
  ~Slot() { --state->count; }
  std::shared_ptr<HttpService::State> state;
};

}  // namespace

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, std::shared_ptr<HttpService::State> state)
      : stream_(std::move(socket)), slot_(state), state_(std::move(state)) {}

  void start(bool over_capacity) {
    if (over_capacity) {
      respond_plain(http::status::service_unavailable, "Servidor ocupado: conexões demais.",
                    false);
      return;
    }
    wait_for_request();
  }

  // Closes the socket on the connection's strand.
  void shut() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
      self->stream_.close();
    });
  }

 private:
  void wait_for_request() {
    // An idle connection keeps little: the last request goes, and a buffer
    // grown by a large receipt shrinks back.
    parser_.reset();
    if (buffer_.size() > 0) return read_request();
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    // An idle keep-alive connection waits longer than a request may take.
    stream_.expires_after(state_->limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->stream_.close();
                              self->buffer_.commit(n);
                              self->read_request();
                            });
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(state_->limits.header_limit));
    parser_->body_limit(state_->limits.body_limit);
    stream_.expires_after(state_->limits.request_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == net::error::operation_aborted ||
        ec == net::error::connection_reset || ec == net::error::eof)
      return stream_.close();
    // A request that does not arrive in time: the stream has closed the socket.
    if (ec == beast::error::timeout) return;
    if (ec == http::error::header_limit)
      return respond_plain(http::status::request_header_fields_too_large,
                           "Cabeçalho ou caminho do pedido grande demais.", false);
    if (ec == http::error::body_limit)
      return respond_plain(http::status::payload_too_large, "Corpo do pedido grande demais.",
                           false);
    if (ec) return respond_plain(http::status::bad_request, "Pedido HTTP malformado.", false);
    handle(parser_->release());
  }

  void handle(http::request<http::string_body> req) {
    keep_alive_ = req.keep_alive();
    version_ = req.version();
    if (req.method() == http::verb::options) return respond_preflight(req);

    const std::string_view target(req.target().data(), req.target().size());
    const std::string_view verb(req.method_string().data(), req.method_string().size());
    rest::Routed routed = rest::route(verb, target, req.body());
    if (routed.reply && (routed.reply->status == 404 || routed.reply->status == 501))
      return send(std::move(*routed.reply), {});

    const auto pragma = req[http::field::pragma];
    const std::string requested =
        rest::requested_session(std::string_view(pragma.data(), pragma.size()), target);
    auto session = state_->sessions.touch(requested);
    if (!session) {
      rest::Reply expired;
      expired.status = 403;
      expired.reason = "Session has expired";
      expired.body =
          "{\"SessionExpired\":\"The specified session has expired due to inactivity or was an "
          "invalid Session ID\"}";
      return send(std::move(expired), {});
    }
    if (routed.close_session) {
      state_->sessions.close(session->first);
      return send(std::move(*routed.reply), {});
    }
    std::string pragma_reply = state_->sessions.pragma(session->first);
    if (routed.reply) return send(std::move(*routed.reply), std::move(pragma_reply));

    rest::Call call = std::move(*routed.call);
    const bool put = call.put;
    auto done = [self = shared_from_this(), put, pragma_reply](std::string status) mutable {
      // Back from the print worker onto this connection's strand.
      net::post(self->stream_.get_executor(), [self, put, status = std::move(status),
                                               pragma_reply = std::move(pragma_reply)]() mutable {
        self->send(rest::result_reply(status, put), std::move(pragma_reply));
      });
    };
    TServerMethods1& methods = *session->second;
    switch (call.method) {
      case rest::Call::Method::print_texto:
        return methods.print_texto(call.user, call.password, call.value, std::move(done));
      case rest::Call::Method::updateprint_json:
        return methods.updateprint_json(call.user, call.password, call.object, std::move(done));
      case rest::Call::Method::platform_name:
        return done("Linux");
    }
  }

  void send(rest::Reply reply, std::string pragma) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(version_);
    res->result(reply.status);
    if (!reply.reason.empty()) res->reason(reply.reason);
    res->set(http::field::content_type, reply.json ? "application/json" : "text/plain; charset=utf-8");
    res->set(http::field::cache_control, "no-cache");
    res->set(http::field::access_control_allow_origin, "*");
    res->set(http::field::access_control_expose_headers, "Pragma");
    if (!pragma.empty()) res->set(http::field::pragma, pragma);
    res->body() = std::move(reply.body);
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    write(std::move(res), keep_alive_);
  }

  void respond_preflight(const http::request<http::string_body>& req) {
    auto res = std::make_shared<http::response<http::string_body>>(http::status::ok, version_);
    res->set(http::field::access_control_allow_origin, "*");
    res->set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE");
    const auto asked = req[http::field::access_control_request_headers];
    res->set(http::field::access_control_allow_headers,
             asked.empty() ? beast::string_view("authorization,if-modified-since,pragma,content-type")
                           : asked);
    res->set(http::field::access_control_max_age, "86400");
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    write(std::move(res), keep_alive_);
  }

  void respond_plain(http::status status, std::string text, bool keep_alive) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::move(text);
    res->keep_alive(keep_alive);
    res->prepare_payload();
    write(std::move(res), keep_alive);
  }

  void write(std::shared_ptr<http::response<http::string_body>> res, bool keep_alive) {
    stream_.expires_after(state_->limits.write_timeout);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, keep_alive](beast::error_code ec, std::size_t) {
                        if (ec) return self->stream_.close();
                        if (!keep_alive) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->wait_for_request();
                      });
  }

  beast::tcp_stream stream_;
  Slot slot_;
  std::shared_ptr<HttpService::State> state_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keep_alive_ = false;
  unsigned version_ = 11;
};

namespace {

void accept_next(std::shared_ptr<HttpService::State> state, std::shared_ptr<tcp::acceptor> acceptor,
                 net::io_context& io) {
  acceptor->async_accept(
      net::make_strand(io), [state, acceptor, &io](beast::error_code ec, tcp::socket socket) {
        if (!acceptor->is_open() || ec == net::error::operation_aborted) return;
        if (ec) {
          // Out of descriptors and the like: wait a moment instead of spinning.
          auto timer = std::make_shared<net::steady_timer>(io, std::chrono::milliseconds(50));
          timer->async_wait([state, acceptor, &io, timer](beast::error_code) {
            if (acceptor->is_open()) accept_next(state, acceptor, io);
          });
          return;
        }
        const bool over = state->count.load() >= state->limits.max_connections;
        auto connection = std::make_shared<HttpConnection>(std::move(socket), state);
        {
          std::lock_guard lock(state->mutex);
          if (!state->open) {
            connection->shut();
            return;
          }
          // Forget connections that have gone, now and then.
          if (state->live.size() > 2 * state->count.load() + 64)
            state->live.remove_if([](const auto& w) { return w.expired(); });
          state->live.push_back(connection);
        }
        connection->start(over);
        accept_next(state, acceptor, io);
      });
}

}  // namespace

HttpService::HttpService(net::io_context& io, ServerContext context, HttpLimits limits)
    : io_(io), state_(std::make_shared<State>(context, limits)) {}

HttpService::~HttpService() { close(); }

void HttpService::open(unsigned short port) {
  auto acceptor = std::make_shared<tcp::acceptor>(net::make_strand(io_));
  const tcp::endpoint endpoint(net::ip::address_v4::any(), port);
  beast::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(net::socket_base::max_listen_connections, ec);
  if (ec) throw system_failure(ec.value(), "porta HTTP " + std::to_string(port));
  {
    std::lock_guard lock(state_->mutex);
    state_->acceptor = acceptor;
    state_->open = true;
  }
  net::dispatch(acceptor->get_executor(),
                [state = state_, acceptor, &io = io_] { accept_next(state, acceptor, io); });
}

void HttpService::close() {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::list<std::weak_ptr<HttpConnection>> live;
  {
    std::lock_guard lock(state_->mutex);
    state_->open = false;
    acceptor.swap(state_->acceptor);
    live.swap(state_->live);
  }
  if (acceptor) {
    // Closed on its strand; wait, so the port is free when close() returns.
    std::promise<void> closed;
    net::post(acceptor->get_executor(), [acceptor, &closed] {
      beast::error_code ec;
      acceptor->close(ec);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  for (auto& w : live)
    if (auto c = w.lock()) c->shut();
  state_->sessions.clear();
}

unsigned short HttpService::local_port() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->acceptor) return 0;
  beast::error_code ec;
  const auto endpoint = state_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

rest::Sessions& HttpService::sessions() { return state_->sessions; }

std::size_t HttpService::connections() const { return state_->count.load(); }

}  // namespace quenmar
