/*
 * Turns a parsed request into a finished response or a pending call, and finished responses into
 * bytes. handle_request tries the CORS preflight, then the server's own routes, then route(), and
 * asks for a live session only after routing, so that a path outside the REST context is answered
 * without one. A method call is not made here: the caller makes it on the session's instance and
 * passes the status text to `respond`, which builds the response.
 */
#include "protocol/http/rest.hpp"

#include <sstream>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/write.hpp>

#include "protocol/http/own_routes.hpp"
#include "protocol/http/rest_route.hpp"

namespace quenmar::rest {
namespace {

namespace http = boost::beast::http;

// The platform name a login probe of some clients asks for.
constexpr std::string_view kPlatformName = "Linux";

// A routed answer with the headers every one of them carries.
Response make_response(unsigned version, bool keep_alive, Reply reply, const std::string& pragma) {
  Response res;
  res.version(version);
  res.result(reply.status);
  // With no text of its own the status keeps Beast's standard phrase; session_expired sets one.
  if (!reply.reason.empty()) res.reason(reply.reason);
  res.set(http::field::content_type, reply.json ? "application/json" : "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_expose_headers, "Pragma");
  if (!pragma.empty()) res.set(http::field::pragma, pragma);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  // Sets Content-Length from the body, so it must come after the body is assigned.
  res.prepare_payload();
  return res;
}

// The answer to a browser's CORS preflight, whatever the path.
Response preflight(const Request& req) {
  Response res(http::status::ok, req.version());
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE");
  // The headers the browser asks for are granted as they stand; the fixed list answers a preflight
  // that names none.
  const auto asked = req[http::field::access_control_request_headers];
  res.set(http::field::access_control_allow_headers,
          asked.empty()
              ? boost::beast::string_view("authorization,if-modified-since,pragma,content-type")
              : asked);
  res.set(http::field::access_control_max_age, "86400");
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// A plain-text answer after which the connection closes.
Response plain(http::status status, std::string text) {
  // The busy answers have no parsed request to take a version from, so HTTP/1.1 (11) is fixed.
  Response res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(text);
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

Reply session_expired() {
  Reply r;
  r.status = 403;
  r.reason = "Session has expired";
  r.body =
      "{\"SessionExpired\":\"The specified session has expired due to inactivity or was an "
      "invalid Session ID\"}";
  return r;
}

}  // namespace

Outcome handle_request(Request&& req, Sessions& sessions) {
  // A browser's preflight carries neither credentials nor session, so it must be answered before
  // either is looked for.
  if (req.method() == http::verb::options) return preflight(req);
  if (auto own = own_route_request(req)) return std::move(*own);
  const unsigned version = req.version();
  const bool keep_alive = req.keep_alive();
  const auto respond = [&](Reply reply, const std::string& pragma) {
    return make_response(version, keep_alive, std::move(reply), pragma);
  };

  const std::string_view target(req.target().data(), req.target().size());
  const std::string_view verb(req.method_string().data(), req.method_string().size());
  Routed routed = route(verb, target, req.body());
  // Outside the REST context there is no session to speak of.
  if (routed.reply && (routed.reply->status == 404 || routed.reply->status == 501))
    return respond(std::move(*routed.reply), {});

  // A list field may come on several lines: they read as one comma list.
  std::string pragma_list;
  for (auto [it, end] = req.equal_range(http::field::pragma); it != end; ++it) {
    // The lines "no-cache" and "dssession=7" become "no-cache,dssession=7", the form
    // requested_session splits.
    if (!pragma_list.empty()) pragma_list += ',';
    pragma_list.append(it->value().data(), it->value().size());
  }
  const std::string requested = requested_session(pragma_list, target);
  if (routed.close_session) {
    // Closing a session that is not there (any more) is no error.
    if (!requested.empty()) sessions.close(requested);
    return respond(std::move(*routed.reply), {});
  }
  // A routing error with status 500, such as an unknown method, still depends on the session:
  // without a live one the client gets the 403 instead.
  auto session = sessions.touch(requested);
  if (!session) return respond(session_expired(), {});
  std::string pragma = sessions.pragma(session->first);
  if (routed.reply) return respond(std::move(*routed.reply), pragma);
  if (routed.platform_name) return respond(result_reply(kPlatformName, routed.put), pragma);

  PendingCall pending;
  // route() leaves a reply, the platform name flag or a call, and the first two have returned by
  // now, so the call is present.
  pending.call = std::move(*routed.call);
  pending.instance = std::move(session->second);
  // Captured by value, because the request and this function's locals are gone when the call ends;
  // the `respond` lambda above holds references and could not serve here.
  pending.respond = [version, keep_alive, put = routed.put,
                     pragma = std::move(pragma)](std::string_view status) {
    return make_response(version, keep_alive, result_reply(status, put), pragma);
  };
  return pending;
}

std::optional<Response> unreadable_request(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  // The peer has gone, the wait has run out or the read was cancelled, so nothing is sent.
  if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
      ec == asio::error::connection_reset || ec == asio::error::eof ||
      ec == boost::beast::error::timeout)
    return std::nullopt;
  if (ec == http::error::header_limit)
    return plain(http::status::request_header_fields_too_large,
                 "Cabeçalho ou caminho do pedido grande demais.");
  if (ec == http::error::body_limit)
    return plain(http::status::payload_too_large, "Corpo do pedido grande demais.");
  return plain(http::status::bad_request, "Pedido HTTP malformado.");
}

void serialize_response(const Response& res, std::string& out) {
  if (res.chunked()) {
    // Never made here; left to Beast should one come.
    std::ostringstream bytes;
    bytes << res;
    out += std::move(bytes).str();
    return;
  }
  const unsigned version = res.version(), code = res.result_int();
  // Version 11 gives '1' and '1', code 404 gives '4', '0' and '4': the 13 bytes "HTTP/1.1 404 ",
  // with no terminator, hence the explicit length below.
  const char start[] = {'H', 'T', 'T', 'P', '/',
                        static_cast<char>('0' + version / 10 % 10), '.',
                        static_cast<char>('0' + version % 10), ' ',
                        static_cast<char>('0' + code / 100 % 10),
                        static_cast<char>('0' + code / 10 % 10),
                        static_cast<char>('0' + code % 10), ' '};
  out.append(start, sizeof start);
  const auto reason = res.reason();
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& f : res) {
    const auto name = f.name_string();
    const auto value = f.value();
    out.append(name.data(), name.size());
    out += ": ";
    out.append(value.data(), value.size());
    out += "\r\n";
  }
  out += "\r\n";
  // The body is appended without framing, so the receiver finds its end by the Content-Length
  // among the fields.
  out += res.body();
}

Response busy_response() {
  return plain(http::status::service_unavailable, "Servidor ocupado: conexões demais.");
}

Response guessing_busy_response() {
  return plain(http::status::service_unavailable,
               "Servidor ocupado: senhas erradas demais; tente de novo mais tarde.");
}

Response memory_busy_response() {
  return plain(http::status::service_unavailable,
               "Servidor ocupado: memória para pedidos esgotada; tente de novo.");
}

}  // namespace quenmar::rest
