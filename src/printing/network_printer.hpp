#pragma once
// Thermal printers on the network: one TCP connection per job or status
// query to the printer's raw socket (tcp://HOST[:PORT]).
#include <chrono>
#include <memory>
#include <string_view>

#include "printing/output.hpp"
#include "printing/printer_status.hpp"
#include "settings/printer_address.hpp"

namespace quenmar {

// What the connections of one thread share: the name resolver and its event
// loop (a connection waits on its own socket). Used by one thread at a time.
class NetworkLink {
 public:
  NetworkLink();
  ~NetworkLink();
  NetworkLink(const NetworkLink&) = delete;
  NetworkLink& operator=(const NetworkLink&) = delete;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One connection to a network printer. Every failure throws std::system_error
// whose message is Portuguese and names the printer's address.
class NetworkConnection final : public PrinterOutput {
 public:
  // Resolves the name and connects, both within `connect_timeout`. Writes
  // fail when the printer accepts no byte for `stall_timeout`.
  NetworkConnection(NetworkLink& link, const NetworkPrinterAddress& address,
                    std::chrono::milliseconds connect_timeout,
                    std::chrono::milliseconds stall_timeout);
  ~NetworkConnection() override;  // closes at once, whatever is pending
  NetworkConnection(const NetworkConnection&) = delete;
  NetworkConnection& operator=(const NetworkConnection&) = delete;

  // Hands every byte to the connection. A connection the printer broke
  // (reset, closed) fails, telling how many bytes of the job it had
  // acknowledged; nothing is sent again.
  void write(std::string_view bytes) override;

  // Sends the status requests and reads their answer within `timeout`; a
  // printer that does not answer in time gives "desconhecido". Throws only
  // when the connection broke.
  PrinterStatus query_status(std::chrono::milliseconds timeout);

  // Ends the job: no more bytes follow, and the call returns once the
  // printer has acknowledged every byte written and closed the connection
  // in turn. Fails when the connection breaks first (a reset even after
  // every byte was acknowledged), when the acknowledgements stop for the
  // stall time-out, or when the printer keeps the connection open for the
  // stall time-out after the last acknowledgement.
  void finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenmar
