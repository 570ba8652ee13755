#include "server/http/http_service.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <sstream>
#include <variant>

#include "server/printer_status_service.hpp"
#include "server/server_methods.hpp"

namespace quenmar {

namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = boost::asio::ip::tcp;

struct HttpService::Shared {
  Shared(ServerContext c, HttpLimits l)
      : context(c),
        limits(l),
        sessions([c] { return std::make_shared<TServerMethods1>(c.settings, c.engine); }) {}

  ServerContext context;
  HttpLimits limits;
  rest::Sessions sessions;
};

namespace {

// One HTTP connection: reads a request, hands it to the REST handler, writes
// the response, and waits for the next one. Everything runs on its strand.
class HttpConnection final : public Connection {
 public:
  HttpConnection(Tcp::socket socket, std::shared_ptr<HttpService::Shared> service)
      : Connection(socket.get_executor()),
        stream_(std::move(socket)),
        service_(std::move(service)) {}

 private:
  void on_start() override { wait_for_request(); }

  void on_close() override {
    beast::error_code ignored;
    stream_.socket().shutdown(Tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void wait_for_request() {
    // An idle connection keeps little: the last request goes, and a buffer
    // grown by a large receipt shrinks back.
    parser_.reset();
    if (buffer_.size() > 0) return read_request();
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    // An idle keep-alive connection waits longer than a request may take.
    stream_.expires_after(service_->limits.idle_timeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            handler([this](beast::error_code ec, std::size_t n) {
                              if (ec) return close();
                              buffer_.commit(n);
                              read_request();
                            }));
  }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(service_->limits.header_limit));
    parser_->body_limit(service_->limits.body_limit);
    stream_.expires_after(service_->limits.request_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     handler([this](beast::error_code ec, std::size_t) { on_read(ec); }));
  }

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

  // The printer's state through the print queue; the report comes back on
  // this connection's strand, unless the connection has closed by then.
  void query_status(rest::PendingStatus pending) {
    auto done = completion([this, respond = std::move(pending.respond)](
                               std::optional<std::string> json) { write(respond(json)); });
    printer_status(service_->context.settings, service_->context.engine, pending.user,
                   pending.password, std::move(done));
  }

  // The one call into the published class; its status text comes back on
  // this connection's strand, unless the connection has closed by then.
  void call(rest::PendingCall pending) {
    auto done = completion([this, respond = std::move(pending.respond)](std::string status) {
      write(respond(status));
    });
    TServerMethods1& methods = *pending.instance;
    const rest::Call& c = pending.call;
    switch (c.method) {
      case rest::Call::Method::print_texto:
        return methods.print_texto(c.user, c.password, c.value, std::move(done), executor());
      case rest::Call::Method::updateprint_json:
        return methods.updateprint_json(c.user, c.password, c.object, std::move(done), executor());
    }
  }

  void write(rest::Response response) {
    auto message = std::make_shared<rest::Response>(std::move(response));
    const bool keep_alive = message->keep_alive();
    stream_.expires_after(service_->limits.write_timeout);
    http::async_write(stream_, *message,
                      handler([this, message, keep_alive](beast::error_code ec, std::size_t) {
                        if (ec || !keep_alive) return close();
                        wait_for_request();
                      }));
  }

  beast::tcp_stream stream_;
  std::shared_ptr<HttpService::Shared> service_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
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
