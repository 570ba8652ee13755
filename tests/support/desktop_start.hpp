#pragma once
// The desktop suites' start-up: Qt's runtime folder, the program's look, and
// the message boxes scripted.
#include <sys/stat.h>

#include <QByteArray>
#include <QString>
#include <memory>
#include <string>

#include "desktop/main_window_model.hpp"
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

}  // namespace quenmar::test
