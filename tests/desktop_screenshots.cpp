// Renders the desktop program's windows for the documentation, on a real X
// server with a tray host (make screenshots runs it through
// tools/with-x-tray.sh): the main window disconnected and connected, the
// configuration dialog in both printing modes, the tray icon with its balloon
// and the tray menu.
// Usage: desktop_screenshots OUTPUT_FOLDER
#include <unistd.h>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <cstdio>
#include <memory>
#include <string>

#include "desktop/desktop_server.hpp"
#include "printing/print_engine.hpp"
#include "support/desktop_start.hpp"
#include "support/desktop_support.hpp"
#include "support/temp_dir.hpp"
#include "ui/desktop_look.hpp"
#include "ui/form_principal.hpp"
#include "ui/form_server_config.hpp"
#include "ui/message_box.hpp"

using namespace quenmar;
using namespace quenmar::ui;

namespace {

bool save(const QPixmap& pixmap, const QString& folder, const char* name) {
  const QString path = QDir(folder).filePath(QString::fromLatin1(name));
  if (!pixmap.save(path)) {
    std::fprintf(stderr, "desktop_screenshots: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("%s\n", qPrintable(path));
  return true;
}

// Lets the window system and the balloon's fade settle.
void settle(int ms = 400) {
  QTest::qWait(ms);
}

QWidget* balloon() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (qstrcmp(w->metaObject()->className(), "QBalloonTip") == 0 && w->isVisible()) return w;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: desktop_screenshots OUTPUT_FOLDER\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const QString out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out);
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    std::fprintf(stderr, "desktop_screenshots: no tray (run through tools/with-x-tray.sh)\n");
    return 1;
  }
  test::set_desktop_look();

  test::TempDir dir;
  const std::string folder = dir.path().string() + "/";
  // The default port where it can be opened (as root), else a free one.
  int porta = 211;
  if (const int fd = test::listen_on(porta); fd >= 0 && test::listen_on(10000 + porta) >= 0)
    ::close(fd);
  else
    porta = test::free_porta();
  // Nothing prints here: the printer path only shows in the dialog.
  test::write_desktop_cfg(folder, std::to_string(porta), "caixa", "segredo", "/dev/usb/lp0");
  test::write_sys_info(folder);

  DesktopServer server(folder, nullptr);
  TFormPrincipal window(server);
  window.show();
  if (!QTest::qWaitForWindowExposed(&window)) return 1;
  settle();
  bool ok = save(window.grab(), out, "main-disconnected.png");

  window.findChild<QPushButton*>("BitBtnConectar")->click();
  if (!server.started()) {
    std::fprintf(stderr, "desktop_screenshots: the server did not start\n");
    return 1;
  }
  settle();
  ok &= save(window.grab(), out, "main-connected.png");

  {
    window.findChild<QPushButton*>("BitBtnDesconectar")->click();
    TFormServerConfig dialog(folder, &server, &window);
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) return 1;
    settle();
    ok &= save(dialog.grab(), out, "dialog-thermal.png");
    dialog.findChild<QRadioButton*>("RadioButton2")->click();
    settle();
    ok &= save(dialog.grab(), out, "dialog-graphic.png");
    dialog.reject();
    window.findChild<QPushButton*>("BitBtnConectar")->click();
  }

  // The tray: minimised while connected, the icon shows with its balloon.
  window.showMinimized();
  for (int i = 0; i < 100 && (!balloon() || window.TrayIcon1->geometry().isEmpty()); ++i)
    QTest::qWait(50);
  QWidget* tip = balloon();
  if (!tip) {
    std::fprintf(stderr, "desktop_screenshots: no balloon\n");
    return 1;
  }
  settle(800);
  const QRect area =
      window.TrayIcon1->geometry().united(tip->frameGeometry()).adjusted(-12, -6, 12, 12);
  QScreen* screen = QGuiApplication::primaryScreen();
  const QRect shot = area.intersected(screen->geometry());
  ok &= save(screen->grabWindow(0, shot.x(), shot.y(), shot.width(), shot.height()), out,
             "tray-balloon.png");
  tip->hide();

  // The tray menu as a right click opens it.
  window.PopupMenu1->popup(window.TrayIcon1->geometry().bottomLeft());
  settle();
  const QRect menu = window.PopupMenu1->frameGeometry()
                         .united(window.TrayIcon1->geometry())
                         .adjusted(-12, -6, 12, 12)
                         .intersected(screen->geometry());
  ok &= save(screen->grabWindow(0, menu.x(), menu.y(), menu.width(), menu.height()), out,
             "tray-menu.png");
  window.PopupMenu1->hide();
  server.stop();
  return ok ? 0 : 1;
}
