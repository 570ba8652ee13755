#pragma once
// Every message box of the desktop program goes through here, so a test can
// script the next answers and read what was shown.
#include <QList>
#include <QMessageBox>
#include <QString>

namespace quenmar::ui {

class MessageBox {
 public:
  struct Shown {
    QMessageBox::Icon icon;
    QString caption;
    QString text;
    QMessageBox::StandardButtons buttons;
    QMessageBox::StandardButton default_button;
  };

  // Shows a modal box and returns the button chosen (Escape or the close box
  // give the default button of a one-button box, No of a Yes/No box).
  static QMessageBox::StandardButton show(
      QWidget* parent, QMessageBox::Icon icon, const QString& caption, const QString& text,
      QMessageBox::StandardButtons buttons = QMessageBox::Ok,
      QMessageBox::StandardButton default_button = QMessageBox::NoButton);

  // Tests: the next box is not shown but answered with `answer`.
  static void setNextAnswer(QMessageBox::StandardButton answer);
  // Tests: a box without a scripted answer is not shown either; it answers
  // its default button (Ok when none).
  static void setScriptedOnly(bool on);
  // The boxes since the last clear, shown or answered by script.
  static const QList<Shown>& shown();
  static void clearShown();
};

}  // namespace quenmar::ui
