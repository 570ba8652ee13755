#pragma once
// The desktop suites' start-up: Qt's runtime folder, the program's look, and
// the main window wired to its server container as the program wires them.
#include <sys/stat.h>

#include <QByteArray>
#include <QString>
#include <memory>
#include <string>

#include "printing/print_engine.hpp"
#include "server/server_container.hpp"
#include "settings/main_window_model.hpp"
#include "support/temp_dir.hpp"
#include "ui/desktop_look.hpp"
#include "ui/form_principal.hpp"
#include "ui/message_box.hpp"

namespace quenmar::test {

// Before the application exists: a private runtime folder for Qt when the
// environment names none.
inline void provide_runtime_dir() {
  if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return;
  static TempDir runtime;
  ::chmod(runtime.path().c_str(), 0700);
  qputenv("XDG_RUNTIME_DIR", QByteArray(runtime.path().c_str()));
}

// The desktop program's title and font; message boxes only answer what a
// test scripts, never wait for a click.
inline void set_desktop_look() {
  ui::set_application_title(QString::fromStdString(application_title("QuenmarDatasnapPrinter")));
  ui::install_tahoma();
  ui::MessageBox::setScriptedOnly(true);
}

// The main window over `folder` (reading the database location) and then its
// server container, wired to each other as the program's entry wires them.
inline void start_desktop(const std::string& folder, PrintEngine& engine, StartOptions options,
                          std::unique_ptr<ui::TFormPrincipal>& window,
                          std::unique_ptr<TServerContainer1>& container) {
  window = std::make_unique<ui::TFormPrincipal>(folder);
  container = std::make_unique<TServerContainer1>(window->holder().store(), engine,
                                                  deployment_tcp_transport(folder));
  window->holder().set_port_target(container.get());
  window->set_server(container.get());
  window->set_start_options(options);
}

}  // namespace quenmar::test
