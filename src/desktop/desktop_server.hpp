#pragma once
// The server inside a desktop program: the serving program's parts, wired by
// ServerAssembly, and the ServerControl the main window's and the dialog's
// models drive. Every desktop view (Qt, Win32) makes one of these and binds
// its windows to holder() and to this.
#include <functional>
#include <string>

#include "desktop/server_control.hpp"
#include "server/server_assembly.hpp"

namespace quenmar {

class DesktopServer final : public ServerControl {
 public:
  // `dir` and `database_reporter` as ServerAssembly takes them; the settings
  // holder's notices go to the window that binds to it.
  DesktopServer(std::string dir, Reporter* database_reporter,
                const std::string& journal_path = {})
      : parts_(std::move(dir), nullptr, database_reporter, journal_path) {}

  ServerAssembly& parts() { return parts_; }
  SettingsHolder& holder() { return parts_.holder(); }
  TServerContainer1& container() { return parts_.container(); }

  bool started() const override { return parts_.container().DSServer1.Started(); }
  void stop() override { parts_.container().DSServer1.Stop(); }
  void start() override { parts_.container().DSServer1.Start(); }
  void print_test_receipt(std::function<void(std::string)> done) override {
    parts_.container().print_test_receipt(std::move(done));
  }
  void reprint_last(std::function<void(std::string)> done) override {
    parts_.container().reprint_last(std::move(done));
  }

 private:
  ServerAssembly parts_;
};

}  // namespace quenmar
