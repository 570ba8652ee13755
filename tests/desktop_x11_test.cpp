// The desktop program on a real X server with a tray host (run through
// tools/with-x-tray.sh): the tray icon, its balloon and menu, real clicks,
// printing over both transports from a connected window, and the built
// program as separate processes (the "/a" switch, the single instance).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTest>
#include <filesystem>
#include <memory>
#include <string>

#include "client/http_client.hpp"
#include "client/tcp_client.hpp"
#include "desktop/desktop_server.hpp"
#include "platform/errors.hpp"
#include "printing/print_engine.hpp"
#include "protocol/print_value.hpp"
#include "support/desktop_start.hpp"
#include "support/desktop_support.hpp"
#include "support/temp_dir.hpp"
#include "ui/desktop_look.hpp"
#include "ui/form_principal.hpp"
#include "ui/message_box.hpp"

using namespace quenmar;
using namespace quenmar::ui;
using quenmar::test::read_file;
using quenmar::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Generous: the machine may be loaded and the build may be a sanitizer one,
// where starting the program alone has taken more than 30 s. Only a failing
// case waits this long.
constexpr int kWaitMs = 120000;

// Runs xdotool; its standard output, or "" when it failed.
QString xdotool(const QStringList& args) {
  QProcess p;
  p.start(QStringLiteral("xdotool"), args);
  if (!p.waitForFinished(10000) || p.exitCode() != 0) return {};
  return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The ids of the viewable windows whose name matches `regex`.
QString visible_windows(const QString& regex) {
  return xdotool({"search", "--onlyvisible", "--name", regex});
}

// The main window on the screen. A program started with "/a" shows it, then
// takes it to the tray half a second later: a wait for "not on the screen"
// alone would pass before it is first shown.
bool main_window_shown() {
  return !visible_windows("^Quenmar Datasnap Printer Server$").isEmpty();
}

void click_at(QPoint p, int button = 1, int repeat = 1) {
  xdotool({"mousemove", QString::number(p.x()), QString::number(p.y()), "click", "--repeat",
           QString::number(repeat), "--delay", "80", QString::number(button)});
}

QWidget* balloon() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0 && w->isVisible()) return w;
  return nullptr;
}

QString balloon_texts() {
  QStringList texts;
  if (QWidget* b = balloon())
    for (QLabel* l : b->findChildren<QLabel*>()) texts << l->text();
  return texts.join('|');
}

template <class W>
W* child(QObject* parent, const char* name) {
  W* w = parent->findChild<W*>(QString::fromLatin1(name));
  if (!w) qFatal("no widget %s", name);
  return w;
}

}  // namespace

class DesktopX11Test : public QObject {
  Q_OBJECT

 public:
  static void initMain() { test::provide_runtime_dir(); }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string folder_;
  std::string printer_;
  int porta_ = 0;
  std::unique_ptr<DesktopServer> server_;
  std::unique_ptr<TFormPrincipal> window_;
  QList<QProcess*> programs_;

  void open_window(StartOptions options = {}) {
    test::write_desktop_cfg(folder_, std::to_string(porta_), "caixa", "segredo", printer_);
    server_ = std::make_unique<DesktopServer>(folder_, nullptr);
    window_ = std::make_unique<TFormPrincipal>(*server_);
    window_->set_start_options(options);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
  }

  // The built program in this test's folder (it reads servidor.cfg there).
  QString install_program() {
    for (const char* f : {"QuenmarDatasnapPrinter", "libquenmar_page.so"}) {
      std::error_code ec;
      fs::create_hard_link(fs::path(QUENMAR_BIN_DIR) / f, fs::path(folder_) / f, ec);
      if (ec) fs::copy_file(fs::path(QUENMAR_BIN_DIR) / f, fs::path(folder_) / f);
    }
    return QString::fromStdString(folder_ + "QuenmarDatasnapPrinter");
  }
  // `file_size_limit`: the file-size limit (RLIMIT_FSIZE) the program runs
  // under, in bytes; 0 leaves the test's own.
  QProcess* start_program(const QStringList& args, const QString& runtime,
                          rlim_t file_size_limit = 0) {
    auto* p = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    // The job journal in the test's folder, never the user's.
    env.insert("XDG_DATA_HOME", QString::fromStdString(folder_));
    p->setProcessEnvironment(env);
    if (file_size_limit > 0) {
      p->setChildProcessModifier([file_size_limit] {
        const rlimit limit{file_size_limit, file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      });
    }
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->start(QString::fromStdString(folder_ + "QuenmarDatasnapPrinter"), args);
    programs_ << p;
    return p;
  }
  // Presses Return in the message box `ids` (xdotool's list) of `program`
  // and waits for the program to end; a key a loaded machine lost is pressed
  // again while the program runs. True once it has ended.
  static bool answer_box(const QString& ids, QProcess* program) {
    const QString box = ids.section('\n', 0, 0);
    for (int i = 0; i < 3 && program->state() != QProcess::NotRunning; ++i) {
      xdotool({"windowfocus", "--sync", box, "key", "Return"});
      if (program->waitForFinished(10000)) return true;
    }
    return program->state() == QProcess::NotRunning || program->waitForFinished(kWaitMs);
  }
  QString runtime_dir() {
    const QString dir = QString::fromStdString(folder_ + "runtime");
    QDir().mkpath(dir);
    ::chmod(dir.toLocal8Bit().constData(), 0700);
    return dir;
  }

 private slots:
  void initTestCase() {
    QVERIFY2(QSystemTrayIcon::isSystemTrayAvailable(), "run through tools/with-x-tray.sh");
    QApplication::setDoubleClickInterval(1000);
    test::set_desktop_look();
  }

  void init() {
    MessageBox::clearShown();
    dir_ = std::make_unique<TempDir>();
    folder_ = dir_->path().string() + "/";
    printer_ = dir_->file("impressora.txt");
    test::write_sys_info(folder_);
    porta_ = test::free_porta();
    QVERIFY(porta_ > 0);
  }

  void cleanup() {
    for (QProcess* p : programs_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(5000);
      }
      delete p;
    }
    programs_.clear();
    window_.reset();
    server_.reset();
    dir_.reset();
  }

  // Minimising hides the window into the tray: the icon shows, with the
  // balloon of the state; a real double click brings the window back.
  void minimiseToTrayAndDoubleClickBack() {
    open_window();
    QTest::mouseClick(child<QPushButton>(window_.get(), "BitBtnConectar"), Qt::LeftButton);
    QVERIFY(server_->started());
    window_->showMinimized();
    QTRY_VERIFY(window_->isHidden());
    QVERIFY(window_->windowState() & Qt::WindowMinimized);
    QVERIFY(window_->TrayIcon1->isVisible());
    QTRY_VERIFY(!window_->TrayIcon1->geometry().isEmpty());
    QTRY_VERIFY(balloon());
    const QString full = QStringLiteral("Status: Conectado | IP: %1:%2")
                             .arg(child<QLabel>(window_.get(), "LabelNumeroIP")->text())
                             .arg(porta_);
    QVERIFY2(balloon_texts().contains(full), qPrintable(balloon_texts()));
    QVERIFY(balloon_texts().contains("Quenmar Datasnap Printer Server"));

    // A loaded machine can space xdotool's two clicks further apart than a
    // double click: try again then.
    for (int i = 0; i < 3 && !window_->isVisible(); ++i) {
      click_at(window_->TrayIcon1->geometry().center(), 1, 2);
      (void)QTest::qWaitFor([&] { return window_->isVisible(); }, 3000);
    }
    QVERIFY(window_->isVisible());
    QVERIFY(!window_->isMinimized());
    QVERIFY(!window_->TrayIcon1->isVisible());
    QVERIFY(!visible_windows("^Quenmar Datasnap Printer Server$").isEmpty());
    QVERIFY(server_->started());
  }

  // The tray menu through real clicks: Desconectar, then Abrir.
  void trayMenu() {
    open_window();
    QTest::mouseClick(child<QPushButton>(window_.get(), "BitBtnConectar"), Qt::LeftButton);
    window_->showMinimized();
    QTRY_VERIFY(window_->isHidden());
    QTRY_VERIFY(!window_->TrayIcon1->geometry().isEmpty());

    auto choose = [&](const char* item) {
      // A loaded machine can lose a click, as with the double click above;
      // and the tray host may still move the icon (the previous case's icon
      // leaving), so its place is read again before each click.
      for (int i = 0; i < 5 && !window_->PopupMenu1->isVisible(); ++i) {
        click_at(window_->TrayIcon1->geometry().center(), 3);
        (void)QTest::qWaitFor([&] { return window_->PopupMenu1->isVisible(); }, 5000);
      }
      QVERIFY(window_->PopupMenu1->isVisible());
      QAction* action = child<QAction>(window_.get(), item);
      QVERIFY(action->isEnabled());
      const QRect r = window_->PopupMenu1->actionGeometry(action);
      for (int i = 0; i < 3 && window_->PopupMenu1->isVisible(); ++i) {
        click_at(window_->PopupMenu1->mapToGlobal(r.center()));
        (void)QTest::qWaitFor([&] { return !window_->PopupMenu1->isVisible(); }, 5000);
      }
      QTRY_VERIFY_WITH_TIMEOUT(!window_->PopupMenu1->isVisible(), kWaitMs);
    };
    choose("Desconectar1");
    QTRY_VERIFY(!server_->started());
    QCOMPARE(child<QLabel>(window_.get(), "LabelConectar")->text(), QStringLiteral("Desconectado"));
    QTRY_VERIFY(balloon_texts().contains("Status: Desconectado"));
    QVERIFY(!child<QAction>(window_.get(), "Desconectar1")->isEnabled());
    QVERIFY(window_->isHidden());

    choose("Abrir1");
    QTRY_VERIFY(window_->isVisible());
    QVERIFY(!window_->TrayIcon1->isVisible());
  }

  // Connect from the window with a real click, print over HTTP and TCP,
  // disconnect: both ports close.
  void connectPrintDisconnect() {
    open_window();
    auto* connect = child<QPushButton>(window_.get(), "BitBtnConectar");
    // A loaded machine can lose a click: click again while nothing happened.
    for (int i = 0; i < 3 && !server_->started(); ++i) {
      click_at(connect->mapToGlobal(connect->rect().center()));
      (void)QTest::qWaitFor([&] { return server_->started(); }, 10000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(server_->started(), kWaitMs);
    QCOMPARE(child<QLabel>(window_.get(), "LabelConectar")->text(), QStringLiteral("Conectado"));

    const auto http = http_print("127.0.0.1", static_cast<unsigned short>(porta_), "CAIXA",
                                 "SEGREDO", "Pela janela", false);
    QCOMPARE(QString::fromStdString(http.text), QStringLiteral("Realizada com sucesso."));
    QCOMPARE(QByteArray::fromStdString(read_file(printer_)), QByteArray("Pela janela\r\n"));
    TcpClient tcp("127.0.0.1", static_cast<unsigned short>(10000 + porta_), "CAIXA", "SEGREDO");
    QCOMPARE(QString::fromStdString(
                 tcp.print_texto("CAIXA", "SEGREDO", encode_print_value("Pelo TCP: ação"))),
             QStringLiteral("Realizada com sucesso."));
    tcp.close();
    QCOMPARE(QByteArray::fromStdString(read_file(printer_)),
             QByteArray("Pelo TCP: a\xE7\xE3o\r\n"));

    auto* disconnect = child<QPushButton>(window_.get(), "BitBtnDesconectar");
    QTRY_VERIFY(disconnect->isVisible());
    for (int i = 0; i < 3 && server_->started(); ++i) {
      click_at(disconnect->mapToGlobal(disconnect->rect().center()));
      (void)QTest::qWaitFor([&] { return !server_->started(); }, 10000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(!server_->started(), kWaitMs);
    QVERIFY(!test::accepts(porta_));
    QVERIFY(!test::accepts(10000 + porta_));
  }

  // "/a": the program connects, shows the tray icon and leaves the screen
  // about half a second later; it serves while in the tray.
  void autoStartServesFromTheTray() {
    test::write_desktop_cfg(folder_, std::to_string(porta_), "caixa", "segredo", printer_);
    install_program();
    QProcess* first = start_program({"/A"}, runtime_dir());
    QTRY_VERIFY_WITH_TIMEOUT(test::accepts(porta_) && test::accepts(10000 + porta_), kWaitMs);
    // The window was shown, then left the screen.
    bool seen = false;
    QTRY_VERIFY_WITH_TIMEOUT((seen = seen || main_window_shown()) && !main_window_shown(),
                             kWaitMs);
    QCOMPARE(first->state(), QProcess::Running);
    const auto http = http_print("127.0.0.1", static_cast<unsigned short>(porta_), "CAIXA",
                                 "SEGREDO", "Na bandeja", false);
    QCOMPARE(QString::fromStdString(http.text), QStringLiteral("Realizada com sucesso."));
    QCOMPARE(QByteArray::fromStdString(read_file(printer_)), QByteArray("Na bandeja\r\n"));
  }

  // Under a file-size limit, a print larger than the limit fails with its
  // message and the program goes on serving (it ignores SIGXFSZ).
  void fileSizeLimitFailsThePrintNotTheProgram() {
    test::write_desktop_cfg(folder_, std::to_string(porta_), "caixa", "segredo", printer_);
    install_program();
    QProcess* program = start_program({"/a"}, runtime_dir(), 64 * 1024);
    QTRY_VERIFY_WITH_TIMEOUT(test::accepts(porta_) && test::accepts(10000 + porta_), kWaitMs);
    const std::string big(200 * 1024, 'x');
    const auto refused =
        http_print("127.0.0.1", static_cast<unsigned short>(porta_), "CAIXA", "SEGREDO", big, true);
    QCOMPARE(QString::fromStdString(refused.text),
             QString::fromStdString("Erro: " + system_message(EFBIG) + " (" + printer_ + ")"));
    QCOMPARE(program->state(), QProcess::Running);
    const auto small = http_print("127.0.0.1", static_cast<unsigned short>(porta_), "CAIXA",
                                  "SEGREDO", "Depois do limite", false);
    QCOMPARE(QString::fromStdString(small.text), QStringLiteral("Realizada com sucesso."));
    QCOMPARE(QByteArray::fromStdString(read_file(printer_)), QByteArray("Depois do limite\r\n"));
  }

  // A second copy shows its notice, then brings the first (in the tray)
  // forward and ends with 0; the first keeps serving.
  void secondCopyBringsTheFirstForward() {
    test::write_desktop_cfg(folder_, std::to_string(porta_), "caixa", "segredo", printer_);
    install_program();
    const QString runtime = runtime_dir();
    QProcess* first = start_program({"/a"}, runtime);
    QTRY_VERIFY_WITH_TIMEOUT(test::accepts(porta_), kWaitMs);
    // In the tray: the window was shown, then left the screen.
    bool seen = false;
    QTRY_VERIFY_WITH_TIMEOUT((seen = seen || main_window_shown()) && !main_window_shown(),
                             kWaitMs);

    QProcess* second = start_program({}, runtime);
    QString notice;
    QTRY_VERIFY_WITH_TIMEOUT(!(notice = visible_windows("^ATENÇÃO$")).isEmpty(), kWaitMs);
    QCOMPARE(second->state(), QProcess::Running);
    QVERIFY(answer_box(notice, second));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!visible_windows("^Quenmar Datasnap Printer Server$").isEmpty(),
                             kWaitMs);
    // Brought back for good: the "/a" timer does not hide it again.
    QTest::qWait(800);
    QVERIFY(!visible_windows("^Quenmar Datasnap Printer Server$").isEmpty());
    QCOMPARE(first->state(), QProcess::Running);
    QVERIFY(test::accepts(porta_));
  }

  // A first copy killed outright leaves its lock behind; the next start
  // takes it over and runs as the first copy.
  void killedFirstCopyDoesNotBlockTheNext() {
    test::write_desktop_cfg(folder_, std::to_string(porta_), "caixa", "segredo", printer_);
    install_program();
    const QString runtime = runtime_dir();
    QProcess* first = start_program({}, runtime);
    QTRY_VERIFY_WITH_TIMEOUT(!visible_windows("^Quenmar Datasnap Printer Server$").isEmpty(),
                             kWaitMs);
    QVERIFY(QFile::exists(runtime + "/ZR7.4APPSERVPRINT.lock"));
    ::kill(static_cast<pid_t>(first->processId()), SIGKILL);
    QVERIFY(first->waitForFinished(kWaitMs));
    QTRY_VERIFY(visible_windows("^Quenmar Datasnap Printer Server$").isEmpty());
    QVERIFY(QFile::exists(runtime + "/ZR7.4APPSERVPRINT.lock"));

    QProcess* next = start_program({"/a"}, runtime);
    QTRY_VERIFY_WITH_TIMEOUT(test::accepts(porta_), kWaitMs);
    QVERIFY(visible_windows("^ATENÇÃO$").isEmpty());
    QCOMPARE(next->state(), QProcess::Running);
  }

  // Without XDG_RUNTIME_DIR, with the fallback folder made first by another
  // user: the program says why in a box and ends with 1; neither the lock
  // nor the socket lands in its current folder or the shared temporary one.
  void sharedRuntimeFolderIsRefused() {
    if (::geteuid() != 0) QSKIP("making another user's folder needs root");
    test::write_desktop_cfg(folder_, std::to_string(porta_), "caixa", "segredo", printer_);
    install_program();
    const QString temp = QString::fromStdString(folder_ + "tmp");
    const QString cwd = QString::fromStdString(folder_ + "cwd");
    QVERIFY(QDir().mkpath(cwd));
    QVERIFY(QDir().mkpath(temp));
    ::chmod(QFile::encodeName(temp).constData(), 01777);
    const QString fallback = temp + "/runtime-root";
    QVERIFY(QDir().mkdir(fallback));
    QCOMPARE(::chown(QFile::encodeName(fallback).constData(), 65534, 65534), 0);
    auto* p = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("XDG_RUNTIME_DIR");
    env.insert("TMPDIR", temp);
    p->setProcessEnvironment(env);
    p->setWorkingDirectory(cwd);
    p->setProcessChannelMode(QProcess::ForwardedChannels);
    p->start(QString::fromStdString(folder_ + "QuenmarDatasnapPrinter"), {});
    programs_ << p;
    QString box;
    const QString title = QString::fromStdString(application_title("QuenmarDatasnapPrinter"));
    QTRY_VERIFY_WITH_TIMEOUT(!(box = visible_windows("^" + title + "$")).isEmpty(), kWaitMs);
    QVERIFY(visible_windows("^Quenmar Datasnap Printer Server$").isEmpty());
    QVERIFY(answer_box(box, p));
    QCOMPARE(p->exitCode(), 1);
    QVERIFY(!test::accepts(porta_));
    for (const QString& dir : {cwd, temp, fallback}) {
      QVERIFY(!QFile::exists(dir + "/ZR7.4APPSERVPRINT.lock"));
      QVERIFY(!QFile::exists(dir + "/ZR7.4APPSERVPRINT"));
    }
  }

  // A delay that is no number: the error box, exit code 1, nothing created.
  void delayThatIsNoNumber() {
    test::write_desktop_cfg(folder_, std::to_string(porta_), "caixa", "segredo", printer_);
    install_program();
    const QString runtime = runtime_dir();
    QProcess* p = start_program({"/a", "dez"}, runtime);
    QString box;
    QTRY_VERIFY_WITH_TIMEOUT(!(box = visible_windows("^Application Error$")).isEmpty(), kWaitMs);
    QVERIFY(answer_box(box, p));
    QCOMPARE(p->exitCode(), 1);
    QVERIFY(!QFile::exists(runtime + "/ZR7.4APPSERVPRINT.lock"));
    QVERIFY(!test::accepts(porta_));
  }
};

QTEST_MAIN(DesktopX11Test)
#include "desktop_x11_test.moc"
