// The desktop windows' logic, offscreen: the main window's states and
// handlers and the configuration dialog, driven through the real widgets
// (found by their component names) with a real server container on free
// ports. Message boxes are answered by script and recorded.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "desktop/desktop_server.hpp"
#include "platform/errors.hpp"
#include "platform/net_address.hpp"
#include "platform/text.hpp"
#include "printing/print_engine.hpp"
#include "settings/scrambler.hpp"
#include "settings/settings_file.hpp"
#include "support/desktop_start.hpp"
#include "support/desktop_support.hpp"
#include "support/temp_dir.hpp"
#include "ui/desktop_look.hpp"
#include "ui/form_principal.hpp"
#include "ui/form_server_config.hpp"
#include "ui/message_box.hpp"
#include "ui/printers.hpp"
#include "ui/single_instance.hpp"

using namespace quenmar;
using namespace quenmar::ui;
using quenmar::test::TempDir;

namespace {

// The caption expected on message boxes and the tray icon's tooltip. The window's own title bar
// reads differently, as showSequence checks.
const QString kTitle = QStringLiteral("Quenmardatasnapprinter");

// The length is passed on, so the view needs no terminating zero. The bytes must be UTF-8; lines
// of the settings file are cp1252, which agrees with it only for plain ASCII text.
QString q(std::string_view s) {
  return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Searches the whole tree below the parent for a widget with both this type and this object name.
// A miss ends the test program through qFatal, so callers can use the result without a null check;
// renaming a component therefore stops the run here, with its name printed.
template <class W>
W* child(QObject* parent, const char* name) {
  W* w = parent->findChild<W*>(QString::fromLatin1(name));
  if (!w) qFatal("no widget %s", name);
  return w;
}

QString label(QObject* parent, const char* name) {
  return child<QLabel>(parent, name)->text();
}

// The last box shown, as "icon|caption|text".
QString last_box() {
  // The boxes are recorded in one list for the whole process, not per window. With none recorded
  // the result is an empty string, which can't equal anything box() builds, since that has at
  // least its two bars.
  const auto& shown = MessageBox::shown();
  if (shown.isEmpty()) return {};
  const auto& b = shown.last();
  return QString::number(static_cast<int>(b.icon)) + '|' + b.caption + '|' + b.text;
}

// Builds the expected value in the same format as last_box(), so the two must change together. For
// example, a Critical icon (3) gives "3|Quenmardatasnapprinter|" followed by the text.
QString box(QMessageBox::Icon icon, const QString& caption, const QString& text) {
  return QString::number(static_cast<int>(icon)) + '|' + caption + '|' + text;
}

// The server of a dialog test: records what Apply does to it.
struct RecordingServer final : ServerControl {
  bool started() const override { return running; }
  // Each call adds its name, so the string holds the order as well as the number: a restart reads
  // "stop;start;". A test that sets the running flag directly leaves the string empty.
  void stop() override { calls += "stop;", running = false; }
  void start() override { calls += "start;", running = true; }
  bool running = false;
  QString calls;
};

}  // namespace

// The fixture behind every test. init() gives each data row a fresh folder and free port; a test
// then writes servidor.cfg with configure(), builds server and window with create(), or does both
// and shows the window with open(). Tests act through clicks, menu triggers and keys, then compare
// widgets, server state, balloon text and recorded boxes. cleanup() takes everything down, so no
// row depends on the one before.
class DesktopWindowTest : public QObject {
  Q_OBJECT

 public:
  static void initMain() {
    // QTEST_MAIN calls initMain before it makes the QApplication, which is when Qt picks its
    // platform plugin. Set any later, such as in initTestCase, the variable would have no effect.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    test::provide_runtime_dir();
  }

 private:
  std::unique_ptr<TempDir> dir_;
  // Ends in a slash, so tests append file names to it directly.
  std::string folder_;
  // Written into servidor.cfg by configure(); a test that wants another printer must change it
  // before open().
  std::string printer_;
  std::unique_ptr<DesktopServer> server_;
  // Built on a reference to *server_, so it's declared after it and released before it.
  std::unique_ptr<TFormPrincipal> window_;
  // The HTTP port. A started server also listens on 10000 plus this number.
  int porta_ = 0;
  // A listening socket that occupies porta_ for the "port held" rows; -1 means none, and cleanup()
  // closes it.
  int held_ = -1;

  // The program's start: the server's parts, then the window (reading the
  // database location), as the program entry makes them.
  void create(StartOptions options = {}) {
    server_ = std::make_unique<DesktopServer>(folder_, nullptr);
    window_ = std::make_unique<TFormPrincipal>(*server_);
    // Must be set before the window is shown, because the automatic start acts during the showing.
    window_->set_start_options(options);
  }
  void configure(const std::string& usuario = "caixa", const std::string& senha = "segredo") {
    test::write_desktop_cfg(folder_, std::to_string(porta_), usuario, senha, printer_);
  }
  // Shows the window as the message loop does, with a configured server.
  void open(const std::string& setup = "ok", StartOptions options = {}) {
    // The setup names come from the data rows: "user missing" writes an empty user, "port held"
    // writes working settings but occupies the port, and any other text means a working setup.
    if (setup == "user missing")
      configure("");
    else
      configure();
    // Taken before the window is shown: with the automatic start the showing itself connects, and
    // the port has to be in use by then for the start to fail.
    if (setup == "port held") held_ = test::listen_on(porta_);
    create(options);
    window_->show();
    // A failed check here returns from open() only. The calling test is marked as failed but goes
    // on with its next line.
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }
  bool started() const { return server_->started(); }
  void connect_now() {
    // Goes through the real button rather than the server object, so the label, buttons and menu
    // also change to the connected state that later steps start from.
    QTest::mouseClick(child<QPushButton>(window_.get(), "BitBtnConectar"), Qt::LeftButton);
    QVERIFY(started());
  }
  QAction* action(const char* name) { return child<QAction>(window_.get(), name); }
  QColor status_colour() {
    return child<QLabel>(window_.get(), "LabelConectar")->palette().color(QPalette::WindowText);
  }
  QString full_status(const char* status) {
    // The two strings go in with one arg() call, which leaves %3 for the port in the second.
    // Replaced in a single pass, neither string can have its own text mistaken for a place marker.
    return QStringLiteral("Status: %1 | IP: %2:%3")
        .arg(QString::fromLatin1(status), QString::fromStdString(first_ipv4_address()))
        .arg(porta_);
  }

 private slots:
  void initTestCase() { test::set_desktop_look(); }

  void init() {
    // The recorded boxes and the dialog's store below live outside the fixture, so without these
    // two resets one row would see what an earlier one left behind.
    MessageBox::clearShown();
    config_dialog_store() = {};
    dir_ = std::make_unique<TempDir>();
    folder_ = dir_->path().string() + "/";
    // An ordinary file stands in for the printer device, so testReceipt can read back the exact
    // bytes that were printed.
    printer_ = dir_->file("impressora.txt");
    test::write_sys_info(folder_);
    // Chosen afresh for each row and before any configure(), which copies the number into
    // servidor.cfg.
    porta_ = test::free_porta();
    QVERIFY(porta_ > 0);
  }

  // Runs after each row, also after a failed one. The window goes before the server it refers to,
  // and the folder goes last because both work with files in it.
  void cleanup() {
    window_.reset();
    server_.reset();
    if (held_ >= 0) ::close(held_);
    held_ = -1;
    dir_.reset();
  }

  void showSequence() {
    open();
    QCOMPARE(label(window_.get(), "LabelNumeroIP"), QString::fromStdString(first_ipv4_address()));
    QCOMPARE(label(window_.get(), "LabelNumeroPorta"), QString::number(porta_));
    QCOMPARE(label(window_.get(), "LabelConectar"), QStringLiteral("Desconectado"));
    // Until the first connect or disconnect the status text keeps the window's normal colour;
    // green (0, 128, 0) and red (255, 0, 0) appear only after one of them.
    QCOMPARE(status_colour(), window_->palette().color(QPalette::WindowText));
    QVERIFY(child<QPushButton>(window_.get(), "BitBtnConectar")->isVisible());
    QVERIFY(!child<QPushButton>(window_.get(), "BitBtnDesconectar")->isVisible());
    QVERIFY(!window_->TrayIcon1->isVisible());
    // Both entries start enabled. Only a connect or disconnect makes the menu one-sided.
    QVERIFY(action("Conectar1")->isEnabled() && action("Desconectar1")->isEnabled());
    QCOMPARE(window_->windowTitle(), QStringLiteral("Quenmar Datasnap Printer Server"));
    QCOMPARE(window_->TrayIcon1->toolTip(), kTitle);
    // Centred on the screen.
    const QPoint centre = window_->screen()->availableGeometry().center();
    // manhattanLength adds the horizontal and vertical distance, so being one pixel off both ways
    // counts as 2. The allowance of 4 covers rounding when sizes are halved.
    QVERIFY((window_->frameGeometry().center() - centre).manhattanLength() <= 4);
    QVERIFY(MessageBox::shown().isEmpty());
    // The tray menu: its items in order, separators included.
    QStringList items;
    // Each entry becomes name=text, with "-" for a separator, so a moved, missing or extra entry
    // shows up in one comparison.
    for (QAction* a : window_->PopupMenu1->actions())
      items << a->objectName() + '=' + (a->isSeparator() ? QStringLiteral("-") : a->text());
    QCOMPARE(items, QStringList({"Abrir1=Abrir", "N2=-", "Conectar1=Conectar",
                                 "Desconectar1=Desconectar", "ImprimirTeste1=Imprimir teste",
                                 "ReimprimirUltimo1=Reimprimir último", "N1=-", "Sair1=Sair"}));
  }

  // The tray menu's test receipt, with the server stopped: printed on the
  // configured printer, the entry disabled until it is done; a success goes
  // to the balloon, a failure to a message box.
  void testReceipt_data() {
    QTest::addColumn<bool>("printable");
    QTest::newRow("printed") << true;
    QTest::newRow("printer path missing") << false;
  }
  void testReceipt() {
    QFETCH(bool, printable);
    // Must come before open(), which writes the path to servidor.cfg. The folder "sem-pasta"
    // doesn't exist, so the file can't be created and the print fails.
    if (!printable) printer_ = dir_->file("sem-pasta/impressora.txt");
    open();
    QAction* entry = action("ImprimirTeste1");
    entry->trigger();
    // Still disabled when trigger() returns, so the job is not finished inside the handler. The
    // next line runs the event loop until the entry comes back or the wait times out.
    QVERIFY(!entry->isEnabled());
    QTRY_VERIFY(entry->isEnabled());
    QVERIFY(!started());
    if (printable) {
      const std::string bytes = test::read_file(printer_);
      // The file holds cp1252 bytes, not UTF-8: C3 is the single byte for "Ã" and, below, E3 is
      // the one for "ã". The hex escapes end where they should because the following "O" and "o"
      // are not hex digits.
      QVERIFY(bytes.starts_with(std::string(48, '=') + "\r\nTESTE DE IMPRESS\xC3O\r\n"));
      QVERIFY(bytes.find("\r\nTabela de caracteres: 1252 (padr\xE3o)\r\nComando: nenhum\r\n") !=
              std::string::npos);
      QCOMPARE(q(window_->model().balloon_text),
               QStringLiteral("Impressão de teste: Realizada com sucesso."));
      QVERIFY2(MessageBox::shown().isEmpty(), qPrintable(last_box()));
    } else {
      QCOMPARE(MessageBox::shown().size(), 1);
      // Only the start is compared; what follows the carriage return is left open.
      QVERIFY2(last_box().startsWith(box(QMessageBox::NoIcon, kTitle,
                                         "Impressão de teste: Erro: Ao abrir dispositivo de "
                                         "impressao.\r")),
               qPrintable(last_box()));
      // An empty balloon proves that a failure is reported in one place only, the box.
      QCOMPARE(q(window_->model().balloon_text), QString());
    }
  }

  // Connect from the window's button or the tray menu, for each outcome of
  // the start; every row ends in the state the table of states gives.
  void connect_data() {
    QTest::addColumn<QString>("via");
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("box");   // "", "missing" or "error"
    QTest::addColumn<QString>("menu");  // Conectar1/Desconectar1 enabled
    // Empty when no balloon is expected; "full Conectado" stands for full_status("Conectado"),
    // whose address and port are known only once the row runs.
    QTest::addColumn<QString>("balloon");
    QTest::newRow("button") << "button"
                            << "ok" << true << ""
                            << "01"
                            << "";
    // From the button, a connect that doesn't succeed leaves both menu entries enabled, as they
    // were when the window was first shown.
    QTest::newRow("button, user missing") << "button"
                                          << "user missing" << false << "missing"
                                          << "11"
                                          << "";
    QTest::newRow("button, port held") << "button"
                                       << "port held" << false << "error"
                                       << "11"
                                       << "";
    QTest::newRow("tray") << "tray"
                          << "ok" << true << ""
                          << "01"
                          << "full Conectado";
    // The tray menu shows itself connected whatever the connect did...
    QTest::newRow("tray, user missing") << "tray"
                                        << "user missing" << false << "missing"
                                        << "01"
                                        << "full Desconectado";
    // ...unless the start raised an error, which ends the handler.
    QTest::newRow("tray, port held") << "tray"
                                     << "port held" << false << "error"
                                     << "11"
                                     << "";
  }
  void connect() {
    QFETCH(QString, via);
    QFETCH(QString, setup);
    QFETCH(bool, connected);
    QFETCH(QString, box);
    QFETCH(QString, menu);
    QFETCH(QString, balloon);
    open(setup.toStdString());
    // Drops whatever opening the window may have recorded, so the counts below belong to the
    // connect alone.
    MessageBox::clearShown();
    if (via == "button")
      QTest::mouseClick(child<QPushButton>(window_.get(), "BitBtnConectar"), Qt::LeftButton);
    else
      action("Conectar1")->trigger();

    QCOMPARE(started(), connected);
    QCOMPARE(label(window_.get(), "LabelConectar"),
             connected ? QStringLiteral("Conectado") : QStringLiteral("Desconectado"));
    if (connected) QCOMPARE(status_colour(), QColor(0, 128, 0));
    QCOMPARE(child<QPushButton>(window_.get(), "BitBtnConectar")->isVisible(), !connected);
    QCOMPARE(child<QPushButton>(window_.get(), "BitBtnDesconectar")->isVisible(), connected);
    // Two digits joined as text, Conectar1 first: "01" is the connected look, "10" the
    // disconnected one and "11" the untouched start.
    QCOMPARE(QString::number(action("Conectar1")->isEnabled()) +
                 QString::number(action("Desconectar1")->isEnabled()),
             menu);
    // section(' ', 1) keeps what follows the first space, so "full Desconectado" becomes
    // "Desconectado" before full_status() adds address and port.
    if (balloon.isEmpty())
      QCOMPARE(q(window_->model().balloon_text), QString());
    else
      QCOMPARE(q(window_->model().balloon_text), full_status(balloon.section(' ', 1).toLatin1()));
    if (box.isEmpty()) {
      QVERIFY2(MessageBox::shown().isEmpty(), qPrintable(last_box()));
    } else if (box == "missing") {
      // The data column named box hides the helper function inside this test, so the helper needs
      // the leading colons.
      QCOMPARE(last_box(),
               ::box(QMessageBox::NoIcon, kTitle,
                     "Configurações do servidor ainda não definidas, favor verificar."));
    } else {
      // The error box: the application's title, the error with a full stop.
      QCOMPARE(MessageBox::shown().size(), 1);
      const auto& shown = MessageBox::shown().last();
      QCOMPARE(shown.icon, QMessageBox::Critical);
      QCOMPARE(shown.caption, kTitle);
      QVERIFY2(shown.text.contains(QString::number(porta_)) && shown.text.endsWith('.'),
               qPrintable(shown.text));
      // The system's reason in Portuguese, with nothing of the C library's after it.
      QCOMPARE(shown.text,
               QStringLiteral("Não foi possível abrir a porta %1 (HTTP): Endereço já em uso.")
                   .arg(porta_));
    }
    if (connected) {
      QVERIFY(test::accepts(porta_));
      // The second listener's port is worked out from the first: 4321 gives 14321. The free port
      // must therefore be at most 55535 for the sum to stay within the port range.
      QVERIFY(test::accepts(10000 + porta_));
    }
  }

  void disconnect_data() {
    QTest::addColumn<bool>("connected_first");
    QTest::addColumn<QString>("via");
    QTest::newRow("button") << true << "button";
    QTest::newRow("tray") << true << "tray";
    // Disconnecting with nothing connected still runs the handler: the status turns red and
    // Desconectar1 becomes disabled, although the server was already stopped.
    QTest::newRow("tray, while disconnected") << false << "tray";
  }
  void disconnect() {
    QFETCH(bool, connected_first);
    QFETCH(QString, via);
    open();
    if (connected_first) connect_now();
    if (via == "button")
      QTest::mouseClick(child<QPushButton>(window_.get(), "BitBtnDesconectar"), Qt::LeftButton);
    else
      action("Desconectar1")->trigger();
    QVERIFY(!started());
    QCOMPARE(label(window_.get(), "LabelConectar"), QStringLiteral("Desconectado"));
    QCOMPARE(status_colour(), QColor(255, 0, 0));
    QVERIFY(child<QPushButton>(window_.get(), "BitBtnConectar")->isVisible());
    QVERIFY(!child<QPushButton>(window_.get(), "BitBtnDesconectar")->isVisible());
    QVERIFY(action("Conectar1")->isEnabled());
    QVERIFY(!action("Desconectar1")->isEnabled());
    // Only the tray route is checked for a balloon, and its text is the short one, without address
    // and port.
    if (via == "tray")
      QCOMPARE(q(window_->model().balloon_text), QStringLiteral("Status: Desconectado"));
    // Both listeners must be gone, not just the started flag cleared.
    QVERIFY(!test::accepts(porta_));
    QVERIFY(!test::accepts(10000 + porta_));
    QVERIFY(MessageBox::shown().isEmpty());
  }

  void configurationWhileConnected() {
    open();
    connect_now();
    QTest::mouseClick(child<QPushButton>(window_.get(), "BitBtnConfiguracao"), Qt::LeftButton);
    QCOMPARE(last_box(), box(QMessageBox::NoIcon, kTitle, "Desconecte primeiro."));
    // Finding no dialog among the window's children shows that the click ended with the message
    // and nothing was opened behind it.
    QVERIFY(!window_->findChild<TFormServerConfig*>());
    QVERIFY(started());
  }

  // While disconnected the dialog opens modally; the settings are loaded
  // again once it closes.
  void configurationWhileDisconnected() {
    open();
    const int new_porta = test::free_porta();
    // A failed check inside the lambda leaves only the lambda. This flag tells the test whether
    // the dialog was really found and driven.
    bool seen = false;
    // Queued before the click, because the click doesn't return until the modal dialog closes. The
    // lambda runs in the dialog's own event loop.
    QTimer::singleShot(0, this, [&] {
      auto* dialog = qobject_cast<TFormServerConfig*>(QApplication::activeModalWidget());
      QVERIFY(dialog);
      seen = true;
      QCOMPARE(child<QLineEdit>(dialog, "EditPorta")->text(), QString::number(porta_));
      child<QLineEdit>(dialog, "EditPorta")->setText(QString::number(new_porta));
      QTest::mouseClick(child<QPushButton>(dialog, "BitBtnAplicar"), Qt::LeftButton);
    });
    QTest::mouseClick(child<QPushButton>(window_.get(), "BitBtnConfiguracao"), Qt::LeftButton);
    QVERIFY(seen);
    QCOMPARE(label(window_.get(), "LabelNumeroPorta"), QString::number(new_porta));
    // The label and the server's container must both carry the new port: reloading only the
    // display would leave the next connect on the old one.
    QCOMPARE(server_->container().http_port(), new_porta);
    // The dialog is gone once closed, so repeated use doesn't pile up children below the window.
    QVERIFY(!window_->findChild<TFormServerConfig*>());
  }

  // Without servidor.cfg the dialog comes back after Cancel until Apply
  // writes the file; then the load completes.
  void missingFileOpensTheDialogUntilWritten() {
    // create() and not open(), because open() would write servidor.cfg and the dialog would not
    // appear.
    create();
    int showings = 0;
    // A named std::function, so the lambda can queue itself again. It's captured by reference and
    // must outlive every queued call; show() below returns only after the dialogs are done.
    std::function<void()> answer = [&] {
      auto* dialog = qobject_cast<TFormServerConfig*>(QApplication::activeModalWidget());
      // If the dialog isn't up yet, the step tries again in 10 ms instead of failing.
      if (!dialog) {
        QTimer::singleShot(10, this, answer);
        return;
      }
      ++showings;
      if (showings == 1) {
        QTest::mouseClick(child<QPushButton>(dialog, "BitBtnCancelar"), Qt::LeftButton);
        // Queued again after Cancel, since each showing of the dialog runs its own event loop and
        // needs a new answer; without it the second dialog would wait for ever.
        QTimer::singleShot(0, this, answer);
        return;
      }
      child<QLineEdit>(dialog, "EditUsuario")->setText("caixa");
      QTest::mouseClick(child<QPushButton>(dialog, "BitBtnAplicar"), Qt::LeftButton);
    };
    QTimer::singleShot(0, this, answer);
    window_->show();
    // Checked straight after show(), which shows that the whole cancel-and-ask-again loop runs
    // inside the showing.
    QCOMPARE(showings, 2);
    // Only the user was typed in; 211 is the port the dialog offers when there is no file. The
    // user comes back in capitals on the next line.
    QCOMPARE(label(window_.get(), "LabelNumeroPorta"), QStringLiteral("211"));
    QCOMPARE(window_->holder().settings()->Usuario, std::string("CAIXA"));
  }

  // A folder named servidor.cfg takes no file: Apply says why, and leaving
  // the dialog ends the loop with the reason instead of showing it again.
  void folderNamedLikeTheFileLetsTheUserLeave() {
    const QString cfg = QString::fromStdString(folder_ + kSettingsFileName);
    // A folder of that name exists but can't be opened for writing as a file, which gives the
    // system error EISDIR used below.
    QVERIFY(QDir().mkdir(cfg));
    create();
    int showings = 0;
    QStringList boxes;
    // Answers each showing of the dialog; stops with the test.
    QTimer poller;
    poller.setInterval(10);
    QObject::connect(&poller, &QTimer::timeout, this, [&] {
      auto* dialog = qobject_cast<TFormServerConfig*>(QApplication::activeModalWidget());
      // The timer keeps firing between and after showings, so ticks without a visible dialog are
      // ignored and not counted.
      if (!dialog || !dialog->isVisible()) return;
      if (++showings >= 3) {
        // The old loop: end it by making the file writable, and fail below.
        QDir().rmdir(cfg);
        child<QLineEdit>(dialog, "EditUsuario")->setText("caixa");
        QTest::mouseClick(child<QPushButton>(dialog, "BitBtnAplicar"), Qt::LeftButton);
        return;
      }
      // Cleared before Apply, so the box noted two lines below is the one Apply itself raised.
      MessageBox::clearShown();
      QTest::mouseClick(child<QPushButton>(dialog, "BitBtnAplicar"), Qt::LeftButton);
      boxes << last_box();
      // A failed write keeps the dialog open with what was typed; only Cancel leaves it.
      QVERIFY(dialog->isVisible());
      QTest::mouseClick(child<QPushButton>(dialog, "BitBtnCancelar"), Qt::LeftButton);
    });
    poller.start();
    MessageBox::clearShown();
    window_->show();
    QCOMPARE(showings, 1);
    // The expected reason comes from the same function for the same error number, so the wording
    // isn't repeated here.
    const QString reason = q(system_message(EISDIR));
    QCOMPARE(boxes, QStringList{box(QMessageBox::Critical, kTitle, reason + " (" + cfg + ")")});
    // This second box comes after the dialog has been left. It is a full sentence with the path
    // and the reason, while Apply's box above had only the reason and the path in brackets.
    QCOMPARE(last_box(),
             box(QMessageBox::Critical, kTitle,
                 "Não é possível gravar o arquivo de configuração " + cfg + ": " + reason + "."));
    QVERIFY(window_->isVisible());
    QCOMPARE(label(window_.get(), "LabelConectar"), QStringLiteral("Desconectado"));
  }

  // Exit by the button, the tray menu and the close box, connected (answer
  // Yes or No) and disconnected (no question).
  void exit_data() {
    QTest::addColumn<QString>("via");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("ends");
    // Three ways out times three situations make nine rows. Disconnected rows carry NoButton,
    // which means that no answer is prepared because no question may appear.
    for (const char* via : {"Sair", "Sair1", "close"}) {
      QTest::addRow("%s, connected, Yes", via) << via << true << int(QMessageBox::Yes) << true;
      QTest::addRow("%s, connected, No", via) << via << true << int(QMessageBox::No) << false;
      QTest::addRow("%s, disconnected", via) << via << false << int(QMessageBox::NoButton) << true;
    }
  }
  void exit() {
    QFETCH(QString, via);
    QFETCH(bool, connected);
    QFETCH(int, answer);
    QFETCH(bool, ends);
    open();
    if (connected) connect_now();
    // Set up before the exit, since a spy only counts signals sent after it exists.
    QSignalSpy ended(window_.get(), &TFormPrincipal::ended);
    MessageBox::clearShown();
    if (answer != QMessageBox::NoButton)
      MessageBox::setNextAnswer(static_cast<QMessageBox::StandardButton>(answer));
    if (via == "Sair")
      QTest::mouseClick(child<QPushButton>(window_.get(), "BitBtnSair"), Qt::LeftButton);
    else if (via == "Sair1")
      action("Sair1")->trigger();
    else
      window_->close();

    QCOMPARE(ended.count(), ends ? 1 : 0);
    QCOMPARE(window_->isVisible(), !ends);
    // "No" must leave the server running; each exit that goes through leaves it stopped.
    QCOMPARE(started(), connected && !ends);
    if (!connected) {
      QVERIFY(MessageBox::shown().isEmpty());
      return;
    }
    // Asked once, also when the button's Yes is followed by the close.
    QCOMPARE(MessageBox::shown().size(), 1);
    const auto& question = MessageBox::shown().first();
    QCOMPARE(question.icon, QMessageBox::Question);
    QCOMPARE(question.caption, QStringLiteral("Finalizar Servidor"));
    QCOMPARE(question.text,
             QStringLiteral("O servidor está conectado, deseja desconectar o servidor?"));
    QCOMPARE(question.buttons, QMessageBox::Yes | QMessageBox::No);
    // With Yes as the default, pressing Enter in the question stops the server and exits.
    QCOMPARE(question.default_button, QMessageBox::Yes);
  }

  // Offscreen has no notification area: minimising keeps the window
  // minimised (reachable in the taskbar) instead of hiding it; the balloon
  // text follows the state.
  void minimiseWithoutTray_data() {
    QTest::addColumn<bool>("connected");
    QTest::newRow("connected") << true;
    QTest::newRow("disconnected") << false;
  }
  void minimiseWithoutTray() {
    QFETCH(bool, connected);
    // A precondition of the test: where a notification area exists, the window would follow the
    // other path and hide.
    QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
    open();
    if (connected) connect_now();
    window_->showMinimized();
    QTest::qWait(20);
    // Qt still counts a minimised window as visible, while a hidden one is not, so these two
    // checks together tell the cases apart.
    QVERIFY(window_->isVisible());
    QVERIFY(window_->isMinimized());
    QCOMPARE(q(window_->model().balloon_text),
             connected ? full_status("Conectado") : QStringLiteral("Status: Desconectado"));
  }

  // "/a": connects on the showing, then Timer1 sends the window away (here,
  // without a tray, into the taskbar); a failure stops the step.
  void autoStart_data() {
    QTest::addColumn<QString>("setup");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("timer");
    QTest::addColumn<QString>("menu");
    QTest::newRow("working settings") << "ok" << true << true << "01";
    // The automatic start ends like the tray's connect: with the user missing the menu still shows
    // "01", and the timer still sends the window away.
    QTest::newRow("user missing") << "user missing" << false << true << "01";
    // The raised error ends the step before the menu changes and before the timer starts, so the
    // window stays in view with its error box.
    QTest::newRow("port held") << "port held" << false << false << "11";
  }
  void autoStart() {
    QFETCH(QString, setup);
    QFETCH(bool, connected);
    QFETCH(bool, timer);
    QFETCH(QString, menu);
    StartOptions options;
    options.auto_start = true;
    open(setup.toStdString(), options);
    QCOMPARE(started(), connected);
    QCOMPARE(window_->Timer1->isActive(), timer);
    QCOMPARE(QString::number(action("Conectar1")->isEnabled()) +
                 QString::number(action("Desconectar1")->isEnabled()),
             menu);
    if (timer) {
      QCOMPARE(window_->Timer1->interval(), 500);
      QVERIFY(window_->Timer1->isSingleShot());
      QTRY_VERIFY(window_->isMinimized());
      QVERIFY(window_->isVisible());
    } else {
      QCOMPARE(MessageBox::shown().last().icon, QMessageBox::Critical);
      // Longer than the timer's 500 ms, so a timer started by mistake would have minimised the
      // window by now.
      QTest::qWait(600);
      QVERIFY(window_->isVisible() && !window_->isMinimized());
    }
  }

  // The restore hook is installed on the first showing only, and a request
  // from another copy brings a hidden window back, normal and for good.
  void restoreRequest() {
    StartOptions options;
    options.auto_start = true;
    open("ok", options);
    // Tag becomes 1 on the first showing. It is compared again after the window has been hidden
    // and shown, where a second installation would have changed it.
    QCOMPARE(window_->model().Tag, 1);
    window_->hide();
    window_->restore_request();
    QVERIFY(window_->isVisible());
    QVERIFY(!window_->isMinimized());
    // The request must also stop the pending Timer1; otherwise the window would come back and be
    // minimised again within half a second. The 600 ms wait at the end covers that moment.
    QVERIFY(!window_->Timer1->isActive());
    QCOMPARE(window_->model().Tag, 1);
    QTest::qWait(600);
    QVERIFY(window_->isVisible());
  }

  void errorWhileReadingTheLocationIsShownAndTheWindowCreated() {
    // Removes the file that init() wrote, so reading the location fails while the window is being
    // created.
    std::remove((folder_ + "SYS_INFO.INI").c_str());
    configure();
    create();
    QCOMPARE(MessageBox::shown().size(), 1);
    QCOMPARE(MessageBox::shown().first().icon, QMessageBox::Critical);
    QVERIFY(MessageBox::shown().first().text.contains("SYS_INFO.INI"));
    QVERIFY(MessageBox::shown().first().text.endsWith('.'));
    window_->show();
    // The failed read isn't fatal: the settings are still found in the folder and loaded on
    // showing.
    QCOMPARE(label(window_.get(), "LabelNumeroPorta"), QString::number(porta_));
  }

  // The dialog: filling from the file, through the widgets.
  void dialogFill_data() {
    QTest::addColumn<QStringList>("lines");  // empty: no file
    QTest::addColumn<QString>("expected");
    // Thirteen fields in the order dialogFill() collects them: port, user, password, minimise,
    // mode, printer label, visible panel, three spin boxes, ticked boxes, printer type and printer
    // name.
    const QString initial = "211||||thermal|Caminho Impressora:|P3|11|10|10|||";
    QTest::newRow("no file") << QStringList() << initial;
    // "-1" ticks the minimise box and mode "2" selects graphic. The password is shown in capitals
    // while the user keeps its case, and " EPSON " loses its blanks.
    QTest::newRow("graphic") << QStringList{"4321", "caixa", "segredo", "-1", "2", "PDF",    "14",
                                            "S",    "5",     "7",       "S",  "S", " EPSON "}
                             << "4321|caixa|SEGREDO|M|graphic|Nome Impressora:|P2|14|5|7|"
                                "CheckBox1,CheckCondensa,CheckCortar|EPSON|PDF";
    // Out-of-range sizes are drawn to the nearest limit: 50 becomes 20 and 1000 becomes 999. The
    // unreadable "abc" gives 10 without an error.
    QTest::newRow("thermal, limits")
        << QStringList{"211", "",    "",     "",  "1", "/dev/usb/lp0", "50",
                       "N",   "abc", "1000", "N", "S", "DARUMA"}
        << "211||||thermal|Caminho Impressora:|P3|20|10|999|CheckCortar|DARUMA|/dev/usb/lp0";
    // A conversion error stops the filling at its box: later boxes, the
    // mode's panels and the printer list stay as they were.
    QTest::newRow("minimise not a Boolean")
        << QStringList{"4321", "caixa", "segredo", "talvez", "2", "PDF",  "14",
                       "S",    "5",     "7",       "S",      "S", "EPSON"}
        << "4321|caixa|SEGREDO|error:'talvez' is not a valid boolean value.|thermal|Impressora:|"
           "P3|11|10|10|||";
    // The number is too large for an integer. The mode's button was already set by then, hence
    // "graphic", but the panels, the label and the printer name had not been reached, so they keep
    // their starting look.
    QTest::newRow("font size overflows")
        << QStringList{"4321", "caixa", "segredo", "0", "2", "PDF",  "99999999999",
                       "S",    "5",     "7",       "S", "S", "EPSON"}
        << "4321|caixa|SEGREDO|error:'99999999999' is not a valid integer value.|graphic|"
           "Impressora:|P3|11|10|10|||";
  }
  void dialogFill() {
    QFETCH(QStringList, lines);
    QFETCH(QString, expected);
    if (!lines.isEmpty()) {
      SettingsLines l;
      for (int i = 0; i < 13; ++i) {
        const std::string text = to_cp1252(lines[i].toStdString());
        // The first four lines (port, user, password, minimise) are stored scrambled and the other
        // nine as plain cp1252 text. An empty value stays an empty line.
        l[static_cast<std::size_t>(i)] = i < 4 && !text.empty() ? embaralha(text) : text;
      }
      write_settings_lines(folder_ + kSettingsFileName, l);
    }
    TFormServerConfig dialog(folder_, nullptr);
    // Shown before reading anything, because the panels' visibility below is true only inside a
    // visible dialog.
    dialog.show();
    QString minimise = child<QCheckBox>(&dialog, "CheckBoxMinimizar")->isChecked() ? "M" : "";
    // A filling error takes the place of the minimise field, so one expected string covers both
    // kinds of row.
    if (!MessageBox::shown().isEmpty()) {
      QCOMPARE(MessageBox::shown().size(), 1);
      minimise = "error:" + MessageBox::shown().first().text;
    }
    QStringList ticked;
    for (const char* name : {"CheckBox1", "CheckCondensa", "CheckCortar"})
      if (child<QCheckBox>(&dialog, name)->isChecked()) ticked << QString::fromLatin1(name);
    const QStringList got{
        child<QLineEdit>(&dialog, "EditPorta")->text(),
        child<QLineEdit>(&dialog, "EditUsuario")->text(),
        child<QLineEdit>(&dialog, "EditSenha")->text(),
        minimise,
        child<QRadioButton>(&dialog, "RadioButton2")->isChecked() ? "graphic" : "thermal",
        label(&dialog, "Label3"),
        child<QWidget>(&dialog, "Panel2")->isVisible() ? "P2" : "P3",
        QString::number(child<QSpinBox>(&dialog, "SpinEdit1")->value()),
        QString::number(child<QSpinBox>(&dialog, "SpinEdit2")->value()),
        QString::number(child<QSpinBox>(&dialog, "SpinEdit3")->value()),
        ticked.join(','),
        child<QComboBox>(&dialog, "Tipo_impressora")->currentText(),
        child<QComboBox>(&dialog, "ComboBox1")->currentText()};
    QCOMPARE(got.join('|'), expected);
    QCOMPARE(child<QWidget>(&dialog, "Panel2")->isVisible(),
             !child<QWidget>(&dialog, "Panel3")->isVisible());
    QCOMPARE(label(&dialog, "LabelNumeroIP"), QString::fromStdString(first_ipv4_address()));

    // The printer list: CUPS's queues, then one blank item; none after an error.
    auto* printers = child<QComboBox>(&dialog, "ComboBox1");
    QStringList items;
    for (int i = 0; i < printers->count(); ++i) items << printers->itemText(i);
    QStringList want;
    if (!expected.contains("error:")) {
      // Asked from the same machine at run time, so the test passes with any set of queues, also
      // with none.
      for (const auto& name : cups_printer_names()) want << QString::fromStdString(name);
      want << " ";
    }
    QCOMPARE(items, want);
  }

  // Apply writes the boxes as the thirteen lines and restarts a running
  // server only when port, user or password changed.
  void dialogApply_data() {
    QTest::addColumn<bool>("running");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("calls");
    QTest::newRow("running, port") << true << "port"
                                   << "stop;start;";
    // Only the case differs and the stored user is CAIXA either way, yet the server restarts: the
    // typed text counts as a change.
    QTest::newRow("running, user case") << true << "user"
                                        << "stop;start;";
    QTest::newRow("running, password") << true << "password"
                                       << "stop;start;";
    QTest::newRow("running, printing only") << true << "printing"
                                            << "";
    QTest::newRow("stopped, port") << false << "port"
                                   << "";
  }
  void dialogApply() {
    QFETCH(bool, running);
    QFETCH(QString, change);
    QFETCH(QString, calls);
    test::write_desktop_cfg(folder_, "4321", "CAIXA", "SEGREDO", "/dev/usb/lp0");
    // Kept to show later that an untouched password is written back exactly as it was, still
    // scrambled.
    const SettingsLines before = read_settings_lines(folder_ + kSettingsFileName);
    RecordingServer server;
    // Set directly and not through start(), so the list of calls holds only what Apply causes.
    server.running = running;
    TFormServerConfig dialog(folder_, &server);
    dialog.show();
    if (change == "port") child<QLineEdit>(&dialog, "EditPorta")->setText("4322");
    if (change == "user") child<QLineEdit>(&dialog, "EditUsuario")->setText("caixa");
    if (change == "password") child<QLineEdit>(&dialog, "EditSenha")->setText("outra");
    if (change == "printing") {
      // The mode comes first, as it decides which panel and printer label are in use; the new
      // label confirms the switch.
      QTest::mouseClick(child<QRadioButton>(&dialog, "RadioButton2"), Qt::LeftButton);
      QCOMPARE(label(&dialog, "Label3"), QStringLiteral("Nome Impressora:"));
      // The blanks around the name are there to be trimmed: the file below must hold "PDF".
      child<QComboBox>(&dialog, "ComboBox1")->setEditText("  PDF  ");
      child<QSpinBox>(&dialog, "SpinEdit1")->setValue(16);
      child<QCheckBox>(&dialog, "CheckBox1")->setChecked(true);
      child<QSpinBox>(&dialog, "SpinEdit2")->setValue(25);
      child<QSpinBox>(&dialog, "SpinEdit3")->setValue(0);
      child<QCheckBox>(&dialog, "CheckBoxMinimizar")->setChecked(true);
    }
    QTest::mouseClick(child<QPushButton>(&dialog, "BitBtnAplicar"), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Accepted));
    QCOMPARE(server.calls, calls);

    const SettingsLines l = read_settings_lines(folder_ + kSettingsFileName);
    QCOMPARE(q(unscrambled_text(l[0])), change == "port" ? "4322" : "4321");
    QCOMPARE(q(unscrambled_text(l[1])), QStringLiteral("CAIXA"));
    if (change == "password")
      QCOMPARE(q(unscrambled_text(l[2])), QStringLiteral("OUTRA"));
    else
      QCOMPARE(l[2], before[2]);  // byte for byte
    const bool p = change == "printing";
    // The minimise line stores true as "-1" and false as "0", unlike the later ticks, which use
    // "S" and "N".
    QCOMPARE(q(unscrambled_text(l[3])), p ? "-1" : "0");
    const QStringList rest{q(l[4]), q(l[5]),  q(l[6]),  q(l[7]), q(l[8]),
                           q(l[9]), q(l[10]), q(l[11]), q(l[12])};
    // The last nine lines: mode, printer, SpinEdit1, CheckBox1, SpinEdit2, SpinEdit3,
    // CheckCondensa, CheckCortar and printer type. Unless the printing settings changed, they come
    // out as 1, the device path and the default sizes.
    QCOMPARE(rest.join('|'),
             p ? "2|PDF|16|S|25|0|N|N|EPSON" : "1|/dev/usb/lp0|11|N|10|10|N|N|EPSON");
  }

  void dialogCancelWritesNothing_data() {
    QTest::addColumn<bool>("close_box");
    QTest::newRow("Cancelar") << false;
    QTest::newRow("close box") << true;
  }
  void dialogCancelWritesNothing() {
    QFETCH(bool, close_box);
    test::write_desktop_cfg(folder_, "4321", "CAIXA", "SEGREDO", "/dev/usb/lp0");
    const std::string before = test::read_file(folder_ + kSettingsFileName);
    RecordingServer server;
    // Marked as running, with port and password changed below: Apply would write and restart in
    // this state, so an unchanged file and no calls mean something.
    server.running = true;
    TFormServerConfig dialog(folder_, &server);
    dialog.show();
    child<QLineEdit>(&dialog, "EditPorta")->setText("4322");
    child<QLineEdit>(&dialog, "EditSenha")->setText("outra");
    if (close_box)
      dialog.close();
    else
      QTest::mouseClick(child<QPushButton>(&dialog, "BitBtnCancelar"), Qt::LeftButton);
    QCOMPARE(dialog.result(), int(QDialog::Rejected));
    QVERIFY(!dialog.isVisible());
    QCOMPARE(test::read_file(folder_ + kSettingsFileName), before);
    QCOMPARE(server.calls, QString());
  }

  // The port box: only digits and backspace are typed; leaving it checks
  // the port.
  void portBox_data() {
    QTest::addColumn<QString>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error");
    QTest::newRow("digit") << "21" << int(Qt::Key_5) << "215"
                           << "";
    QTest::newRow("backspace") << "211" << int(Qt::Key_Backspace) << "21"
                               << "";
    QTest::newRow("letter") << "211" << int(Qt::Key_A) << "211"
                            << "Digite apenas números.";
    // Enter is refused like a letter: the message appears, the text stays and the focus remains in
    // the box.
    QTest::newRow("Enter") << "211" << int(Qt::Key_Return) << "211"
                           << "Digite apenas números.";
    QTest::newRow("leave with 0") << "0" << int(Qt::Key_Tab) << "0"
                                  << "Esta Porta não é válida! (0 ~ 65536)";
    QTest::newRow("leave with 70000") << "70000" << int(Qt::Key_Tab) << "70000"
                                      << "Esta Porta não é válida! (0 ~ 65536)";
    QTest::newRow("leave with 65536") << "65536" << int(Qt::Key_Tab) << "65536"
                                      << "";
    // The conversion fails before any range can be checked, so the message is the one for a bad
    // integer.
    QTest::newRow("leave empty") << "" << int(Qt::Key_Tab) << ""
                                 << "'' is not a valid integer value.";
  }
  void portBox() {
    QFETCH(QString, start);
    QFETCH(int, key);
    QFETCH(QString, text);
    QFETCH(QString, error);
    TFormServerConfig dialog(folder_, nullptr);
    dialog.show();
    // Keys and focus need an active window. Without one, focusWidget() would not tell which box
    // has the focus.
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto* edit = child<QLineEdit>(&dialog, "EditPorta");
    edit->setFocus();
    // Setting the text from code doesn't pass through the key check, so a row can start from a
    // value like 70000 or from an empty box.
    edit->setText(start);
    MessageBox::clearShown();
    QTest::keyClick(edit, static_cast<Qt::Key>(key));
    QTest::qWait(10);
    QCOMPARE(edit->text(), text);
    if (error.isEmpty()) {
      QVERIFY2(MessageBox::shown().isEmpty(), qPrintable(last_box()));
      // After an accepted Tab the focus is in the next box; after an error it must be back in the
      // port box.
      if (key == Qt::Key_Tab)
        QCOMPARE(QApplication::focusWidget(), child<QWidget>(&dialog, "EditUsuario"));
    } else {
      QCOMPARE(last_box(), box(QMessageBox::Critical, kTitle, error));
      QCOMPARE(QApplication::focusWidget(), edit);
    }
  }

  // "Aplicar" clicked with the mouse leaves the focus in the port box, so no
  // check on leaving runs: Apply checks the port itself, says why, writes
  // nothing and gives the box the focus back.
  void dialogApplyChecksThePort_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("error");
    QTest::newRow("0") << "0"
                       << "Esta Porta não é válida! (0 ~ 65536)";
    QTest::newRow("70000") << "70000"
                           << "Esta Porta não é válida! (0 ~ 65536)";
    QTest::newRow("empty") << ""
                           << "'' is not a valid integer value.";
    QTest::newRow("65536") << "65536"
                           << "";
  }
  void dialogApplyChecksThePort() {
    QFETCH(QString, port);
    QFETCH(QString, error);
    test::write_desktop_cfg(folder_, "4321", "CAIXA", "SEGREDO", "/dev/usb/lp0");
    const std::string before = test::read_file(folder_ + kSettingsFileName);
    RecordingServer server;
    server.running = true;
    TFormServerConfig dialog(folder_, &server);
    dialog.show();
    QApplication::setActiveWindow(&dialog);
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    auto* edit = child<QLineEdit>(&dialog, "EditPorta");
    edit->setFocus();
    edit->setText(port);
    MessageBox::clearShown();
    QTest::mouseClick(child<QPushButton>(&dialog, "BitBtnAplicar"), Qt::LeftButton);
    QTest::qWait(10);
    if (error.isEmpty()) {
      QVERIFY2(MessageBox::shown().isEmpty(), qPrintable(last_box()));
      QCOMPARE(dialog.result(), int(QDialog::Accepted));
      // The port differs from the 4321 in the file, so accepting it also restarts the running
      // server.
      QCOMPARE(server.calls, QStringLiteral("stop;start;"));
      return;
    }
    QCOMPARE(MessageBox::shown().size(), 1);
    QCOMPARE(last_box(), box(QMessageBox::Critical, kTitle, error));
    QVERIFY(dialog.isVisible());
    QCOMPARE(QApplication::focusWidget(), edit);
    QCOMPARE(test::read_file(folder_ + kSettingsFileName), before);
    QCOMPARE(server.calls, QString());
  }

  // The lock and the socket live only in a folder of this user that no one
  // else may enter; any other folder is refused before anything is made in
  // it, with the reason.
  void instanceFolderMustBePrivate_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");
    QTest::newRow("own, 0700") << "0700"
                               << "";
    QTest::newRow("0755") << "0755"
                          << "pode ser aberta por outros usuários (permissões 0755)";
    QTest::newRow("0770") << "0770"
                          << "pode ser aberta por outros usuários (permissões 0770)";
    QTest::newRow("another user's") << "other"
                                    << "pertence a outro usuário";
    QTest::newRow("link to an own 0700 folder") << "link"
                                                << "é um link";
    QTest::newRow("a file") << "file"
                            << "não é uma pasta";
    QTest::newRow("missing") << "missing"
                             << "não existe";
  }
  void instanceFolderMustBePrivate() {
    QFETCH(QString, kind);
    QFETCH(QString, reason);
    const QString folder = QString::fromStdString(folder_ + "runtime");
    const QByteArray path = QFile::encodeName(folder);
    // Giving a folder to another user needs root, so this row is skipped for everyone else.
    if (kind == "other" && ::geteuid() != 0) QSKIP("making another user's folder needs root");
    if (kind == "link") {
      // The target meets every other rule, so the link itself is the only possible reason for the
      // refusal. The mode is set with chmod because mkdir's result depends on the umask.
      QVERIFY(QDir().mkdir(folder + "-target"));
      ::chmod(QFile::encodeName(folder + "-target").constData(), 0700);
      QVERIFY(QFile::link(folder + "-target", folder));
    } else if (kind == "file") {
      test::write_file(path.toStdString(), "");
      ::chmod(path.constData(), 0700);
    } else if (kind != "missing") {
      QVERIFY(QDir().mkdir(folder));
      ::chmod(path.constData(), kind == "0755" ? 0755 : kind == "0770" ? 0770 : 0700);
      // The mode stays 0700, so only the owner is wrong. The row runs as root, which could write
      // there anyway, so the refusal must come from the program's own check.
      if (kind == "other") QCOMPARE(::chown(path.constData(), 65534, 65534), 0);
    }
    SingleInstance instance(folder);
    const SingleInstance::Start start = instance.acquire();
    if (reason.isEmpty()) {
      QCOMPARE(start, SingleInstance::Start::first);
      QVERIFY(QFile::exists(instance.lock_path()));
      QVERIFY(QFile::exists(instance.socket_path()));
      // Tried while the first object still holds the folder. Two objects in one process are enough
      // to tell first from second.
      QCOMPARE(SingleInstance(folder).acquire(), SingleInstance::Start::second);
      return;
    }
    QCOMPARE(start, SingleInstance::Start::refused);
    QCOMPARE(instance.problem(),
             QStringLiteral("A pasta %1, onde o programa marca que já está em execução, %2. Use "
                            "uma pasta só sua, com permissões 0700 (indicada em "
                            "XDG_RUNTIME_DIR).")
                 .arg(folder, reason));
    // A lock made through the link would land in the target, so that is where to look.
    const QString target = kind == "link" ? folder + "-target" : folder;
    QVERIFY(!QFile::exists(target + "/ZR7.4APPSERVPRINT.lock"));
    QVERIFY(!QFile::exists(target + "/ZR7.4APPSERVPRINT"));
  }

  // Without XDG_RUNTIME_DIR: "runtime-<user>" in the temporary folder, made
  // private when missing; one another user made first is refused, and
  // neither the lock nor the socket goes anywhere else (the current folder,
  // the shared temporary folder).
  void instanceFolderWithoutRuntimeDir_data() {
    QTest::addColumn<bool>("made_by_another");
    QTest::newRow("missing: made private") << false;
    QTest::newRow("made first by another user") << true;
  }
  void instanceFolderWithoutRuntimeDir() {
    QFETCH(bool, made_by_another);
    if (made_by_another && ::geteuid() != 0) QSKIP("making another user's folder needs root");
    const QString temp = QString::fromStdString(folder_ + "tmp");
    QVERIFY(QDir().mkdir(temp));
    ::chmod(QFile::encodeName(temp).constData(), 01777);
    // Environment and current folder belong to the whole process. They are saved here because
    // later tests use them too.
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray tmpdir = qgetenv("TMPDIR");
    const QString cwd = QDir::currentPath();
    qunsetenv("XDG_RUNTIME_DIR");
    qputenv("TMPDIR", QFile::encodeName(temp));
    // Moved into the test's own folder, so a lock written to the current folder by mistake would
    // be found by the check at the end.
    QDir::setCurrent(QString::fromStdString(folder_));
    const passwd* user = ::getpwuid(::geteuid());
    const QString fallback = temp + "/runtime-" + QString::fromLocal8Bit(user->pw_name);
    if (made_by_another) {
      QVERIFY(QDir().mkdir(fallback));
      QCOMPARE(::chown(QFile::encodeName(fallback).constData(), 65534, 65534), 0);
      ::chmod(QFile::encodeName(fallback).constData(), 0700);
    }
    // Without an argument the object works out its folder from the environment, so the variables
    // have to be in place before this line.
    SingleInstance instance;
    const SingleInstance::Start start = instance.acquire();
    // Put back before any check runs: a failing check returns at once and would otherwise leave
    // the changed values to the following tests.
    qputenv("XDG_RUNTIME_DIR", runtime);
    // A null result means the variable was not set at all, so it is removed again and not left
    // behind empty.
    if (tmpdir.isNull())
      qunsetenv("TMPDIR");
    else
      qputenv("TMPDIR", tmpdir);
    QDir::setCurrent(cwd);

    QCOMPARE(instance.lock_path(), fallback + "/ZR7.4APPSERVPRINT.lock");
    QCOMPARE(start,
             made_by_another ? SingleInstance::Start::refused : SingleInstance::Start::first);
    QCOMPARE(QFile::exists(instance.lock_path()), !made_by_another);
    QFileInfo info(fallback);
    QCOMPARE(info.ownerId(), made_by_another ? 65534u : ::geteuid());
    // Qt keeps one hex digit per class of user, and 0x0077 selects group and others. Nothing left
    // under the mask means that only the owner has access.
    if (!made_by_another)
      QCOMPARE(info.permissions() & 0x0077, QFileDevice::Permissions());
    else
      QVERIFY(instance.problem().contains("pertence a outro usuário"));
    // Nothing anywhere else.
    QVERIFY(!QFile::exists(QString::fromStdString(folder_) + "ZR7.4APPSERVPRINT.lock"));
    QVERIFY(!QFile::exists(temp + "/ZR7.4APPSERVPRINT"));
    QVERIFY(!QFile::exists(temp + "/ZR7.4APPSERVPRINT.lock"));
  }

  void dialogTabOrder() {
    TFormServerConfig dialog(folder_, nullptr);
    dialog.show();
    // The controls Tab visits from `from`, by name.
    auto chain = [&](const char* from, int count) {
      QStringList names;
      // Follows Qt's circular focus chain and collects names until there are enough. Hidden
      // widgets, those Tab skips, unnamed ones and Qt's inner parts, whose names start with "qt_",
      // are passed over.
      for (QWidget* w = child<QWidget>(&dialog, from); names.size() < count;
           w = w->nextInFocusChain())
        if (w->isVisible() && (w->focusPolicy() & Qt::TabFocus) && !w->objectName().isEmpty() &&
            !w->objectName().startsWith("qt_"))
          names << w->objectName();
      return names.join(' ');
    };
    // Thirteen names for twelve controls: the repeated EditPorta at the end shows that Tab comes
    // round to the start.
    QCOMPARE(chain("EditPorta", 13),
             QStringLiteral("EditPorta EditUsuario EditSenha BitBtnAplicar BitBtnCancelar "
                            "CheckBoxMinimizar RadioButton1 RadioButton2 ComboBox1 CheckCondensa "
                            "CheckCortar Tipo_impressora EditPorta"));
    // Graphic mode swaps the panels, so the controls after ComboBox1 change from the thermal ticks
    // to the font and margin-side boxes of the other panel, and then wrap round to EditPorta.
    QTest::mouseClick(child<QRadioButton>(&dialog, "RadioButton2"), Qt::LeftButton);
    QCOMPARE(chain("ComboBox1", 6),
             QStringLiteral("ComboBox1 SpinEdit1 CheckBox1 SpinEdit2 SpinEdit3 EditPorta"));
  }
};

// Supplies main(). The include after it is needed because the class with Q_OBJECT is defined in a
// source file, so its generated code must be compiled in here.
QTEST_MAIN(DesktopWindowTest)
#include "desktop_window_test.moc"
