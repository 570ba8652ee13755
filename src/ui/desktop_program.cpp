#include "ui/desktop_program.hpp"

#include <QApplication>
#include <QFileInfo>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/desktop_server.hpp"
#include "journal/job_journal.hpp"
#include "desktop/main_window_model.hpp"
#include "help/desktop.hpp"
#include "platform/errors.hpp"
#include "platform/process_limits.hpp"
#include "ui/desktop_look.hpp"
#include "ui/form_principal.hpp"
#include "ui/message_box.hpp"
#include "ui/single_instance.hpp"

namespace quenmar::ui {
namespace {

constexpr const char* kUsage = help::desktop;

QString title_of(const char* argv0) {
  return QString::fromStdString(quenmar::application_title(
      QFileInfo(QString::fromLocal8Bit(argv0)).fileName().toStdString()));
}

// The database connections' notices (a missing Firebird client library) in a
// box on the window thread, whichever session thread opens a connection.
// `target` is the application object: it lives as long as the server does.
class WindowThreadReporter final : public Reporter {
 public:
  WindowThreadReporter(QObject* target, QString caption)
      : target_(target), caption_(std::move(caption)) {}
  void report(const std::string& message) override {
    QMetaObject::invokeMethod(
        target_,
        [caption = caption_, text = QString::fromStdString(message)] {
          MessageBox::show(nullptr, QMessageBox::NoIcon, caption, text);
        },
        Qt::QueuedConnection);
  }

 private:
  QObject* target_;
  QString caption_;
};

}  // namespace

int run_desktop_program(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  StartOptions options;
  try {
    options = parse_start_options(args);
  } catch (const std::exception& e) {
    // Before anything exists: no lock, no window, no server.
    const std::string text = error_report_text(failure_text(e));
    std::cerr << "QuenmarDatasnapPrinter: " << text << "\n";
    // Without a display there is no box to show: the message above is all.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
      return 1;
    QApplication app(argc, argv);
    MessageBox::show(nullptr, QMessageBox::Critical, QStringLiteral("Application Error"),
                     QString::fromStdString(text));
    return 1;
  }
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }
  // A peer that goes away mid-reply is an error of that connection only.
  std::signal(SIGPIPE, SIG_IGN);
  // A printer path on a size-limited file system fails its print with a
  // message instead of ending the program.
  ignore_file_size_signal();
  if (options.delay_seconds > 0)
    std::this_thread::sleep_for(std::chrono::seconds(options.delay_seconds));

  QApplication app(argc, argv);
  // The window hides into the tray and message boxes may be the only window:
  // the program ends when the main window closes, never on its own.
  QApplication::setQuitOnLastWindowClosed(false);
  set_application_title(title_of(argv[0]));
  install_tahoma();

  SingleInstance instance;
  const SingleInstance::Start start = instance.acquire();
  if (start == SingleInstance::Start::refused) {
    std::cerr << "QuenmarDatasnapPrinter: " << instance.problem().toStdString() << "\n";
    MessageBox::show(nullptr, QMessageBox::Critical, application_title(), instance.problem());
    return 1;
  }
  if (start == SingleInstance::Start::second) {
    MessageBox::show(nullptr, QMessageBox::NoIcon, QStringLiteral("ATENÇÃO"),
                     QStringLiteral("UM EXECUTÁVEL DO SISTEMA JÁ ESTA EM EXECUÇÃO."));
    if (!instance.ask_first_copy_to_restore())
      std::cerr << "QuenmarDatasnapPrinter: the running copy (pid " << instance.holder_pid()
                << ") did not answer\n";
    return 0;
  }

  WindowThreadReporter database_reporter(&app, title_of(argv[0]));
  // The job journal in the program's own data folder.
  DesktopServer server({}, &database_reporter, desktop_journal_path());
  TFormPrincipal FormPrincipal(server);
  FormPrincipal.set_start_options(options);
  FormPrincipal.set_restore_source(&instance);
  QObject::connect(&FormPrincipal, &TFormPrincipal::ended, &app, &QCoreApplication::quit,
                   Qt::QueuedConnection);
  FormPrincipal.show();
  const int code = app.exec();
  server.stop();
  return code;
}

}  // namespace quenmar::ui
