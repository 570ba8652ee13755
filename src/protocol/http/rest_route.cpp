/*
 * Resolves verb, target and body to a reply, the platform name or a method call, without touching
 * a session or making the call. route() runs the steps in order: prefix, verb, path segments,
 * published method, parameters. A step that can fail returns a Step, whose Reply ends the routing
 * at once. The segments are views into the target, decoded only after the split, so that an
 * escaped '/' stays inside its parameter. requested_session stands apart: it finds the session ID
 * for the caller.
 */
#include "protocol/http/rest_route.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <variant>
#include <vector>

#include "platform/text.hpp"
#include "protocol/json_ascii.hpp"

namespace quenmar::rest {
namespace {

// The UTF-16 unit of a "%uXXXX" escape at `at`, or -1 when there is none.
int utf16_escape(std::string_view raw, std::size_t at) {
  // An escape takes six characters, so `at` + 5 must exist. An `at` beyond the end also gives -1,
  // which lets decode_segment look for a second escape without a check of its own.
  if (at + 5 >= raw.size() || raw[at] != '%' || (raw[at + 1] != 'u' && raw[at + 1] != 'U'))
    return -1;
  int v = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int d = hex_digit_value(raw[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

enum class Target { print_texto, updateprint_json, platform_name };

// A published method: its class, name and number of input parameters.
struct Published {
  std::string_view class_name;
  std::string_view name;
  Target target;
  std::size_t inputs;
};
// The names are compared after the verb's prefix is added, so POST reaches updateprint_json as
// print_json. `inputs` is an upper limit: fewer parameters are accepted, more are refused.
constexpr Published kPublished[] = {
    {"TServerMethods1", "print_texto", Target::print_texto, 3},
    {"TServerMethods1", "updateprint_json", Target::updateprint_json, 3},
    {"DSAdmin", "GetPlatformName", Target::platform_name, 0},
};

std::string as_string_parameter(const boost::json::value& v) {
  // A string gives its bare text, without quotes; other values give their JSON text, so the number
  // 5 reads as "5" and true as "true".
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  if (v.is_null()) return {};
  return boost::json::serialize(v);
}

}  // namespace

// Used for 404 and 501, the two statuses handle_request takes as outside the REST context and
// answers without a session. The method errors use error_reply with 500 instead, and need one.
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
  // The client sees 201 for a PUT even when the status text reports an error: the outcome is in
  // the text, not in the HTTP status.
  r.status = put ? 201 : 200;
  r.body = "{\"result\":[" + json_ascii_string(status) + "]}";
  return r;
}

Reply error_reply(unsigned status, std::string_view message) {
  Reply r;
  r.status = status;
  r.body = "{\"error\":" + json_ascii_string(message) + "}";
  return r;
}

std::string json_ascii_string(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() + 2);
  append_json_ascii(out, utf8_to_utf16(utf8), AsciiDel::escaped);
  return out;
}

// Decodes %XX as a byte and %uXXXX as a UTF-16 unit into one byte string, which is sanitized as
// UTF-8 only at the end, because a character such as %C3%A9 is complete only once both its bytes
// are there.
std::string decode_segment(std::string_view raw) {
  if (raw.find('%') == std::string_view::npos) return sanitize_utf8(raw);
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      // Up to the next escape, as it stands.
      const std::size_t next = std::min(raw.find('%', i), raw.size());
      bytes.append(raw.data() + i, next - i);
      // The loop's own ++i then lands on the '%' or on the end.
      i = next - 1;
      continue;
    }
    // Tried before the two-digit form; 'u' is no hex digit, so the two cannot be confused.
    if (const int v = utf16_escape(raw, i); v >= 0) {
      // A surrogate pair arrives as two escapes.
      char32_t cp = static_cast<char32_t>(v);
      if (v >= 0xD800 && v <= 0xDBFF) {
        if (const int w = utf16_escape(raw, i + 6); w >= 0xDC00 && w <= 0xDFFF) {
          // %uD83D%uDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate without
          // a low one after it keeps its own value and takes only its own six characters.
          cp = 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) + (w - 0xDC00);
          i += 6;
        }
      }
      append_utf8(bytes, cp);
      // Five here and one from the loop make the escape's six characters; a pair has already added
      // six more.
      i += 5;
      continue;
    }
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
  while (pos <= pragma.size()) {
    std::size_t end = pragma.find(',', pos);
    if (end == std::string_view::npos) end = pragma.size();
    std::string_view entry = pragma.substr(pos, end - pos);
    while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'))
      entry.remove_prefix(1);
    while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
    const auto eq = entry.find('=');
    // An entry "dssession=" ends the search with an empty ID; the query is not consulted then.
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
    // After the last entry `end` is the size, so `pos` passes it and the loop ends.
    pos = end + 1;
  }
  return {};
}

namespace {

// A step's answer: what it found, or the reply that ends the routing.
template <class T>
using Step = std::variant<T, Reply>;

// The path under /datasnap/rest, without the query.
Step<std::string_view> under_prefix(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  constexpr std::string_view kDs = "/datasnap";
  // The '/' check keeps "/datasnapx" from matching, while "/datasnap" alone passes and then fails
  // below with 501, its protocol being empty.
  if (path.size() < kDs.size() || !iequals(path.substr(0, kDs.size()), kDs) ||
      (path.size() > kDs.size() && path[kDs.size()] != '/'))
    return text_reply(404, "Not Found");
  const std::string_view rest = path.size() > kDs.size() ? path.substr(kDs.size() + 1) : "";
  const std::string_view protocol = rest.substr(0, rest.find('/'));
  if (!iequals(protocol, "rest"))
    return text_reply(501, "Specified protocol in request " + std::string(rest) +
                               " is not supported. Current supported protocols are: "
                               "rest, json, tunnel");
  // The result is a view into `target`, which must outlive it. "/datasnap/rest/A/b?x=1" gives
  // "A/b"; "/datasnap/rest" gives an empty path, which route() refuses.
  return protocol.size() < rest.size() ? rest.substr(protocol.size() + 1) : "";
}

enum class Verb { get, post, put, del };

// HTTP methods are case-sensitive, so "get" is refused, unlike the path's names, which match in
// any case.
Step<Verb> verb_of(std::string_view verb) {
  if (verb == "GET") return Verb::get;
  if (verb == "POST") return Verb::post;
  if (verb == "PUT") return Verb::put;
  if (verb == "DELETE") return Verb::del;
  return text_reply(501, "Command " + std::string(verb) +
                             " in request is not supported. Accepted commands are: "
                             "GET, POST, PUT and DELETE");
}

// Split on the raw '/'; a trailing '/' adds no parameter, "//" one empty one.
std::vector<std::string_view> segments_of(std::string_view rest) {
  std::vector<std::string_view> segments;
  segments.reserve(static_cast<std::size_t>(std::count(rest.begin(), rest.end(), '/')) + 1);
  if (rest.empty()) return segments;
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
  // "A/b/" splits into "A", "b" and an empty piece, which is dropped; "A/b//" keeps one empty
  // piece as a parameter.
  if (rest.back() == '/') segments.pop_back();
  return segments;
}

// The method's name as called: a quoted name as it stands, otherwise with
// the verb's prefix (POST update, PUT accept, DELETE cancel).
std::string method_name(std::string_view segment, Verb verb) {
  std::string name = decode_segment(segment);
  // Quotes are the way to call print_texto by POST: "print_texto" in quotes stays as it is, while
  // unquoted it becomes updateprint_texto, which is not published. The closing quote is optional.
  if (!name.empty() && (name.front() == '"' || name.front() == '\'')) {
    const char quote = name.front();
    name.erase(0, 1);
    if (!name.empty() && name.back() == quote) name.pop_back();
  } else {
    name.insert(0, verb == Verb::post  ? "update"
                   : verb == Verb::put ? "accept"
                   : verb == Verb::del ? "cancel"
                                       : "");
  }
  return name;
}

const Published* find_published(std::string_view class_name, std::string_view name) {
  const Published* method = nullptr;
  for (const auto& p : kPublished)
    if (iequals(class_name, p.class_name) && iequals(name, p.name)) method = &p;
  return method;
}

// The parameters: the path's arrive as text, the body's as JSON values.
struct Parameters {
  std::vector<std::string> path;
  std::vector<boost::json::value> body;

  std::size_t size() const { return path.size() + body.size(); }
  // Parameter i of the body, or null when missing.
  boost::json::value* body_at(std::size_t i) {
    // `i` counts over path and body together, and callers ask only for positions beyond the path.
    // With two path parameters, i = 2 is the body's first value.
    i -= path.size();
    return i < body.size() ? &body[i] : nullptr;
  }
  // Parameter i as text: a missing one is null, which reads as empty text.
  std::string text(std::size_t i) {
    // Moves the text out, so each path parameter can be read this way only once.
    if (i < path.size()) return std::move(path[i]);
    const auto* v = body_at(i);
    return v ? as_string_parameter(*v) : std::string();
  }
};

Step<Parameters> parameters_of(const std::vector<std::string_view>& segments,
                               std::string_view body, bool with_body) {
  Parameters params;
  params.path.reserve(segments.size());
  // Segments 0 and 1 are the class and the method.
  for (std::size_t i = 2; i < segments.size(); ++i) {
    std::string v = decode_segment(segments[i]);
    // Compared after decoding; a path parameter "null" therefore reads as empty text, like a JSON
    // null in the body.
    if (v == "null") v.clear();
    params.path.push_back(std::move(v));
  }
  // A blank body is no error and adds no parameter; for GET and DELETE the body is ignored, even a
  // malformed one.
  if (!with_body || body.find_first_not_of(" \t\r\n") == std::string_view::npos) return params;
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  if (ec) return error_reply(500, "Message content is not a valid JSON value.");
  const auto* o = parsed.if_object();
  const boost::json::value* list = nullptr;
  // Only an object whose single key is "_parameters", with an array as its value, is spread into
  // several parameters: {"_parameters":["a","b"]} gives two. Anything else counts as one, so the
  // bare array ["a","b"] is a single parameter.
  if (o && o->size() == 1 && o->begin()->key() == "_parameters") list = &o->begin()->value();
  if (list && list->is_array()) {
    for (auto& p : list->get_array()) params.body.push_back(p);
  } else {
    params.body.push_back(std::move(parsed));
  }
  return params;
}

// The call of print_texto or updateprint_json with its parameters.
Call call_of(Target target, Parameters& params) {
  Call call;
  call.method =
      target == Target::print_texto ? Call::Method::print_texto : Call::Method::updateprint_json;
  // Positions are fixed: user, password, then the value or object, wherever each comes from. With
  // /u/p in the path and an object as the body, the body is parameter 2. Missing ones read as
  // empty text.
  call.user = params.text(0);
  call.password = params.text(1);
  if (call.method == Call::Method::print_texto) {
    call.value = params.text(2);
    return call;
  }
  // An object passed in the path (or as a JSON string) arrives as its JSON text.
  const auto parse_text = [&](std::string_view text) {
    boost::system::error_code ec;
    call.object = boost::json::parse(text, ec);
    // Text that is not JSON is not refused here: the call goes on with a null object, just as when
    // the parameter is missing.
    if (ec) call.object = nullptr;
  };
  if (2 < params.path.size()) {
    parse_text(params.path[2]);
  } else if (auto* v = params.body_at(2)) {
    if (const auto* s = v->if_string())
      parse_text(std::string_view(s->data(), s->size()));
    else
      call.object = std::move(*v);
  }
  return call;
}

}  // namespace

Routed route(std::string_view verb_text, std::string_view target, std::string_view body) {
  Routed out;
  // Moves `out` away, so flags such as close_session must be set before it is called, and it must
  // be the last use of `out`.
  const auto answer = [&out](Reply reply) {
    out.reply = std::move(reply);
    return std::move(out);
  };
  // The prefix is checked before the verb, so an unsupported verb on a foreign path gets 404, not
  // 501.
  auto rest = under_prefix(target);
  if (auto* r = std::get_if<Reply>(&rest)) return answer(std::move(*r));
  const auto verb = verb_of(verb_text);
  if (auto* r = std::get_if<Reply>(&verb)) return answer(std::move(*r));

  const auto segments = segments_of(std::get<std::string_view>(rest));
  const auto invalid = [&] {
    return answer(error_reply(500,
                              "Invalid request format. /className/methodName and eventual "
                              "parameters expected."));
  };
  if (segments.empty() || segments[0].empty()) return invalid();
  const std::string class_name = decode_segment(segments[0]);
  // CloseSession stands where the class would, with no method after it. Only the flag and the
  // reply are set here; handle_request closes the session.
  if (segments.size() == 1 && iequals(class_name, "CloseSession")) {
    out.close_session = true;
    return answer(Reply{200, {}, "{\"result\":[true]}", true});
  }
  if (segments.size() < 2 || segments[1].empty()) return invalid();

  const Verb v = std::get<Verb>(verb);
  const std::string name = method_name(segments[1], v);
  out.put = v == Verb::put;
  const Published* method = find_published(class_name, name);
  if (!method)
    return answer(
        error_reply(500, class_name + "." + name + " method not found in the server method list"));

  auto parameters = parameters_of(segments, body, v == Verb::post || v == Verb::put);
  if (auto* r = std::get_if<Reply>(&parameters)) return answer(std::move(*r));
  auto& params = std::get<Parameters>(parameters);
  // Path and body parameters count together: three in the path and one in the body exceed the 3
  // inputs of print_texto.
  if (params.size() > method->inputs)
    return answer(error_reply(
        500, "Server method " + class_name + "." + name + " consumed only " +
                 std::to_string(method->inputs) + " input parameters out of " +
                 std::to_string(params.size()) +
                 ". Either call with more parameters or change method definition."));
  // Only a flag is returned: handle_request supplies the name, after it has checked the session.
  if (method->target == Target::platform_name) {
    out.platform_name = true;
    return out;
  }
  out.call = call_of(method->target, params);
  return out;
}

}  // namespace quenmar::rest
