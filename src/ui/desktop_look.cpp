#include "ui/desktop_look.hpp"

#include <QApplication>
#include <QCoreApplication>
#include <QIconEngine>
#include <QStyle>
#include <QStyleOption>
#include <QFileInfo>
#include <QFontDatabase>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include "desktop/main_window_model.hpp"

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

namespace {

// Draws one SVG picture at the size asked for, when asked: a window shows a
// few sizes of each picture, so none is drawn in advance.
class SvgIconEngine final : public QIconEngine {
 public:
  explicit SvgIconEngine(QString path) : path_(std::move(path)) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    QSvgRenderer(path_).render(painter, rect);
  }

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    QPixmap pixmap(size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    paint(&painter, pixmap.rect(), mode, state);
    painter.end();
    if (mode == QIcon::Disabled) {
      QStyleOption option;
      return QApplication::style()->generatedIconPixmap(QIcon::Disabled, pixmap, &option);
    }
    return pixmap;
  }

  QIconEngine* clone() const override { return new SvgIconEngine(path_); }

 private:
  QString path_;
};

}  // namespace

QIcon svg_icon(const QString& name) {
  return QIcon(new SvgIconEngine(QStringLiteral(":/icons/%1.svg").arg(name)));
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
