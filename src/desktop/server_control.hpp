#pragma once
#include <functional>
#include <string>

namespace quenmar {

// The server as the desktop models see it (the dialog's restart decision, the
// main window's buttons): DesktopServer implements it over the container.
// Every call is safe from any thread.
class ServerControl {
 public:
  virtual ~ServerControl() = default;
  virtual bool started() const = 0;
  virtual void stop() = 0;
  virtual void start() = 0;
  // Queues the test receipt on the program's printer, stopped or started;
  // `done` gets the status text, on another thread. Without a printer behind
  // it, the answer is an "Erro: " text at once.
  virtual void print_test_receipt(std::function<void(std::string)> done) {
    done("Erro: Impressão de teste indisponível.");
  }
  // Prints the newest job of the journal again, with its very bytes; `done`
  // as for the test receipt.
  virtual void reprint_last(std::function<void(std::string)> done) {
    done("Erro: Reimpressão indisponível.");
  }
};

}  // namespace quenmar
