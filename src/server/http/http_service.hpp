#pragma once
// The HTTP service: Beast connections that move the bytes of requests and
// responses, and the REST handler (rest.hpp) that answers them.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "protocol/http/rest.hpp"
#include "server/transport.hpp"

namespace quenmar {

// Limits of the HTTP service; each refusal is an HTTP error and the server
// keeps serving.
struct HttpLimits {
  // Request line and headers together: receipts travel in the path.
  std::size_t header_limit = 4 * 1024 * 1024;
  std::size_t body_limit = 8 * 1024 * 1024;
  // How long an open connection may wait for its next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  // From a request's first byte to its last (slow clients).
  std::chrono::milliseconds request_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  std::size_t max_connections = 4096;
};

class HttpService final : public Transport {
 public:
  explicit HttpService(ServerContext context, HttpLimits limits = {});

  std::string_view name() const override { return "HTTP"; }
  std::shared_ptr<Connection> make_connection(boost::asio::ip::tcp::socket socket) override;
  std::size_t max_connections() const override;
  // 503 with a short text.
  std::string refusal() const override;

  rest::Sessions& sessions();

  struct Shared;  // shared with the connections

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace quenmar
