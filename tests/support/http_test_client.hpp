#pragma once
// Test clients of the HTTP service: a keep-alive HTTP/1.1 client, raw socket
// sends, and curl.
#include <map>
#include <memory>
#include <string>

namespace quenmar::test {

struct HttpReply {
  unsigned status = 0;
  std::string reason;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

class KeepAliveClient {
 public:
  explicit KeepAliveClient(unsigned short port);
  ~KeepAliveClient();
  // Throws std::runtime_error when the connection fails or closes.
  HttpReply request(const std::string& verb, const std::string& target,
                    const std::string& body = {},
                    const std::map<std::string, std::string>& headers = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends raw bytes on a new connection and returns all it gets back until the
// server closes it or `timeout_ms` passes. `from`: the local IPv4 address to
// connect from (another loopback address is another client address).
std::string raw_exchange(unsigned short port, const std::string& bytes, int timeout_ms = 5000,
                         const std::string& from = {});

// Runs curl with the given arguments (shell-quoted by the caller) and parses
// its `-i` output.
HttpReply curl(const std::string& args);

}  // namespace quenmar::test
