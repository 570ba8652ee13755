// The HTTP service's REST handler on any request: verb, target, Pragma (also
// sent as Authorization) and body.
#include <boost/beast/http/field.hpp>
#include <cstdint>
#include <string>
#include <variant>

#include "protocol/http/rest.hpp"

namespace {

// Header values cannot hold these once a request has been parsed.
std::string header_value(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quenmar::rest::Sessions sessions(nullptr);
  const std::string input(reinterpret_cast<const char*>(data), size);
  // First byte picks the verb; then, NUL-separated: the target, the body,
  // the Pragma header.
  static const char* verbs[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  const char* verb = size ? verbs[data[0] % 6] : "GET";
  std::string rest = size ? input.substr(1) : input;
  std::string parts[3];
  for (auto& part : parts) {
    const auto nul = rest.find('\0');
    part = rest.substr(0, nul);
    rest = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  }
  quenmar::rest::Request request;
  request.method_string(verb);
  request.target(parts[0]);
  request.version(11);
  request.body() = parts[1];
  if (!parts[2].empty() || !rest.empty()) {
    request.set(boost::beast::http::field::pragma, header_value(parts[2] + rest));
    // The same text as credentials, for /quenmar/status.
    request.set(boost::beast::http::field::authorization, header_value(parts[2] + rest));
  }
  auto outcome = quenmar::rest::handle_request(std::move(request), sessions);
  if (auto* pending = std::get_if<quenmar::rest::PendingCall>(&outcome))
    (void)pending->respond(input);
  if (auto* status = std::get_if<quenmar::rest::PendingStatus>(&outcome)) {
    (void)status->respond(quenmar::rest::RouteReply::json(std::string(input)));
    (void)status->respond(std::nullopt);
  }
  (void)quenmar::rest::json_ascii_string(input);
  return 0;
}
