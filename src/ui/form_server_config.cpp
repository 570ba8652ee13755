/*
 * Builds a fixed-size dialog in code and moves values between its widgets and a ConfigDialogModel.
 * The constructor creates the groups, the tab order and the connections, while the saved values
 * are loaded only when the window is shown, by FormShow. After that a click on a mode button goes
 * to the model first, and the label and panels follow its answer. Apply copies the widgets into
 * the model, has the port checked, runs the model's own Apply and closes the dialog only if
 * neither threw. Exceptions caught here go to show_error and leave the dialog open.
 */
#include "ui/form_server_config.hpp"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

#include "desktop/main_window_model.hpp"
#include "platform/errors.hpp"
#include "platform/net_address.hpp"
#include "platform/text.hpp"
#include "settings/settings_fields.hpp"
#include "ui/desktop_look.hpp"
#include "ui/message_box.hpp"
#include "ui/printers.hpp"

namespace quenmar::ui {
namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// The widget must already have its parent, because the rectangle is in the parent's coordinates.
// Returning the same pointer lets creation, naming and placing stand in one expression.
template <class W>
W* place(W* widget, const char* name, QRect where) {
  widget->setObjectName(QString::fromLatin1(name));
  widget->setGeometry(where);
  return widget;
}

// Without a font the label takes the one its parent hands down. The font goes in before
// adjustSize, which measures the text with it.
QLabel* label_at(QWidget* parent, const char* name, const QString& text, QPoint at,
                 const QFont* font = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  if (font) label->setFont(*font);
  label->move(at);
  label->adjustSize();
  return label;
}

QFrame* panel(QWidget* parent, const char* name, QRect where, bool border) {
  auto* frame = place(new QFrame(parent), name, where);
  if (border) {
    frame->setFrameStyle(QFrame::Panel | QFrame::Raised);
    frame->setLineWidth(1);
  }
  return frame;
}

// A spin edit for a number line of servidor.cfg: its range and its value
// before any file is read come from the field's row.
QSpinBox* field_spin(QWidget* parent, const char* name, QRect where, std::string_view field,
                     int max_chars) {
  const SettingsField& row = settings_field(field);
  auto* box = place(new QSpinBox(parent), name, where);
  // The range comes before the value, because a spin box clamps a new value to its current range:
  // with Qt's default of 0 to 99, an initial 120 would be cut to 99.
  box->setRange(row.min, row.max);
  box->setValue(str_to_int(row.initial));
  if (auto* edit = box->findChild<QLineEdit*>()) edit->setMaxLength(max_chars);
  return box;
}

}  // namespace

TFormServerConfig::TFormServerConfig(std::string dir, ServerControl* server, QWidget* parent)
    : QDialog(parent), model_(std::move(dir)), server_(server) {
  setObjectName(QStringLiteral("FormServerConfig"));
  setWindowTitle(QString::fromUtf8(kConfigDialogCaption));
  // A fixed single border with the close box as its only border icon.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFixedSize(414, 515);
  setFont(tahoma(11));
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  setAutoFillBackground(true);
  setSizeGripEnabled(false);

  // Panel1 has to exist before the three builders run, since they create their widgets inside it.
  // The Qt parents delete the widgets, so the plain pointers need no cleanup.
  Panel1 = panel(this, "Panel1", QRect(3, 3, 408, 509), true);
  build_server_group();
  build_buttons();
  build_print_group();

  // The label texts and sizes once their fonts are final.
  for (QLabel* label : findChildren<QLabel*>())
    if (label != LabelNumeroIP) label->adjustSize();

  // The pairs are linked one after another, so 16 widgets take 15 calls, the first linking
  // EditPorta to EditUsuario. The builders must have run by now, as the pointers are null before.
  QWidget* order[] = {EditPorta,      EditUsuario,       EditSenha,    BitBtnAplicar,
                      BitBtnCancelar, CheckBoxMinimizar, RadioButton1, RadioButton2,
                      ComboBox1,      SpinEdit1,         CheckBox1,    SpinEdit2,
                      SpinEdit3,      CheckCondensa,     CheckCortar,  Tipo_impressora};
  for (std::size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);

  // The filter sees the port box's events before the box does, so a refused character never
  // reaches its text.
  EditPorta->installEventFilter(this);
  // clicked is emitted for the user's clicks but not for setChecked, so model_to_boxes can set the
  // mode without running these handlers.
  connect(RadioButton1, &QRadioButton::clicked, this, &TFormServerConfig::RadioButton1Click);
  connect(RadioButton2, &QRadioButton::clicked, this, &TFormServerConfig::RadioButton2Click);
  connect(BitBtnAplicar, &QPushButton::clicked, this, &TFormServerConfig::BitBtnAplicarClick);
  connect(BitBtnCancelar, &QPushButton::clicked, this, &TFormServerConfig::BitBtnCancelarClick);
  FormCreate();
}

void TFormServerConfig::build_server_group() {
  GroupBoxServidor = place(new QGroupBox(QStringLiteral(" Dados do Servidor "), Panel1),
                           "GroupBoxServidor", QRect(11, 11, 386, 155));
  GroupBoxServidor->setFont(tahoma(16, true));
  LabelIP = label_at(GroupBoxServidor, "LabelIP", QStringLiteral("IP"), {12, 21});
  LabelPorta = label_at(GroupBoxServidor, "LabelPorta", QStringLiteral("Porta"), {204, 20});
  LabelUsuario = label_at(GroupBoxServidor, "LabelUsuario", QStringLiteral("Usuário"), {12, 79});
  LabelSenha = label_at(GroupBoxServidor, "LabelSenha", QStringLiteral("Senha"), {204, 80});
  EditPorta = place(new QLineEdit(GroupBoxServidor), "EditPorta", QRect(204, 44, 161, 27));
  // Five characters are enough for the highest TCP port, 65535, but they also admit 99999, so the
  // length alone does not settle the range.
  EditPorta->setMaxLength(5);
  EditUsuario = place(new QLineEdit(GroupBoxServidor), "EditUsuario", QRect(13, 99, 161, 27));
  EditSenha = place(new QLineEdit(GroupBoxServidor), "EditSenha", QRect(204, 100, 161, 27));
  EditSenha->setEchoMode(QLineEdit::Password);
  // Character 42 is the asterisk, shown in place of each typed character.
  EditSenha->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 42; }"));
  // This label keeps a fixed rectangle, because its text arrives only in FormShow; sized to its
  // contents in the constructor, it would shrink around an empty text.
  LabelNumeroIP = place(new QLabel(GroupBoxServidor), "LabelNumeroIP", QRect(12, 44, 150, 25));
  LabelNumeroIP->setFont(tahoma(21));
  const QFont small = tahoma(11);
  Label1 = label_at(GroupBoxServidor, "Label1", QStringLiteral("(Padrão 211)"), {255, 25}, &small);
  QPalette grey = Label1->palette();
  grey.setColor(QPalette::WindowText, kMediumGrey);
  Label1->setPalette(grey);
}

void TFormServerConfig::build_buttons() {
  BitBtnAplicar = place(new QPushButton(QStringLiteral("&Aplicar"), Panel1), "BitBtnAplicar",
                        QRect(11, 427, 145, 57));
  BitBtnCancelar = place(new QPushButton(QStringLiteral("&Cancelar"), Panel1), "BitBtnCancelar",
                         QRect(242, 427, 145, 57));
  for (QPushButton* b : {BitBtnAplicar, BitBtnCancelar}) {
    b->setFont(tahoma(21));
    b->setIconSize(QSize(32, 32));
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter pressed in an
    // edit box would then click one of them.
    b->setAutoDefault(false);
    // A click does not take the focus, so leaving the port box by clicking
    // a button runs no check on leaving; Apply checks the port itself.
    b->setFocusPolicy(Qt::TabFocus);
  }
  BitBtnAplicar->setIcon(svg_icon(QStringLiteral("aplicar")));
  BitBtnCancelar->setIcon(svg_icon(QStringLiteral("cancelar")));
  CheckBoxMinimizar = place(new QCheckBox(QStringLiteral("Minimizar na bandeja"), Panel1),
                            "CheckBoxMinimizar", QRect(11, 400, 206, 19));
  CheckBoxMinimizar->setFont(tahoma(16, true));
}

void TFormServerConfig::build_print_group() {
  const QFont regular16 = tahoma(16);
  GroupBox1 = place(new QGroupBox(QStringLiteral(" Dados da Impressão"), Panel1), "GroupBox1",
                    QRect(11, 176, 386, 208));
  GroupBox1->setFont(tahoma(16, true));
  RadioButton1 = place(new QRadioButton(QStringLiteral("Impressora Térmica"), GroupBox1),
                       "RadioButton1", QRect(20, 23, 165, 22));
  RadioButton2 = place(new QRadioButton(QStringLiteral("Impressora A4 (Gráfica)"), GroupBox1),
                       "RadioButton2", QRect(20, 46, 205, 20));
  RadioButton1->setFont(regular16);
  RadioButton2->setFont(regular16);
  // Radio buttons with the same parent exclude each other, so checking one of the pair is enough
  // to clear the other.
  RadioButton1->setChecked(true);
  ComboBox1 = place(new QComboBox(GroupBox1), "ComboBox1", QRect(20, 99, 298, 27));
  // Editable, so a printer missing from the list can still be typed. NoInsert keeps Enter from
  // adding the typed text to the list.
  ComboBox1->setEditable(true);
  ComboBox1->setInsertPolicy(QComboBox::NoInsert);
  Label3 = label_at(GroupBox1, "Label3", QStringLiteral("Impressora:"), {23, 78}, &regular16);
  build_page_options();
  build_thermal_options();
}

void TFormServerConfig::build_page_options() {
  const QFont regular16 = tahoma(16);
  Panel2 = panel(GroupBox1, "Panel2", QRect(3, 129, 383, 71), false);
  Label4 = label_at(Panel2, "Label4", QStringLiteral("Tamanho da Fonte:"), {16, 8}, &regular16);
  // The last argument limits the characters typed, apart from the range in the field's row: two
  // for the font size, three for each margin.
  SpinEdit1 = field_spin(Panel2, "SpinEdit1", QRect(157, 5, 59, 29), "fonte_tam", 2);
  CheckBox1 =
      place(new QCheckBox(QStringLiteral("Negrito"), Panel2), "CheckBox1", QRect(222, 6, 141, 23));
  Label5 = label_at(Panel2, "Label5", QStringLiteral("Margens:"), {16, 42}, &regular16);
  Label6 = label_at(Panel2, "Label6", QStringLiteral("Esquerda:"), {85, 42}, &regular16);
  Label7 = label_at(Panel2, "Label7", QStringLiteral("Superior:"), {222, 41}, &regular16);
  SpinEdit2 = field_spin(Panel2, "SpinEdit2", QRect(157, 40, 59, 29), "mesquerda", 3);
  SpinEdit3 = field_spin(Panel2, "SpinEdit3", QRect(296, 39, 59, 29), "msuperior", 3);
  // Panel2 and Panel3 share one place, so one of them has to be hidden. This start matches
  // RadioButton1 being checked; later mode_to_widgets decides.
  Panel2->hide();
}

void TFormServerConfig::build_thermal_options() {
  const QFont regular16 = tahoma(16);
  Panel3 = panel(GroupBox1, "Panel3", QRect(3, 129, 380, 76), false);
  CheckCondensa = place(new QCheckBox(QStringLiteral("Condensar"), Panel3), "CheckCondensa",
                        QRect(17, 3, 97, 17));
  CheckCortar =
      place(new QCheckBox(QStringLiteral("Cortar"), Panel3), "CheckCortar", QRect(125, 3, 97, 17));
  CheckCondensa->setFont(regular16);
  CheckCortar->setFont(regular16);
  Label2 = label_at(Panel3, "Label2", QStringLiteral("Tipo da Impressora:"), {20, 25}, &regular16);
  Tipo_impressora = place(new QComboBox(Panel3), "Tipo_impressora", QRect(17, 46, 298, 27));
  Tipo_impressora->setEditable(true);
  Tipo_impressora->setInsertPolicy(QComboBox::NoInsert);
  Tipo_impressora->addItems({QStringLiteral("BEMATECH"), QStringLiteral("CONTROL_ID"),
                             QStringLiteral("DARUMA"), QStringLiteral("DIEBOLD"),
                             QStringLiteral("EPSON"), QStringLiteral("FEASSO"),
                             QStringLiteral(" ")});
  // Adding items to an empty combo box selects the first one, so the selection and the text are
  // cleared to start with no type chosen.
  Tipo_impressora->setCurrentIndex(-1);
  Tipo_impressora->setEditText({});
}

void TFormServerConfig::FormCreate() {
  // Both option panels take the same place under the printer box.
  Panel2->move(Panel2->x(), 129);
  Panel3->move(Panel3->x(), 129);
}

void TFormServerConfig::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A spontaneous show event comes from the window system, as when a minimised window is restored.
  // Loading again then would overwrite what the user has typed but not applied.
  if (!event->spontaneous()) FormShow();
}

void TFormServerConfig::FormShow() {
  // Subtracting the dialog's own centre turns the screen's centre into a top-left corner. On a
  // free area of 1920 by 1040 at the origin, (959, 519) less (206, 257) gives (753, 262).
  if (const QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  LabelNumeroIP->setText(QString::fromStdString(first_ipv4_address()));
  try {
    model_.carregaConfiguracao();
  } catch (const std::exception& e) {
    // The boxes filled before the failure show their values; the rest, the
    // mode's panels and the printer list stay as they were.
    model_to_boxes();
    show_error(e);
    return;
  }
  model_to_boxes();
  mode_to_widgets();
  // Filling the list and clearing the selection can both change the edit text, so the printer name
  // from the model is put aside here and written back last.
  const QString typed = ComboBox1->currentText();
  for (const std::string& name : cups_printer_names()) ComboBox1->addItem(qs(name));
  ComboBox1->addItem(QStringLiteral(" "));
  ComboBox1->setCurrentIndex(-1);
  ComboBox1->setEditText(typed);
}

// Fills the widgets only; the panels and the printer label wait for mode_to_widgets, which
// FormShow calls after a load that succeeded.
void TFormServerConfig::model_to_boxes() {
  EditPorta->setText(qs(model_.EditPorta));
  EditUsuario->setText(qs(model_.EditUsuario));
  EditSenha->setText(qs(model_.EditSenha));
  CheckBoxMinimizar->setChecked(model_.CheckBoxMinimizar);
  (model_.mode == PrintMode::graphic ? RadioButton2 : RadioButton1)->setChecked(true);
  SpinEdit1->setValue(model_.SpinEdit1.value());
  SpinEdit2->setValue(model_.SpinEdit2.value());
  SpinEdit3->setValue(model_.SpinEdit3.value());
  CheckBox1->setChecked(model_.CheckBox1);
  CheckCondensa->setChecked(model_.CheckCondensa);
  CheckCortar->setChecked(model_.CheckCortar);
  Tipo_impressora->setEditText(qs(model_.Tipo_impressora));
  ComboBox1->setEditText(qs(model_.ComboBox1));
}

// The reverse of model_to_boxes. The spin boxes hand over their text instead of their value, so
// turning it into a number is left to the model.
void TFormServerConfig::boxes_to_model() {
  model_.EditPorta = EditPorta->text().toStdString();
  model_.EditUsuario = EditUsuario->text().toStdString();
  model_.EditSenha = EditSenha->text().toStdString();
  model_.CheckBoxMinimizar = CheckBoxMinimizar->isChecked();
  model_.mode = RadioButton2->isChecked() ? PrintMode::graphic : PrintMode::thermal;
  model_.ComboBox1 = ComboBox1->currentText().toStdString();
  model_.SpinEdit1.text = SpinEdit1->cleanText().toStdString();
  model_.CheckBox1 = CheckBox1->isChecked();
  model_.SpinEdit2.text = SpinEdit2->cleanText().toStdString();
  model_.SpinEdit3.text = SpinEdit3->cleanText().toStdString();
  model_.CheckCondensa = CheckCondensa->isChecked();
  model_.CheckCortar = CheckCortar->isChecked();
  model_.Tipo_impressora = Tipo_impressora->currentText().toStdString();
}

// Reads the model and changes nothing in it, so it must run after the model has handled a mode
// change. The label is measured again because its text may have changed length.
void TFormServerConfig::mode_to_widgets() {
  Label3->setText(qs(model_.Label3));
  Label3->adjustSize();
  Panel2->setVisible(model_.Panel2_visible);
  Panel3->setVisible(model_.Panel3_visible);
}

void TFormServerConfig::RadioButton1Click() {
  model_.RadioButton1Click();
  mode_to_widgets();
}

void TFormServerConfig::RadioButton2Click() {
  model_.RadioButton2Click();
  mode_to_widgets();
}

// The model is filled first, since both the port check and the model's Apply read from it. A
// failure in either returns before accept, so the dialog stays open with the user's entries.
void TFormServerConfig::BitBtnAplicarClick() {
  boxes_to_model();
  // Whatever has the focus: a click on the button does not take it from the
  // port box, so this is the port box's check for a click.
  try {
    ConfigDialogModel::check_port(model_.EditPorta);
  } catch (const std::exception& e) {
    show_error(e);
    EditPorta->setFocus(Qt::OtherFocusReason);
    return;
  }
  try {
    model_.BitBtnAplicarClick(server_);
  } catch (const std::exception& e) {
    show_error(e);
    return;
  }
  accept();
}

// The box is modal and the call returns only once it is answered, so a caller that then sets the
// focus does so after the box has gone.
void TFormServerConfig::show_error(const std::exception& e) {
  MessageBox::show(this, QMessageBox::Critical, application_title(),
                   qs(error_report_text(failure_text(e))));
}

// Returning true stops an event from reaching the box, which happens only for a refused key. A
// focus-out event is always passed on.
bool TFormServerConfig::eventFilter(QObject* watched, QEvent* event) {
  if (watched == EditPorta) {
    if (event->type() == QEvent::KeyPress) return EditPortaKeyPress(static_cast<QKeyEvent*>(event));
    // The check waits for the next turn of the event loop, so the focus change is complete before
    // an error box opens or the focus is sent back. With this as context, the call is dropped if
    // the dialog is destroyed first.
    if (event->type() == QEvent::FocusOut) {
      const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
      // Another window or a menu taking the focus is no leaving of the box.
      if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
        QTimer::singleShot(0, this, &TFormServerConfig::EditPortaExit);
    }
  }
  return QDialog::eventFilter(watched, event);
}

bool TFormServerConfig::EditPortaKeyPress(QKeyEvent* event) {
  const int key = event->key();
  // Keys that type no character (moving, deleting forward, Tab) pass.
  if (key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_Delete ||
      event->text().isEmpty())
    return false;
  const QString text = event->text();
  // Backspace is passed as code 8 whatever text the event carries. Otherwise the first full code
  // point is taken, so a character outside the 16-bit range is not split into halves.
  const char32_t typed = key == Qt::Key_Backspace ? 8 : text.toUcs4().value(0);
  try {
    ConfigDialogModel::EditPortaKeyPress(typed);
    return false;
  } catch (const std::exception& e) {
    show_error(e);
    return true;
  }
}

void TFormServerConfig::EditPortaExit() {
  // The call was delayed, so the dialog may have closed in between, for example through Cancel; an
  // error about the port would then come too late.
  if (!isVisible()) return;
  // The model's check takes no argument, so the current text has to be stored in the model first.
  model_.EditPorta = EditPorta->text().toStdString();
  try {
    model_.EditPortaExit();
  } catch (const std::exception& e) {
    show_error(e);
    // As when the check stops the focus from leaving: back to the box.
    EditPorta->setFocus(Qt::OtherFocusReason);
  }
}

}  // namespace quenmar::ui
