#pragma once
// The REST convention of the HTTP service, as existing clients speak it, in one
// pure handler: a parsed request and the session table in, the response out,
// or the remote method call to make first, whose status text then completes
// the response. The connection only moves bytes.
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <boost/system/error_code.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "protocol/remote_methods.hpp"

namespace quenmar::rest {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A call of a remote method, resolved from the request.
struct Call {
  enum class Method { print_texto, updateprint_json };
  Method method = Method::print_texto;
  std::string user, password, value;  // string parameters
  boost::json::value object;          // updateprint_json's object (null when missing)
};

// A request that calls a remote method: make the call on the session's
// instance, then hand its status text to `respond` for the response.
struct PendingCall {
  Call call;
  std::shared_ptr<RemoteMethods> instance;
  std::function<Response(std::string_view status)> respond;
};

// An own route's answer: its HTTP status, media type and body.
struct RouteReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  static RouteReply json(std::string body, unsigned status = 200) {
    return {status, "application/json; charset=utf-8", std::move(body)};
  }
  static RouteReply text(std::string body, unsigned status = 200) {
    return {status, "text/plain; charset=utf-8", std::move(body)};
  }
  static RouteReply html(std::string body, unsigned status = 200) {
    return {status, "text/html; charset=utf-8", std::move(body)};
  }
  // The Prometheus text format, version 0.0.4.
  static RouteReply metrics(std::string body) {
    return {200, "text/plain; version=0.0.4; charset=utf-8", std::move(body)};
  }
};

// A request to one of the server's own routes (see own_routes.cpp): the
// server checks the credentials the route's access asks for, does what the
// route does and hands its answer (or nothing, for refused credentials) to
// `respond`.
// GET /quenmar/status: the printer's state; POST /quenmar/teste: the test
// receipt; GET /quenmar/trabalhos[?limite=N]: the journal; POST
// /quenmar/trabalhos/ID/reimprimir: reprints job ID (`argument`: N or ID,
// digits only, or empty); GET /quenmar/: the status page (HTML). GET
// /quenmar/saude: the server's health, for anyone. GET /quenmar/metricas:
// the metrics for monitoring.
struct PendingStatus {
  enum class Route { status, test_receipt, jobs, reprint, health, page, metrics };
  // Who may use the route: anyone (no credentials asked), the server's
  // login or the read-only monitoring login, or the server's login only.
  enum class Access { anyone, monitor, server };
  Route route = Route::status;
  Access access = Access::server;
  std::string user, password;
  std::string argument;
  std::function<Response(const std::optional<RouteReply>& reply)> respond;
};

// The answer to a request: a response now, or a call to make first.
using Outcome = std::variant<Response, PendingCall, PendingStatus>;

class Sessions;

// Answers one request as the framework's REST layer does: the CORS preflight,
// paths under /datasnap/rest, the verbs' method prefixes, parameters from the
// path and the body, sessions (Pragma or sid/SESSIONID, expiry, CloseSession),
// the platform name, the error statuses and texts, and the reply headers.
// Beside it, outside the framework's paths and sessions: /quenmar/status,
// /quenmar/teste and the journal's /quenmar/trabalhos.
Outcome handle_request(Request&& request, Sessions& sessions);

// The answer to a request that could not be read, or none when the
// connection is simply to be closed (the peer went, or took too long).
std::optional<Response> unreadable_request(const boost::system::error_code& ec);

// Appends `res` to `out` as it goes on the wire: the bytes Beast's serializer
// writes (status line, fields in their order, blank line, body), in one piece
// that one send can take.
void serialize_response(const Response& res, std::string& out);

// The answer to a connection beyond the service's cap.
Response busy_response();

// The answer to a request whose password check would wait too long for its
// turn (GuessThrottle): nothing was checked.
Response guessing_busy_response();

// The answer to a request refused because the requests of every connection
// together hold as many bytes as the server allows.
Response memory_busy_response();

// A JSON string literal in pure ASCII: '"' '\' '/' escaped, BS FF LF CR TAB
// as \b \f \n \r \t, anything else outside 0x20..0x7E as upper-case \uXXXX
// (UTF-16 units). The input is UTF-8.
std::string json_ascii_string(std::string_view utf8);

}  // namespace quenmar::rest

#include "protocol/http/rest_sessions.hpp"  // IWYU pragma: export
