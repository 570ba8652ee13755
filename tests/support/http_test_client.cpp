/*
 * Three ways to talk to an HTTP server on the loopback address. The keep-alive client holds one
 * Beast stream and its read buffer across requests, and throws on a transport error. The raw
 * exchange writes bytes as given over a plain socket and returns the unparsed answer. The curl
 * route runs the command in a shell and splits its printed head and body by hand. Both parsed
 * routes give header names in lower case, so tests can look them up the same way.
 */
#include "support/http_test_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <stdexcept>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>
#include <chrono>

namespace quenmar::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

struct KeepAliveClient::Impl {
  net::io_context io;
  beast::tcp_stream stream{io};
  // Lives as long as the stream: a read may take in bytes past the end of one response, and the
  // next read must start with them.
  beast::flat_buffer buffer;
};

KeepAliveClient::KeepAliveClient(unsigned short port) : impl_(std::make_unique<Impl>()) {
  impl_->stream.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
}

KeepAliveClient::~KeepAliveClient() = default;

HttpReply KeepAliveClient::request(const std::string& verb, const std::string& target,
                                   const std::string& body,
                                   const std::map<std::string, std::string>& headers) {
  http::request<http::string_body> req;
  req.method_string(verb);
  req.target(target);
  req.version(11);
  req.set(http::field::host, "127.0.0.1");
  // Set after the default Host, so a caller's own Host header replaces it.
  for (const auto& [k, v] : headers) req.set(k, v);
  req.body() = body;
  req.keep_alive(true);
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  beast::error_code ec;
  http::write(impl_->stream, req, ec);
  http::response_parser<http::string_body> parser;
  // Beast's default limit for a response body is 8 MB; larger answers would end in an error.
  parser.body_limit(64 * 1024 * 1024);
  if (!ec) http::read(impl_->stream, impl_->buffer, parser, ec);
  if (ec) throw std::runtime_error("http: " + ec.message());
  HttpReply r;
  const auto& res = parser.get();
  r.status = res.result_int();
  r.reason = std::string(res.reason());
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // When a header comes more than once, the last value stays.
    r.headers[name] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

std::string raw_exchange(unsigned short port, const std::string& bytes, int timeout_ms,
                         const std::string& from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!from.empty()) {
    // Port 0 in the zeroed structure lets the system pick the local port; just the address is
    // fixed.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      throw std::runtime_error("bind to " + from + " failed");
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test program.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before reading everything
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 50 ms, so the deadline is checked even when the server sends nothing.
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 means the server closed its side and a negative value means an error such as a reset; what
    // came before is still returned.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

HttpReply curl(const std::string& args) {
  const std::string cmd = "curl -s -i --max-time 30 " + args;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed");
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  HttpReply r;
  const auto head_end = out.find("\r\n\r\n");
  // Without a complete head, as when curl could not connect, the reply keeps status 0.
  if (head_end == std::string::npos) return r;
  std::string head = out.substr(0, head_end);
  r.body = out.substr(head_end + 4);
  std::size_t pos = head.find("\r\n");
  const std::string status_line = head.substr(0, pos);
  const auto sp = status_line.find(' ');
  // With "HTTP/1.1 200 OK" the blank is at 8, the status is the three characters from 9, and the
  // reason starts at 13. A status line without a reason gives an empty one.
  r.status = static_cast<unsigned>(std::stoul(status_line.substr(sp + 1, 3)));
  r.reason = status_line.size() > sp + 5 ? status_line.substr(sp + 5) : "";
  // pos stands on the line break before the next header. The last header has no break after it, so
  // next becomes npos and the loop ends.
  while (pos != std::string::npos && pos < head.size()) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = next;
  }
  return r;
}

}  // namespace quenmar::test
