#pragma once
// The TCP transport: the framework's filtered TCP protocol (PC1 and
// ZLibCompression, then the JSON message layer) on one port, one
// TServerMethods1 per connection, every call through the shared print queue.
//
// Threads: everything runs on the io_context given (a strand per connection
// and one for the listener), so it may be run by several threads. open() and
// close() may be called from any thread. Lifetime: destroy the transport,
// then the print engine (its queued jobs still report to connections), then
// the io_context.
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "server/tcp/session.hpp"
#include "server/transport.hpp"

namespace quenmar {

struct TcpTransportOptions {
  // A connection that leaves a frame (or the filter handshake) unfinished for
  // this long is closed. Idle connections between frames are never closed.
  std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};
  // After refused credentials, how long the client may take to close first.
  std::chrono::milliseconds refusal_grace{std::chrono::seconds(5)};
  // Connections beyond this many are closed as soon as they are accepted.
  std::size_t max_connections = 1024;
  tcp::ConnectionLimits limits;
};

class TcpTransport final : public Transport {
 public:
  // `pc1_key`: the deployment's PC1 key (16 characters; a shorter one is
  // padded with blanks, a longer one cut). Throws std::invalid_argument if empty.
  TcpTransport(boost::asio::io_context& io, ServerContext context, std::string pc1_key,
               TcpTransportOptions options = {});
  ~TcpTransport() override;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  // Listens on 0.0.0.0:port (address reuse on). Throws std::system_error.
  void open(unsigned short port) override;
  // Closes the listener and every connection. From a thread that is not
  // running the io_context it returns once they are closed; from an io thread
  // it only starts the closing (waiting there could deadlock).
  void close() override;
  unsigned short local_port() const override;

  // Live connections (for tests and diagnostics).
  std::size_t connection_count() const;

  struct State;

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<State> state_;
};

}  // namespace quenmar
