#pragma once
// The published class's methods as both transports call them.
#include <boost/asio/any_io_executor.hpp>
#include <boost/json/fwd.hpp>
#include <functional>
#include <string>

#include "protocol/call_outcome.hpp"

namespace quenmar {

// Who makes a call: the transport ("HTTP" or "TCP") and the client's address.
struct CallOrigin {
  std::string transport;
  std::string address;
};

// The published class's methods, one instance per client session.
class RemoteMethods {
 public:
  // Receives the result (on the print worker, or on the caller's thread
  // when the call is refused before printing).
  using Done = std::function<void(CallResult)>;
  // The calling connection's strand.
  using Executor = boost::asio::any_io_executor;

  virtual ~RemoteMethods() = default;
  virtual void print_texto(const std::string& Usuario, const std::string& senha,
                           const std::string& Value, Done done, const Executor& caller,
                           const CallOrigin& origin) = 0;
  virtual void updateprint_json(const std::string& Usuario, const std::string& senha,
                                const boost::json::value& Value, Done done,
                                const Executor& caller, const CallOrigin& origin) = 0;
};

}  // namespace quenmar
