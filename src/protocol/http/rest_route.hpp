#pragma once
// The framework's REST paths: the prefix, the verb, the path's segments, the
// published method they name and its parameters from the path and the body.
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/http/rest.hpp"

namespace quenmar::rest {

// A reply the routing decides on its own: status, reason, body.
struct Reply {
  unsigned status = 200;
  std::string reason;  // empty: the standard reason phrase
  std::string body;
  bool json = true;
};

// A plain-text reply (the REST context's own errors).
Reply text_reply(unsigned status, std::string text);
// {"result":["<status>"]} with the service's pure-ASCII string escaping.
Reply result_reply(std::string_view status, bool put);
// {"error":"<message>"}.
Reply error_reply(unsigned status, std::string_view message);

// What the verb, the path and the body resolve to.
struct Routed {
  std::optional<Reply> reply;  // an answer of the routing itself
  std::optional<Call> call;    // a remote method's call
  bool platform_name = false;  // DSAdmin.GetPlatformName
  bool close_session = false;  // CloseSession: end the request's session
  bool put = false;            // PUT answers 201
};

// One path segment decoded: %XX bytes, %uXXXX UTF-16 units, bad escapes
// skipped, '+' kept; the bytes read as UTF-8.
std::string decode_segment(std::string_view raw);

// The session id a request names: the `dssession` entry of its Pragma
// header(s), else the query parameter sid or SESSIONID. Empty: none.
// `pragma` is the comma list of every Pragma line's value.
std::string requested_session(std::string_view pragma, std::string_view target);

// Resolves a request of the framework's REST convention.
Routed route(std::string_view verb, std::string_view target, std::string_view body);

}  // namespace quenmar::rest
