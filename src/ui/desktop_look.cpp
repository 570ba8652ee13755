#include "ui/desktop_look.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "settings/main_window_model.hpp"

namespace quenmar::ui {
namespace {

QString& title_storage() {
  static QString title;
  return title;
}

}  // namespace

QString install_tahoma() {
  const QString family = QStringLiteral("Tahoma");
  if (QFontDatabase::families().contains(family)) return family;
  // Only the regular face: the package's bold face draws nearly as thin as
  // the regular one, while Qt emboldens a regular face visibly.
  QFontDatabase::addApplicationFont(QStringLiteral("/usr/share/wine/fonts/tahoma.ttf"));
  if (QFontDatabase::families().contains(family)) return family;
  return QFontInfo(tahoma(11)).family();
}

QFont tahoma(int pixels, bool bold) {
  QFont f(QStringLiteral("Tahoma"));
  // Where no Tahoma exists, fontconfig picks a close sans-serif face.
  f.setStyleHint(QFont::SansSerif);
  f.setPixelSize(pixels);
  f.setBold(bold);
  return f;
}

QIcon svg_icon(const QString& name) {
  QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48, 64, 96, 128, 256}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

QString application_title() {
  if (title_storage().isEmpty()) {
    const QString file = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return QString::fromStdString(quenmar::application_title(file.toStdString()));
  }
  return title_storage();
}

void set_application_title(const QString& title) {
  title_storage() = title;
}

}  // namespace quenmar::ui
