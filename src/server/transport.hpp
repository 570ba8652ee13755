#pragma once
// What the server container needs of a transport (HTTP service, TCP transport).
#include <boost/asio/io_context.hpp>

#include "printing/print_engine.hpp"
#include "settings/settings.hpp"

namespace quenmar {

// What every connection of every transport shares.
struct ServerContext {
  const SettingsStore& settings;
  PrintEngine& engine;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens the listener on `port`, all IPv4 addresses. Throws std::system_error
  // (with a Portuguese message) when it cannot. Runs on the container's thread.
  virtual void open(unsigned short port) = 0;
  // Closes the listener and every live connection at once; idempotent.
  // Safe to call from any thread; does not wait for prints in progress.
  virtual void close() = 0;
  // The port actually listened on (useful when opened on port 0), 0 if closed.
  virtual unsigned short local_port() const = 0;
};

}  // namespace quenmar
