#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/ports.hpp"

namespace quenmar::test {

bool port_free(int port) {
  // No address reuse: on Windows it would let the bind share a taken port.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(boost::asio::ip::tcp::v4(), ec);
  if (!ec)
    a.bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::tcp::v4(),
                                          static_cast<unsigned short>(port)),
           ec);
  return !ec;
}

}  // namespace quenmar::test
