#pragma once
// The TCP transport: the framework's filtered TCP protocol (PC1 and
// ZLibCompression, then the JSON message layer), one TServerMethods1 per
// connection, every call through the shared print queue. The listener serves
// it; each connection runs on a strand of its own.
#include <chrono>
#include <memory>
#include <string>

#include "protocol/tcp/session.hpp"
#include "server/transport.hpp"

namespace quenmar {

struct TcpTransportOptions {
  // A connection that leaves a frame (or the filter handshake) unfinished for
  // this long is closed. Idle connections between frames are never closed.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // After refused credentials, how long the client may take to close first.
  std::chrono::milliseconds refusal_grace{std::chrono::seconds(5)};
  // Connections beyond this many are refused (closed) as soon as they are accepted.
  std::size_t max_connections = 1024;
  tcp::ConnectionLimits limits;
};

class TcpTransport final : public Transport {
 public:
  // `pc1_key`: the deployment's PC1 key (16 characters; a shorter one is
  // padded with blanks, a longer one cut). Throws std::invalid_argument if empty.
  TcpTransport(ServerContext context, std::string pc1_key, TcpTransportOptions options = {});

  std::string_view name() const override { return "TCP"; }
  std::shared_ptr<Connection> make_connection(boost::asio::ip::tcp::socket socket) override;
  std::size_t max_connections() const override;

  struct Shared;  // shared with the connections

 private:
  std::shared_ptr<const Shared> shared_;
};

}  // namespace quenmar
