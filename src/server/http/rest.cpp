/*
 * Turns a parsed HTTP request into an Outcome: either a finished Response, or a pending call that
 * the connection runs and then answers through its respond function. handle_request answers CORS
 * preflights first, then the /quenmar routes with their Basic credentials, and last the
 * /datasnap/rest paths, which route resolves to a published method and its parameters. Those REST
 * calls also need a session from Sessions, which keeps a recency list and an index in step under
 * one mutex. Passwords are carried along here, not checked. The remaining functions build error
 * answers and write a response out as bytes.
 */
#include "server/http/rest.hpp"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json.hpp>
#include <vector>

#include "platform/text.hpp"
#include "server/print_value.hpp"

namespace quenmar::rest {
namespace {

// The UTF-16 unit of a "%uXXXX" escape at `at`, or -1 when there is none.
int utf16_escape(std::string_view raw, std::size_t at) {
  // The escape takes six characters, so the last one at `at + 5` must exist. The length is tested
  // first, which lets decode_segment ask about a position at or past the end and simply get -1.
  if (at + 5 >= raw.size() || raw[at] != '%' || (raw[at + 1] != 'u' && raw[at + 1] != 'U'))
    return -1;
  int v = 0;
  // Four hex digits give at most 0xFFFF, so a valid unit is never negative and -1 stays free to
  // mean "no escape".
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int d = hex_digit_value(raw[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// A reply the routing decides on its own: status, reason, body.
struct Reply {
  unsigned status = 200;
  std::string reason;  // empty: the standard reason phrase
  std::string body;
  bool json = true;
};

// With json off, make_response labels the body text/plain. route uses this for its 404 and 501
// answers, while the errors made by error_reply are JSON.
Reply text_reply(unsigned status, std::string text) {
  Reply r;
  r.status = status;
  r.body = std::move(text);
  r.json = false;
  return r;
}

// {"result":["<status>"]} with the service's pure-ASCII string escaping.
Reply result_reply(std::string_view status, bool put) {
  Reply r;
  r.status = put ? 201 : 200;
  r.body = "{\"result\":[" + json_ascii_string(status) + "]}";
  return r;
}

// The message may quote names taken from the request path, so it goes through json_ascii_string to
// keep the object well formed.
Reply error_reply(unsigned status, std::string_view message) {
  Reply r;
  r.status = status;
  r.body = "{\"error\":" + json_ascii_string(message) + "}";
  return r;
}

enum class Target { print_texto, updateprint_json, platform_name };

// A published method: its class, name and number of input parameters.
struct Published {
  std::string_view class_name;
  std::string_view name;
  Target target;
  std::size_t inputs;
};
// The names are compared after route has put the verb's prefix on them: POST .../print_json
// becomes "updateprint_json" and finds the second entry. `inputs` is an upper limit, as a call
// with fewer parameters is still accepted.
constexpr Published kPublished[] = {
    {"TServerMethods1", "print_texto", Target::print_texto, 3},
    {"TServerMethods1", "updateprint_json", Target::updateprint_json, 3},
    {"DSAdmin", "GetPlatformName", Target::platform_name, 0},
};

// A JSON string gives its own characters and null gives empty text. Other values give their JSON
// text, so the number 123 arrives as "123" and true as "true".
std::string as_string_parameter(const boost::json::value& v) {
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  if (v.is_null()) return {};
  return boost::json::serialize(v);
}

// What the verb, the path and the body resolve to.
struct Routed {
  // A finished route holds either a reply, a call or platform_name. close_session is the one flag
  // that comes together with a reply, which handle_request sends after ending the session.
  std::optional<Reply> reply;  // an answer of the routing itself
  std::optional<Call> call;    // a remote method's call
  bool platform_name = false;  // DSAdmin.GetPlatformName
  bool close_session = false;  // CloseSession: end the request's session
  bool put = false;            // PUT answers 201
};

}  // namespace

std::string json_ascii_string(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  out += '"';
  const auto unit = [&](unsigned u) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += upper_hex_digit(u >> shift);
  };
  std::size_t pos = 0;
  while (pos < utf8.size()) {
    const char32_t c = next_utf8(utf8, pos);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out += static_cast<char>(c);
        } else if (c > 0xFFFF) {
          // JSON writes a character beyond 0xFFFF as a surrogate pair. For U+1F600, v is 0xF600:
          // its upper bits, 0x3D, give D83D and its lower ten bits, 0x200, give DE00.
          const char32_t v = c - 0x10000;
          unit(0xD800 + (v >> 10));
          unit(0xDC00 + (v & 0x3FF));
        } else {
          unit(c);
        }
    }
  }
  out += '"';
  return out;
}

// Understands both %XX bytes and %uXXXX units. The UTF-8 check runs on the finished bytes and not
// on each escape, because one character may be spread over several: "%C3%A9" is a single é.
std::string decode_segment(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) return sanitize_utf8(raw);
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      // Up to the next escape, as it stands.
      const std::size_t next = std::min(raw.find('%', i), raw.size());
      bytes.append(raw.data() + i, next - i);
      // The loop's own ++i then lands on the next '%', or on the end. The escape branches below
      // count the same way and advance by one less than the length they used.
      i = next - 1;
      continue;
    }
    if (const int v = utf16_escape(raw, i); v >= 0) {
      // A surrogate pair arrives as two escapes.
      char32_t cp = static_cast<char32_t>(v);
      // "%uD83D%uDE00" joins into 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. If no low surrogate
      // follows, the second escape is not consumed and the next round reads it on its own.
      if (v >= 0xD800 && v <= 0xDBFF) {
        if (const int w = utf16_escape(raw, i + 6); w >= 0xDC00 && w <= 0xDFFF) {
          cp = 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) + (w - 0xDC00);
          i += 6;
        }
      }
      append_utf8(bytes, cp);
      i += 5;
      continue;
    }
    // Both digits must lie inside the segment, so a '%' or "%4" at the very end falls through to
    // the bad-escape case and loses just its '%'.
    if (i + 2 < raw.size()) {
      const int hi = hex_digit_value(raw[i + 1]), lo = hex_digit_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // A bad escape: the '%' is skipped, what follows is taken as it stands.
  }
  return sanitize_utf8_in_place(std::move(bytes));
}

std::string requested_session(std::string_view pragma, std::string_view target) {
  // Pragma: a comma list of name=value entries (other entries such as no-cache occur).
  std::size_t pos = 0;
  // `<=` lets an empty list or a trailing comma give one empty entry, which has no '=' and is
  // passed over. After the last entry, pos is size + 1 and the loop ends.
  while (pos <= pragma.size()) {
    std::size_t end = pragma.find(',', pos);
    if (end == std::string_view::npos) end = pragma.size();
    std::string_view entry = pragma.substr(pos, end - pos);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && iequals(entry.substr(0, eq), "dssession"))
      return std::string(entry.substr(eq + 1));
    pos = end + 1;
  }
  const auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view entry = query.substr(pos, end - pos);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos &&
        (iequals(entry.substr(0, eq), "sid") || iequals(entry.substr(0, eq), "SESSIONID")))
      return decode_segment(entry.substr(eq + 1));
    pos = end + 1;
  }
  return {};
}

namespace {

// Resolves a request without touching sessions or running anything. The checks go from the outside
// in: prefix, protocol, verb, class, method, parameters. handle_request relies on the status of a
// reply made here: 404 and 501 mean the request did not get as far as the REST context, so other
// errors must not use these two codes.
Routed route(std::string_view verb, std::string_view target, std::string_view body) {
  Routed out;
  std::string_view path = target.substr(0, target.find('?'));
  constexpr std::string_view kDs = "/datasnap";
  // The prefix must be followed by '/' or by the end of the path: "/datasnap/rest" passes,
  // "/datasnapx" is a 404.
  if (path.size() < kDs.size() || !iequals(path.substr(0, kDs.size()), kDs) ||
      (path.size() > kDs.size() && path[kDs.size()] != '/')) {
    out.reply = text_reply(404, "Not Found");
    return out;
  }
  std::string_view rest = path.size() > kDs.size() ? path.substr(kDs.size() + 1) : "";
  const std::string_view protocol = rest.substr(0, rest.find('/'));
  if (!iequals(protocol, "rest")) {
    out.reply = text_reply(501, "Specified protocol in request " + std::string(rest) +
                                    " is not supported. Current supported protocols are: "
                                    "rest, json, tunnel");
    return out;
  }
  const bool get = verb == "GET", post = verb == "POST", put = verb == "PUT",
             del = verb == "DELETE";
  if (!(get || post || put || del)) {
    out.reply = text_reply(501, "Command " + std::string(verb) +
                                    " in request is not supported. Accepted commands are: "
                                    "GET, POST, PUT and DELETE");
    return out;
  }
  // Drops the protocol and its '/'. For "/datasnap/rest" nothing is left, which gives no segments
  // and then the invalid-format error.
  rest = protocol.size() < rest.size() ? rest.substr(protocol.size() + 1) : "";

  // Split on the raw '/'; a trailing '/' adds no parameter, "//" one empty one.
  std::vector<std::string_view> segments;
  // The path is split before it is decoded, so a "%2F" inside a receipt stays part of its
  // parameter and does not start a new one.
  segments.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '/')) + 1);
  if (!rest.empty()) {
    std::size_t pos = 0;
    for (;;) {
      const std::size_t end = rest.find('/', pos);
      if (end == std::string_view::npos) {
        segments.push_back(rest.substr(pos));
        break;
      }
      segments.push_back(rest.substr(pos, end - pos));
      pos = end + 1;
    }
    // "C/m/a/" splits into C, m, a and an empty piece, which goes. "C/m/a//" keeps one of its two
    // empty pieces, as an empty parameter.
    if (rest.back() == '/') segments.pop_back();
  }
  const auto invalid = [&] {
    out.reply = error_reply(500,
                            "Invalid request format. /className/methodName and eventual "
                            "parameters expected.");
    return out;
  };
  if (segments.empty() || segments[0].empty()) return invalid();
  const std::string class_name = decode_segment(segments[0]);
  // Recognized just as a lone segment; with more segments the name is looked up like any other
  // class and is not found. The session itself is closed by handle_request, which knows its id.
  if (segments.size() == 1 && iequals(class_name, "CloseSession")) {
    out.close_session = true;
    out.reply = Reply{200, {}, "{\"result\":[true]}", true};
    return out;
  }
  if (segments.size() < 2 || segments[1].empty()) return invalid();

  std::string name = decode_segment(segments[1]);
  // A quoted name is taken literally, whatever the verb: POST to %22print_texto%22 calls
  // print_texto, while without the quotes it would look for updateprint_texto. The closing quote
  // may be missing.
  if (!name.empty() && (name.front() == '"' || name.front() == '\'')) {
    const char quote = name.front();
    name.erase(0, 1);
    if (!name.empty() && name.back() == quote) name.pop_back();
  } else {
    name.insert(0, post ? "update" : put ? "accept" : del ? "cancel" : "");
  }
  out.put = put;
  const Published* method = nullptr;
  for (const auto& p : kPublished)
    if (iequals(class_name, p.class_name) && iequals(name, p.name)) method = &p;
  if (!method) {
    out.reply =
        error_reply(500, class_name + "." + name + " method not found in the server method list");
    return out;
  }

  // The path's parameters arrive as text, the body's as JSON values.
  std::vector<std::string> path_params;
  path_params.reserve(segments.size());
  for (std::size_t i = 2; i < segments.size(); ++i) {
    std::string v = decode_segment(segments[i]);
    // The bare word null stands for a missing value. A printed text that is exactly "null"
    // therefore arrives empty when it is sent in the path.
    if (v == "null") v.clear();
    path_params.push_back(std::move(v));
  }
  std::vector<boost::json::value> body_params;
  if (post || put) {
    // A body of nothing but white space counts as no body and gives no parameters, where the JSON
    // parser would report an error.
    const auto first = body.find_first_not_of(" \t\r\n");
    if (first != std::string_view::npos) {
      boost::system::error_code ec;
      boost::json::value parsed = boost::json::parse(body, ec);
      if (ec) {
        out.reply = error_reply(500, "Message content is not a valid JSON value.");
        return out;
      }
      const auto* o = parsed.if_object();
      const boost::json::value* list = nullptr;
      // An object whose sole key is "_parameters" with an array value supplies one parameter for
      // each element. Any other body, a plain array or an object with further keys included, is a
      // single parameter.
      if (o && o->size() == 1 && o->begin()->key() == "_parameters") list = &o->begin()->value();
      if (list && list->is_array()) {
        for (auto& p : list->get_array()) body_params.push_back(p);
      } else {
        body_params.push_back(std::move(parsed));
      }
    }
  }
  // Parameters are numbered through the path first and the body after it. Too many are refused,
  // and too few are left to read as empty, so a call without a password still gets as far as the
  // password check.
  const std::size_t given = path_params.size() + body_params.size();
  if (given > method->inputs) {
    out.reply =
        error_reply(500, "Server method " + class_name + "." + name + " consumed only " +
                             std::to_string(method->inputs) + " input parameters out of " +
                             std::to_string(given) +
                             ". Either call with more parameters or change method definition.");
    return out;
  }
  if (method->target == Target::platform_name) {
    out.platform_name = true;
    return out;
  }
  // Parameter i: a missing one is null, which reads as empty text.
  const auto body_param = [&](std::size_t i) -> boost::json::value* {
    // Valid for an index past the path's parameters, which both callers make sure of. With the
    // user and password in the path and the object in the body, parameter 2 is body_params[0].
    i -= path_params.size();
    return i < body_params.size() ? &body_params[i] : nullptr;
  };
  const auto text_param = [&](std::size_t i) -> std::string {
    // The path's text is moved out, as a receipt can be large. Each index may thus be read through
    // text_param just once.
    if (i < path_params.size()) return std::move(path_params[i]);
    const auto* v = body_param(i);
    return v ? as_string_parameter(*v) : std::string();
  };
  Call call;
  call.method = method->target == Target::print_texto ? Call::Method::print_texto
                                                      : Call::Method::updateprint_json;
  call.user = text_param(0);
  call.password = text_param(1);
  if (call.method == Call::Method::print_texto) {
    call.value = text_param(2);
  } else {
    // An object passed in the path (or as a JSON string) arrives as its JSON text.
    const auto parse_text = [&](std::string_view text) {
      boost::system::error_code ec;
      // Text that does not parse leaves the object null, and the call still goes ahead, so the
      // published method decides how to answer it.
      call.object = boost::json::parse(text, ec);
      if (ec) call.object = nullptr;
    };
    if (2 < path_params.size()) {
      parse_text(path_params[2]);
    } else if (auto* v = body_param(2)) {
      if (const auto* s = v->if_string())
        parse_text(std::string_view(s->data(), s->size()));
      else
        call.object = std::move(*v);
    }
  }
  out.call = std::move(call);
  return out;
}

namespace http = boost::beast::http;

// The platform name a login probe of some clients asks for.
constexpr std::string_view kPlatformName = "Linux";

// A routed answer with the headers every one of them carries.
Response make_response(unsigned version, bool keep_alive, Reply reply, const std::string& pragma) {
  Response res;
  res.version(version);
  res.result(reply.status);
  if (!reply.reason.empty()) res.reason(reply.reason);
  res.set(http::field::content_type, reply.json ? "application/json" : "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_expose_headers, "Pragma");
  if (!pragma.empty()) res.set(http::field::pragma, pragma);
  res.body() = std::move(reply.body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// The answer to a browser's CORS preflight, whatever the path.
Response preflight(const Request& req) {
  Response res(http::status::ok, req.version());
  res.set(http::field::access_control_allow_origin, "*");
  res.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE");
  // The headers the browser asks for are granted by echoing them; the fixed list serves a
  // preflight that names none.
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
  // There is no request to copy the version from, as it may have been unreadable or not read at
  // all, so the answer is always HTTP/1.1.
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

// The server's own routes: the printer's status at /quenmar/status, the test
// receipt at /quenmar/teste (a trailing '/' and a query allowed).
std::optional<PendingStatus::Route> own_route(std::string_view target) {
  // The query is cut before the trailing '/', so "/quenmar/status/?x=1" matches as well. One '/'
  // is removed, not several.
  std::string_view path = target.substr(0, target.find('?'));
  if (path.ends_with('/')) path.remove_suffix(1);
  if (iequals(path, "/quenmar/status")) return PendingStatus::Route::status;
  if (iequals(path, "/quenmar/teste")) return PendingStatus::Route::test_receipt;
  return std::nullopt;
}

// The user and password of an "Authorization: Basic ..." header.
std::optional<std::pair<std::string, std::string>> basic_credentials(std::string_view header) {
  constexpr std::string_view kBasic = "basic ";
  if (header.size() < kBasic.size() || !iequals(header.substr(0, kBasic.size()), kBasic))
    return std::nullopt;
  const std::string pair = base64_decode(header.substr(kBasic.size()));
  // The split is at the first colon, so a password may contain colons: "ana:a:b" is user "ana"
  // with password "a:b". Without a colon there are no credentials, and status_request answers 401.
  const auto colon = pair.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(sanitize_utf8(pair.substr(0, colon)),
                        sanitize_utf8(pair.substr(colon + 1)));
}

Response status_response(unsigned version, bool keep_alive, unsigned status, std::string body,
                         bool json, std::string_view allow = "GET, OPTIONS") {
  Response res;
  res.version(version);
  res.result(status);
  res.set(http::field::content_type,
          json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::access_control_allow_origin, "*");
  // The WWW-Authenticate header is what makes a browser ask for the login. `allow` has an effect
  // for status 405 alone.
  if (status == 401)
    res.set(http::field::www_authenticate, "Basic realm=\"quenmar\", charset=\"UTF-8\"");
  if (status == 405) res.set(http::field::allow, allow);
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  return res;
}

// The journal's routes: GET /quenmar/trabalhos (a query's "limite=N" kept in
// `argument`) and POST /quenmar/trabalhos/ID/reimprimir.
std::optional<std::pair<PendingStatus::Route, std::string>> journal_route(std::string_view target) {
  const auto question = target.find('?');
  std::string_view path = target.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
  if (path.ends_with('/')) path.remove_suffix(1);
  constexpr std::string_view kJobs = "/quenmar/trabalhos";
  if (path.size() < kJobs.size() || !iequals(path.substr(0, kJobs.size()), kJobs))
    return std::nullopt;
  path.remove_prefix(kJobs.size());
  const auto digits = [](std::string_view t) {
    // Eighteen digits at most, so the id fits in a signed 64-bit number whatever its digits are.
    return !t.empty() && t.size() <= 18 &&
           std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // The limit is handed on as text, neither checked nor decoded. If "limite=" occurs several times
  // the last one counts, and without it the argument is empty.
  if (path.empty()) {
    std::string limit;
    for (std::size_t at = 0; at <= query.size();) {
      const auto end = std::min(query.find('&', at), query.size());
      const std::string_view pair = query.substr(at, end - at);
      if (pair.starts_with("limite=")) limit = std::string(pair.substr(7));
      at = end + 1;
    }
    return std::make_pair(PendingStatus::Route::jobs, limit);
  }
  constexpr std::string_view kReprint = "/reimprimir";
  if (!path.starts_with('/') || !path.ends_with(kReprint)) return std::nullopt;
  // For "/42/reimprimir" the length is 14 - 1 - 11 = 2, which gives "42". With no id at all,
  // "/reimprimir", the count wraps round to the largest size and substr yields "reimprimir", which
  // digits() refuses.
  const std::string_view id = path.substr(1, path.size() - 1 - kReprint.size());
  if (!digits(id)) return std::nullopt;
  return std::make_pair(PendingStatus::Route::reprint, std::string(id));
}

Outcome status_request(const Request& req, PendingStatus::Route route,
                       std::string argument = {}) {
  // Version and keep-alive are copied because the answer is built later by `respond`, when the
  // request no longer exists.
  const unsigned version = req.version();
  const bool keep_alive = req.keep_alive();
  // The verb is checked before the credentials, so a wrong one gets its 405 without a login.
  if (route == PendingStatus::Route::reprint && req.method() != http::verb::post)
    return status_response(version, keep_alive, 405,
                           "Use POST em /quenmar/trabalhos/ID/reimprimir.", false,
                           "POST, OPTIONS");
  if (route == PendingStatus::Route::jobs && req.method() != http::verb::get)
    return status_response(version, keep_alive, 405, "Use GET em /quenmar/trabalhos.", false);
  // The test receipt prints: a POST, so that no prefetch or crawler prints it.
  if (route == PendingStatus::Route::test_receipt && req.method() != http::verb::post)
    return status_response(version, keep_alive, 405, "Use POST em /quenmar/teste.", false,
                           "POST, OPTIONS");
  if (route == PendingStatus::Route::status && req.method() != http::verb::get)
    return status_response(version, keep_alive, 405, "Use GET em /quenmar/status.", false);
  const auto header = req[http::field::authorization];
  auto credentials = basic_credentials(std::string_view(header.data(), header.size()));
  const std::string refused = "Informe o usuário e a senha do servidor (autenticação HTTP Basic).";
  if (!credentials) return status_response(version, keep_alive, 401, refused, false);
  PendingStatus pending;
  pending.route = route;
  pending.argument = std::move(argument);
  pending.user = std::move(credentials->first);
  pending.password = std::move(credentials->second);
  // An empty optional means the credentials were refused and becomes a 401. The same text serves a
  // request that sent no usable Authorization header.
  pending.respond = [version, keep_alive, refused](const std::optional<std::string>& json) {
    return json ? status_response(version, keep_alive, 200, *json, true)
                : status_response(version, keep_alive, 401, refused, false);
  };
  return pending;
}

}  // namespace

// The order of the steps decides what a client sees. For a REST path, a 404 or 501 comes before
// the session is looked at, an invalid session before the routing's other errors, and those before
// a call. The request ends with this function, so whatever an answer needs later is copied or
// moved into the pending object.
Outcome handle_request(Request&& req, Sessions& sessions) {
  // Comes before the routing, which would refuse the OPTIONS verb with a 501.
  if (req.method() == http::verb::options) return preflight(req);
  if (const auto route = own_route(std::string_view(req.target().data(), req.target().size())))
    return status_request(req, *route);
  if (auto journal = journal_route(std::string_view(req.target().data(), req.target().size())))
    return status_request(req, journal->first, std::move(journal->second));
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
    if (!pragma_list.empty()) pragma_list += ',';
    pragma_list.append(it->value().data(), it->value().size());
  }
  const std::string requested = requested_session(pragma_list, target);
  // Done before touch, which would otherwise refresh the session or make a new one just to end it.
  if (routed.close_session) {
    // Closing a session that is not there (any more) is no error.
    if (!requested.empty()) sessions.close(requested);
    return respond(std::move(*routed.reply), {});
  }
  // Runs even when the routing has already found an error such as an unknown method, so that
  // answer also carries a session id the client can go on using.
  auto session = sessions.touch(requested);
  if (!session) return respond(session_expired(), {});
  std::string pragma = sessions.pragma(session->first);
  if (routed.reply) return respond(std::move(*routed.reply), pragma);
  if (routed.platform_name) return respond(result_reply(kPlatformName, routed.put), pragma);

  PendingCall pending;
  pending.call = std::move(*routed.call);
  // The call holds the instance itself, so it does not need to look the session up again when its
  // turn comes.
  pending.instance = std::move(session->second);
  pending.respond = [version, keep_alive, put = routed.put,
                     pragma = std::move(pragma)](std::string_view status) {
    return make_response(version, keep_alive, result_reply(status, put), pragma);
  };
  return pending;
}

// No value means the client is gone or too slow, and the connection closes without an answer.
// HttpConnection dereferences the result for header_limit without checking it, so that error must
// keep giving a response.
std::optional<Response> unreadable_request(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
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

// Appends to `out` without clearing it, which is up to the caller. The response must have been
// through prepare_payload: the headers are written as they stand, and the Content-Length among
// them tells the client where the body ends.
void serialize_response(const Response& res, std::string& out) {
  if (res.chunked()) {
    // Never made here; left to Beast should one come.
    std::ostringstream bytes;
    bytes << res;
    out += std::move(bytes).str();
    return;
  }
  const unsigned version = res.version(), code = res.result_int();
  // The version is stored as major * 10 + minor, so 11 becomes "1.1"; the status gives its three
  // digits, 503 as '5', '0', '3'. The array has no terminating zero, hence the append by size.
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

bool session_id_shape(std::string_view id) {
  int parts = 0;
  std::size_t digits = 0;
  for (const char c : id) {
    if (c >= '0' && c <= '9') {
      if (++digits > 6) return false;
    } else if (c == '.' && digits > 0 && parts < 2) {
      ++parts;
      digits = 0;
    } else {
      return false;
    }
  }
  return parts == 2 && digits > 0;
}

// The list runs from the most to the least recently used session, and the index maps each id's key
// to its list node. Both must change together, with the mutex held.
Sessions::Sessions(std::function<Instance()> make_instance, std::chrono::milliseconds idle,
                   std::size_t max_sessions)
    : idle_(idle),
      max_(max_sessions),
      make_instance_(std::move(make_instance)),
      random_(std::random_device{}()) {}

namespace {

// An id of session_id_shape() as a number: each part's digits, leading zeros
// and all, numbered below 1,111,110 (the strings of one to six digits), three
// such numbers in 63 bits. One id, one number.
std::uint64_t session_key(std::string_view id) {
  // The id must have passed session_id_shape. In "7.07.0" the first part is 7, while "07" becomes
  // 110 - 100 + 7 = 17, so ids that differ in a leading zero stay apart. The largest part,
  // "999999", gives 1,111,109, which is below 2^21.
  std::uint64_t key = 0;
  std::size_t pos = 0;
  for (int part = 0; part < 3; ++part) {
    std::uint64_t value = 0, first_of_length = 0, power = 1;
    for (; pos < id.size() && id[pos] != '.'; ++pos) {
      value = value * 10 + static_cast<std::uint64_t>(id[pos] - '0');
      first_of_length += power *= 10;
    }
    ++pos;
    // The strings shorter than this part come first: 10 + 100 + ... of them.
    key = key << 21 | (first_of_length - power + value);
  }
  return key;
}

}  // namespace

// Needs the mutex held and a list that is not empty. The index entry goes first, as its key is
// worked out from the id in the node about to be removed.
Sessions::Instance Sessions::drop_oldest() {
  Instance instance = std::move(lru_.back().instance);
  index_.erase(session_key(lru_.back().id));
  lru_.pop_back();
  return instance;
}

// The oldest session is at the back, so the sweep can stop at the first one still within its time.
// One idle for exactly the limit stays. Needs the mutex held.
void Sessions::sweep(Clock::time_point now) {
  while (!lru_.empty() && now - lru_.back().last_used > idle_) drop_oldest();
}

// An empty id makes a session with a new random id, and a known one is refreshed. A well-formed id
// that is not in the table, for instance because it has just been swept, gets a fresh instance
// under the same id. An id of another shape gives no value, which the client sees as an expired
// session.
std::optional<std::pair<std::string, Sessions::Instance>> Sessions::touch(const std::string& id) {
  // Instances that end are released after the lock.
  Instance dropped;
  std::lock_guard lock(mutex_);
  // Read with the lock held, so that sessions reach the front in the order of their times, which
  // sweep counts on.
  const auto t = now();
  sweep(t);
  if (!id.empty()) {
    // Only ids of this shape are ever in the table.
    if (!session_id_shape(id)) return std::nullopt;
    const auto it = index_.find(session_key(id));
    if (it != index_.end()) {
      it->second->last_used = t;
      // splice moves the node without copying it, so the iterator kept in the index stays valid.
      lru_.splice(lru_.begin(), lru_, it->second);
      return std::make_pair(id, it->second->instance);
    }
  }
  // Made first: if making it fails, the table is as it was.
  Instance instance = make_instance_ ? make_instance_() : nullptr;
  // Full: the least recently used session makes room.
  if (lru_.size() >= max_) dropped = drop_oldest();
  lru_.push_front(Session{id, t, std::move(instance)});
  Session& session = lru_.front();
  if (id.empty()) {
    std::uniform_int_distribution<int> part(0, 999999);
    // try_emplace does nothing when the key is taken, and the loop then draws another id. The
    // longest id, three parts of six digits and two dots, is 20 characters and fits the buffer
    // with its zero.
    do {
      char buf[24];
      const int n = std::snprintf(buf, sizeof buf, "%d.%d.%d", part(random_), part(random_),
                                  part(random_));
      session.id.assign(buf, static_cast<std::size_t>(n));
    } while (!index_.try_emplace(session_key(session.id), lru_.begin()).second);
  } else {
    index_.try_emplace(session_key(session.id), lru_.begin());  // not there: looked up above
  }
  return std::make_pair(session.id, session.instance);
}

void Sessions::close(const std::string& id) {
  // Declared before the lock, so the instance is let go after the mutex has been released.
  Instance closed;
  if (!session_id_shape(id)) return;
  std::lock_guard lock(mutex_);
  const auto it = index_.find(session_key(id));
  if (it == index_.end()) return;
  closed = std::move(it->second->instance);
  // The list node goes first, because its iterator is stored in the index entry erased next.
  lru_.erase(it->second);
  index_.erase(it);
}

void Sessions::clear() {
  // Takes over the sessions and, being declared before the lock, destroys them once it is
  // released. Other threads wait for the swap, not for the instances to end.
  Lru all;
  std::lock_guard lock(mutex_);
  index_.clear();
  all.swap(lru_);
}

std::size_t Sessions::size() {
  // Nothing is swept here, so sessions past their idle time count until the next touch.
  std::lock_guard lock(mutex_);
  return lru_.size();
}

// Written as the comma list that requested_session reads back, so a client can return the header
// unchanged. The expiry is the idle time in milliseconds, not a point in time.
std::string Sessions::pragma(const std::string& id) const {
  return "dssession=" + id + ",dssessionexpires=" + std::to_string(idle_.count());
}

}  // namespace quenmar::rest
