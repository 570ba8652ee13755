#pragma once
// The HTTP service: the REST convention over Beast, on HttpPort.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "server/http/rest.hpp"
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
  HttpService(boost::asio::io_context& io, ServerContext context, HttpLimits limits = {});
  ~HttpService() override;

  void open(unsigned short port) override;
  void close() override;
  unsigned short local_port() const override;

  rest::Sessions& sessions();
  std::size_t connections() const;

  struct State;  // shared with the connections

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<State> state_;
};

}  // namespace quenmar
