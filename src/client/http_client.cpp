/*
 * Makes blocking HTTP calls with Asio and Beast, on a new connection for each call. A public
 * function builds its target, and exchange resolves, connects, sends and reads while run_stage
 * turns the asynchronous steps into two time-limited waits. The server's own routes go through
 * own_route, which adds Basic credentials and parses a 200 answer; http_print puts the credentials
 * in the path and reads the result array itself. Network failures and time-outs leave as
 * exceptions, while an HTTP error status comes back in HttpCallResult with `ok` false.
 */
#include "client/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>

#include "platform/asio_errors.hpp"
#include "platform/errors.hpp"
#include "protocol/call_outcome.hpp"
#include "protocol/print_value.hpp"

namespace quenmar {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Runs `io` until `done` or `limit` passes; on time-out closes `socket`,
// lets the cancelled handlers finish and throws.
void run_stage(net::io_context& io, net::ip::tcp::socket& socket, net::ip::tcp::resolver* resolver,
               const bool& done, std::chrono::milliseconds limit, bool connecting,
               const std::string& where) {
  // The second stage reuses a context that the first may have left stopped, and a stopped context
  // runs nothing until it is restarted.
  io.restart();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each turn runs at most one handler, so `done` is looked at after every step; the count is 0
  // when the deadline passes or no work is left. The deadline is fixed before the loop, so resolve
  // and connect share one limit.
  while (!done && io.run_one_until(deadline) > 0) {
  }
  if (done) return;
  // The pending handlers refer to locals of exchange, so they must have run before the exception
  // unwinds that frame. Closing the socket ends a connect, write or read; a lookup needs the
  // resolver's own cancel.
  if (resolver) resolver->cancel();
  beast::error_code ignored;
  socket.close(ignored);
  io.restart();
  io.run();
  throw client_timeout(connecting, limit, "servidor " + where);
}

// Sends `req` on a new connection and reads the whole response.
http::response<http::string_body> exchange(const std::string& host, unsigned short port,
                                           http::request<http::string_body>& req,
                                           const ClientTimeouts& timeouts) {
  net::io_context io;
  net::ip::tcp::resolver resolver(io);
  net::ip::tcp::socket socket(io);
  const std::string where = host + ":" + std::to_string(port);
  beast::error_code ec;
  bool done = false;
  // Lookup and connect form one stage: `done` is set by the last handler or by a failed lookup,
  // which ends the wait at once with its error in `ec`.
  resolver.async_resolve(host, std::to_string(port), [&](beast::error_code e, auto results) {
    if (e) {
      ec = e;
      done = true;
      return;
    }
    net::async_connect(socket, results, [&](beast::error_code c, const auto&) {
      ec = c;
      done = true;
    });
  });
  run_stage(io, socket, &resolver, done, timeouts.connect, true, where);
  if (ec) throw system_failure(to_std_error(ec), where);

  // The version comes first because keep_alive chooses its Connection field by it. prepare_payload
  // takes the length from the body, so the body must be filled before exchange is called.
  req.version(11);
  req.set(http::field::host, host);
  req.keep_alive(false);
  req.prepare_payload();
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over 64 MiB makes the read fail, and that error is thrown below like a network failure.
  parser.body_limit(64 * 1024 * 1024);
  // The first stage left `done` true; without this reset the second run_stage would return without
  // waiting for the answer.
  done = false;
  // The read starts once the whole request is written, and both share the single timeouts.answer
  // limit.
  http::async_write(socket, req, [&](beast::error_code e, std::size_t) {
    if (e) {
      ec = e;
      done = true;
      return;
    }
    http::async_read(socket, buffer, parser, [&](beast::error_code r, std::size_t) {
      ec = r;
      done = true;
    });
  });
  run_stage(io, socket, nullptr, done, timeouts.answer, false, where);
  if (ec) throw system_failure(to_std_error(ec), where);
  return parser.release();
}

// A request to one of the server's own routes with Basic credentials: the
// answer's status and body, its text "HTTP <status>: <body>" (the caller
// reads a better one from the JSON of a 200 answer), and that JSON's object,
// when it is one.
struct OwnAnswer {
  HttpCallResult result;
  boost::json::value doc;
  // Null unless the answer was a 200 holding a JSON object, so callers need no separate check of
  // the status.
  const boost::json::object* object() const { return doc.if_object(); }
  // A 200 answer's "resultado" text into result.text; false without one.
  bool take_result_text() {
    const auto* o = object();
    const auto* text = o ? o->if_contains("resultado") : nullptr;
    if (!text || !text->is_string()) return false;
    result.text = std::string(text->get_string());
    return true;
  }
};

OwnAnswer own_route(const std::string& host, unsigned short port, http::verb verb,
                    const std::string& target, const std::string& user,
                    const std::string& password, const ClientTimeouts& timeouts) {
  http::request<http::string_body> req;
  req.method(verb);
  req.target(target);
  req.set(http::field::authorization, "Basic " + base64_encode(user + ":" + password));
  req.set(http::field::accept, "application/json");
  const auto res = exchange(host, port, req, timeouts);
  OwnAnswer a;
  a.result.status = res.result_int();
  a.result.body = res.body();
  a.result.text = "HTTP " + std::to_string(a.result.status) + ": " + a.result.body;
  // Other statuses leave `doc` null even when their body is JSON, so the callers keep the "HTTP
  // <status>: <body>" text. A 200 body that does not parse ends the same way instead of throwing.
  if (a.result.status == 200) {
    boost::system::error_code ec;
    a.doc = boost::json::parse(a.result.body, ec);
    if (ec) a.doc = nullptr;
  }
  return a;
}

}  // namespace

// The body is not required to be JSON here: a 200 is enough for `ok`.
HttpCallResult http_status(const std::string& host, unsigned short port, const std::string& user,
                           const std::string& password, ClientTimeouts timeouts) {
  OwnAnswer a =
      own_route(host, port, http::verb::get, "/quenmar/status", user, password, timeouts);
  a.result.ok = a.result.status == 200;
  if (a.result.ok) a.result.text = a.result.body;
  return a.result;
}

HttpCallResult http_test_receipt(const std::string& host, unsigned short port,
                                 const std::string& user, const std::string& password,
                                 ClientTimeouts timeouts) {
  OwnAnswer a =
      own_route(host, port, http::verb::post, "/quenmar/teste", user, password, timeouts);
  // `ok` tells only that a status text arrived; unlike http_reprint, this does not judge what the
  // text says.
  if (a.take_result_text()) a.result.ok = true;
  return a.result;
}

HttpCallResult http_jobs(const std::string& host, unsigned short port, const std::string& user,
                         const std::string& password, const std::string& limit,
                         ClientTimeouts timeouts) {
  // An empty limit sends no query at all, while "20" gives "?limite=20". The value is not checked,
  // only percent-encoded.
  const std::string target = limit.empty() ? std::string("/quenmar/trabalhos")
                                           : "/quenmar/trabalhos?limite=" + percent_encode(limit);
  OwnAnswer a = own_route(host, port, http::verb::get, target, user, password, timeouts);
  const auto* o = a.object();
  // The list stays in `body`, so the fallback text, which repeats that body, is cleared. A 200
  // answer without the list is a failure, explained by its "erro" string if it has one.
  if (o && o->contains("trabalhos")) {
    a.result.ok = true;
    a.result.text.clear();
  } else if (const auto* e = o ? o->if_contains("erro") : nullptr; e && e->is_string()) {
    a.result.text = std::string(e->get_string());
  }
  return a.result;
}

HttpCallResult http_reprint(const std::string& host, unsigned short port, const std::string& user,
                            const std::string& password, const std::string& id,
                            ClientTimeouts timeouts) {
  OwnAnswer a = own_route(host, port, http::verb::post,
                          "/quenmar/trabalhos/" + percent_encode(id) + "/reimprimir", user,
                          password, timeouts);
  // A 200 with a text is not yet success: when outcome_of does not class the text as ok, `ok`
  // stays false and the text is kept for the caller.
  if (a.take_result_text()) a.result.ok = outcome_of(a.result.text) == CallOutcome::ok;
  return a.result;
}

HttpCallResult http_print(const std::string& host, unsigned short port, const std::string& user,
                          const std::string& password, const std::string& text, bool json,
                          ClientTimeouts timeouts) {
  const std::string value = encode_print_value(text);
  std::string target = "/datasnap/rest/TServerMethods1/";
  http::request<http::string_body> req;
  if (json) {
    req.method(http::verb::post);
    // The method name travels between encoded double quotes (%22). Only the credentials are in the
    // path here; the value goes in the body, where serialize does the JSON escaping.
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
  const auto res = exchange(host, port, req, timeouts);

  HttpCallResult result;
  result.status = res.result_int();
  result.body = res.body();
  boost::system::error_code jec;
  const auto doc = boost::json::parse(result.body, jec);
  if (!jec && doc.is_object()) {
    const auto& o = doc.get_object();
    // The last element counts, so {"result":["a","b"]} gives "b". An empty array or a last element
    // that is not a string falls through to "error". A text under a status other than 200 is kept,
    // with `ok` false.
    if (const auto* r = o.if_contains("result"); r && r->is_array() && !r->get_array().empty() &&
                                                 r->get_array().back().is_string()) {
      result.text = std::string(r->get_array().back().get_string());
      result.ok = result.status == 200;
    } else if (const auto* e = o.if_contains("error"); e && e->is_string()) {
      result.text = std::string(e->get_string());
    }
  }
  // Covers bodies that are not JSON or hold neither member. An empty result string also gets this
  // text, with `ok` left as it was set.
  if (result.text.empty()) result.text = "HTTP " + std::to_string(result.status) + ": " + result.body;
  return result;
}

}  // namespace quenmar
