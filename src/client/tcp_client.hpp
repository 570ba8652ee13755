#pragma once
// A blocking client of the TCP transport that speaks as the framework's stock
// client does: filter query, a random PC1 key and the server's filters in
// reverse order, connect with user and password, the GetDatabase metadata
// request, then prepare + execute per method (long values through more_blob).
#include <boost/json/fwd.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

namespace quenmar {

struct TcpClientOptions {
  // The longest wait for the server at any step after connecting (a print
  // waits in the queue).
  std::chrono::milliseconds timeout{std::chrono::minutes(2)};
  // The longest wait for the name and the connection.
  std::chrono::milliseconds connect_timeout{std::chrono::minutes(2)};
  // The stock client's BufferKBSize: frame size, inline room of values.
  unsigned buffer_kb = 32;
  // The local address to connect from (an IPv4 literal); empty: the system's
  // choice.
  std::string local_address;
};

// The server answered with an error reply; what() is its message
// ("Remote error: ...").
class TcpRemoteError : public std::runtime_error {
 public:
  TcpRemoteError(std::string name, int code, const std::string& message)
      : std::runtime_error(message), name_(std::move(name)), code_(code) {}
  const std::string& name() const { return name_; }
  int code() const { return code_; }

 private:
  std::string name_;
  int code_;
};

class TcpClient {
 public:
  // Connects and authenticates. Throws TcpRemoteError when the server refuses
  // the credentials, std::system_error for network failures and time-outs,
  // std::runtime_error for a reply that breaks the protocol; a wait that runs
  // out throws ETIMEDOUT (client_timeout).
  TcpClient(const std::string& host, unsigned short port, const std::string& user,
            const std::string& password, TcpClientOptions options = {});
  ~TcpClient();
  TcpClient(const TcpClient&) = delete;
  TcpClient& operator=(const TcpClient&) = delete;

  // The remote methods; return the status text.
  std::string print_texto(const std::string& Usuario, const std::string& senha,
                          const std::string& Value);
  std::string updateprint_json(const std::string& Usuario, const std::string& senha,
                               const boost::json::value& Value);

  // Closes the commands, says disconnect and closes the socket.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenmar
