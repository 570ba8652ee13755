/*
 * Makes blocking HTTP calls to a server: a status query, a test receipt and a print. Each public
 * function builds a request with the credentials, hands it to exchange, which opens a connection
 * for that one request, and turns the response into an HttpCallResult. Failures to resolve,
 * connect, send or read are thrown; an HTTP status other than 200 is not, and comes back in the
 * result for the caller to look at.
 */
#include "server/http/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include "platform/errors.hpp"
#include "server/asio_errors.hpp"
#include "server/print_value.hpp"

namespace quenmar {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Sends `req` on a new connection and reads the whole response.
http::response<http::string_body> exchange(const std::string& host, unsigned short port,
                                           http::request<http::string_body>& req) {
  // Only synchronous calls use this context, so it needs no run() and lives no longer than the
  // call.
  net::io_context io;
  net::ip::tcp::resolver resolver(io);
  beast::tcp_stream stream(io);
  beast::error_code ec;
  const auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  // ec carries the first failure along: later steps are skipped once it is set, so the throw
  // reports the step that failed.
  if (!ec) stream.connect(endpoints, ec);
  if (ec) throw system_failure(to_std_error(ec), host + ":" + std::to_string(port));
  req.version(11);
  req.set(http::field::host, host);
  req.keep_alive(false);
  // Derives Content-Length from the body, so the callers must have filled the body before they
  // call.
  req.prepare_payload();
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The limit is 67,108,864 bytes; a longer body makes the read fail, which throws below.
  parser.body_limit(64 * 1024 * 1024);
  if (!ec) http::read(stream, buffer, parser, ec);
  if (ec) throw system_failure(to_std_error(ec), host + ":" + std::to_string(port));
  return parser.release();
}

}  // namespace

HttpCallResult http_status(const std::string& host, unsigned short port, const std::string& user,
                           const std::string& password) {
  http::request<http::string_body> req;
  req.method(http::verb::get);
  req.target("/quenmar/status");
  req.set(http::field::authorization, "Basic " + base64_encode(user + ":" + password));
  req.set(http::field::accept, "application/json");
  const auto res = exchange(host, port, req);
  HttpCallResult result;
  result.status = res.result_int();
  result.body = res.body();
  result.ok = result.status == 200;
  result.text =
      result.ok ? result.body : "HTTP " + std::to_string(result.status) + ": " + result.body;
  return result;
}

HttpCallResult http_test_receipt(const std::string& host, unsigned short port,
                                 const std::string& user, const std::string& password) {
  http::request<http::string_body> req;
  req.method(http::verb::post);
  req.target("/quenmar/teste");
  req.set(http::field::authorization, "Basic " + base64_encode(user + ":" + password));
  req.set(http::field::accept, "application/json");
  req.prepare_payload();
  const auto res = exchange(host, port, req);
  HttpCallResult result;
  result.status = res.result_int();
  result.body = res.body();
  // Stands unless the reply proves a receipt: ok needs status 200, a JSON object and a string
  // under resultado, so a 200 with other content keeps this text and is not reported as a success.
  result.text = "HTTP " + std::to_string(result.status) + ": " + result.body;
  if (result.status == 200) {
    boost::system::error_code ec;
    const auto doc = boost::json::parse(result.body, ec);
    const auto* o = ec ? nullptr : doc.if_object();
    const auto* text = o ? o->if_contains("resultado") : nullptr;
    if (text && text->is_string()) {
      result.text = std::string(text->get_string());
      result.ok = true;
    }
  }
  return result;
}

HttpCallResult http_print(const std::string& host, unsigned short port, const std::string& user,
                          const std::string& password, const std::string& text, bool json) {
  const std::string value = encode_print_value(text);
  std::string target = "/datasnap/rest/TServerMethods1/";
  http::request<http::string_body> req;
  if (json) {
    req.method(http::verb::post);
    // The %22 pairs are double quotes around the method name, already encoded, so this part must
    // not go through percent_encode. The value travels in the body here, and only the credentials
    // are encoded into the path.
    target += "%22updateprint_json%22/" + percent_encode(user) + "/" + percent_encode(password) + "/";
    boost::json::object carrier;
    carrier["texto"] = value;
    req.body() = boost::json::serialize(carrier);
    req.set(http::field::content_type, "text/plain;charset=UTF-8");
  } else {
    req.method(http::verb::get);
    // The service percent-decodes each path segment once, so the value is
    // percent-encoded a second time.
    target += "print_texto/" + percent_encode(user) + "/" + percent_encode(password) + "/" +
              percent_encode(value) + "/";
  }
  req.target(target);
  req.set(http::field::accept, "application/json");
  const auto res = exchange(host, port, req);

  HttpCallResult result;
  result.status = res.result_int();
  result.body = res.body();
  boost::system::error_code jec;
  const auto doc = boost::json::parse(result.body, jec);
  if (!jec && doc.is_object()) {
    const auto& o = doc.get_object();
    // The text is the array's last element, so a result of ["a","b"] gives b. An empty array, or a
    // last element that is not a string, falls through to the error member. With a status other
    // than 200 the text is still taken, but ok is not set.
    if (const auto* r = o.if_contains("result"); r && r->is_array() && !r->get_array().empty() &&
                                                 r->get_array().back().is_string()) {
      result.text = std::string(r->get_array().back().get_string());
      result.ok = result.status == 200;
    } else if (const auto* e = o.if_contains("error"); e && e->is_string()) {
      result.text = std::string(e->get_string());
    }
  }
  // Covers a body that is not a JSON object, one with neither member usable, and an empty string.
  // An empty result string with status 200 keeps ok true while the text becomes the status and
  // body.
  if (result.text.empty()) result.text = "HTTP " + std::to_string(result.status) + ": " + result.body;
  return result;
}

}  // namespace quenmar
