/*
 * Shows a modal message box or answers in its place from a script, after recording the request in
 * either case. The queued answers, the record and the scripted-only switch are shared by the whole
 * process and last from one call to the next.
 */
#include "ui/message_box.hpp"

#include <QPushButton>

namespace quenmar::ui {
namespace {

QList<QMessageBox::StandardButton>& next_answers() {
  static QList<QMessageBox::StandardButton> answers;
  return answers;
}
QList<MessageBox::Shown>& shown_list() {
  static QList<MessageBox::Shown> list;
  return list;
}
bool scripted_only = false;

}  // namespace

QMessageBox::StandardButton MessageBox::show(QWidget* parent, QMessageBox::Icon icon,
                                             const QString& caption, const QString& text,
                                             QMessageBox::StandardButtons buttons,
                                             QMessageBox::StandardButton default_button) {
  shown_list().append({icon, caption, text, buttons, default_button});
  // Queued answers are used up in the order they were added, and they come before the
  // scripted-only default.
  if (!next_answers().isEmpty()) return next_answers().takeFirst();
  if (scripted_only)
    return default_button == QMessageBox::NoButton ? QMessageBox::Ok : default_button;

  QMessageBox box(icon, caption, text, buttons, parent);
  if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
  if (buttons == QMessageBox::Ok) box.setEscapeButton(QMessageBox::Ok);
  if (buttons == (QMessageBox::Yes | QMessageBox::No)) box.setEscapeButton(QMessageBox::No);
  box.exec();
  // No clicked button means there is nothing to translate, so the default is returned, which may
  // be NoButton.
  const auto* clicked = box.clickedButton();
  if (!clicked) return default_button;
  return box.standardButton(const_cast<QAbstractButton*>(clicked));
}

void MessageBox::setNextAnswer(QMessageBox::StandardButton answer) {
  next_answers().append(answer);
}

void MessageBox::setScriptedOnly(bool on) {
  scripted_only = on;
}

const QList<MessageBox::Shown>& MessageBox::shown() {
  return shown_list();
}

// Also drops unused answers, but leaves the scripted-only switch as it is.
void MessageBox::clearShown() {
  shown_list().clear();
  next_answers().clear();
}

}  // namespace quenmar::ui
