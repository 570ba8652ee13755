// The HTTP service's routing of a request target and body.
#include <cstdint>
#include <string>

#include "server/http/rest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // First byte picks the verb; the rest up to a NUL is the target, after it the body.
  static const char* verbs[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};
  const char* verb = size ? verbs[data[0] % 5] : "GET";
  const std::string rest = size ? input.substr(1) : input;
  const auto nul = rest.find('\0');
  const std::string target = rest.substr(0, nul);
  const std::string body = nul == std::string::npos ? std::string() : rest.substr(nul + 1);
  (void)quenmar::rest::route(verb, target, body);
  (void)quenmar::rest::requested_session(body, target);
  (void)quenmar::rest::json_ascii_string(rest);
  return 0;
}
