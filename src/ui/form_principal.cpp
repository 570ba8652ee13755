/*
 * Shows the main window and its tray icon and turns clicks, showing, minimising and closing into
 * calls on model_. Handlers mostly run through guarded(), which lets the model act, copies its
 * state to the widgets with sync() and shows an exception in a box. A showing refreshes the
 * address and settings and, with auto start on, also runs the start step and the timer that puts
 * the window away. Print outcomes arrive by callback and are queued to the application's thread
 * before they reach the model. The settings holder keeps hooks into this window from constructor
 * to destructor, so it must outlive the window.
 */
#include "ui/form_principal.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPointer>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include "platform/errors.hpp"
#include "platform/net_address.hpp"
#include "ui/desktop_look.hpp"
#include "ui/form_server_config.hpp"
#include "ui/message_box.hpp"
#include "ui/single_instance.hpp"

namespace quenmar::ui {
namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// The label is placed by hand at a fixed point. A null colour leaves the palette it inherits, as
// the value labels do.
QLabel* make_label(QWidget* parent, const char* name, const QString& text, QPoint at, QFont font,
                   const QColor* colour = nullptr) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(QString::fromLatin1(name));
  label->setFont(font);
  if (colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, *colour);
    label->setPalette(p);
  }
  label->move(at);
  // No layout manages these labels, so one keeps its old size until this is called; sync() repeats
  // it whenever it sets a new text.
  label->adjustSize();
  return label;
}

// An empty place is for a button that a layout positions later, such as BitBtnSair; an empty hint
// sets no tooltip.
QPushButton* make_button(QWidget* parent, const char* name, const char* picture, QRect place,
                         const QString& hint, int icon_size) {
  auto* button = new QPushButton(parent);
  button->setObjectName(QString::fromLatin1(name));
  button->setIcon(svg_icon(QString::fromLatin1(picture)));
  button->setIconSize(QSize(icon_size, icon_size));
  button->setGeometry(place);
  if (!hint.isEmpty()) button->setToolTip(hint);
  return button;
}

// An empty text makes a separator, which is how N1 and N2 come about.
QAction* make_action(QMenu* menu, const char* name, const QString& text) {
  QAction* action = text.isEmpty() ? menu->addSeparator() : menu->addAction(text);
  action->setObjectName(QString::fromLatin1(name));
  return action;
}

}  // namespace

// holder_ is declared before model_ and so is ready when the model takes it. The model also
// receives this window as its prompts while the widget pointers are still null.
TFormPrincipal::TFormPrincipal(DesktopServer& server, QWidget* parent)
    : QWidget(parent), holder_(server.holder()), model_(holder_, *this) {
  setObjectName(QStringLiteral("FormPrincipal"));
  holder_.set_reporter(this);
  model_.set_server(&server);
  // Must come before guarded(): that ends in sync(), which uses the labels, buttons and menu
  // actions created here.
  build();
  // A missing servidor.cfg opens the dialog until it is written.
  holder_.show_config_dialog = [this] { run_config_dialog(); };
  guarded([this] { model_.FormCreate(); });
}

// Both hooks lead back to this window, while the holder belongs to the server and lives on. Left
// in place, a later notice or a missing configuration file would call into a destroyed object.
TFormPrincipal::~TFormPrincipal() {
  holder_.show_config_dialog = nullptr;
  holder_.set_reporter(nullptr);
}

void TFormPrincipal::build() {
  setWindowTitle(QString::fromLatin1(kMainWindowCaption));
  setWindowIcon(svg_icon(QStringLiteral("quenmar-datasnap-printer")));
  setFont(tahoma(11));
  QPalette white = palette();
  white.setColor(QPalette::Window, Qt::white);
  setPalette(white);
  setAutoFillBackground(true);
  resize(404, 401);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(3, 3, 3, 3);
  Panel = new QFrame(this);
  Panel->setObjectName(QStringLiteral("Panel"));
  Panel->setFrameStyle(QFrame::Panel | QFrame::Raised);
  Panel->setLineWidth(1);
  Panel->setToolTip(QStringLiteral("Acessa as configurações de IP, Porta, Usuário e Senha"));
  outer->addWidget(Panel);

  // The group boxes keep to the top (10 px left and right, 5 above and
  // below each), the exit button to the right of the space below them.
  auto* column = new QVBoxLayout(Panel);
  column->setContentsMargins(11, 6, 11, 11);
  column->setSpacing(0);
  build_config_group(column);
  build_status_group(column);
  build_exit_button(column);
  build_tray();

  Timer1 = new QTimer(this);
  Timer1->setObjectName(QStringLiteral("Timer1"));
  Timer1->setSingleShot(true);
  // After an automatic start the window stays up for half a second before Timer1Timer() puts it
  // away.
  Timer1->setInterval(500);
  connect(Timer1, &QTimer::timeout, this, &TFormPrincipal::Timer1Timer);

  // Centred on the screen.
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  // Last, because it writes to widgets from both groups and to the tray menu's actions.
  sync();
}

void TFormPrincipal::build_config_group(QVBoxLayout* column) {
  GroupBoxConfig = new QGroupBox(QStringLiteral(" Configuração do Servidor "), Panel);
  GroupBoxConfig->setObjectName(QStringLiteral("GroupBoxConfig"));
  GroupBoxConfig->setFont(tahoma(16, true));
  // The height is fixed because the contents sit at fixed coordinates: the button starts at y 31
  // and is 106 high, so it ends at 137 of 149. Its right edge is at 12 + 106 = 118, which leaves 8
  // pixels before the labels at 126. Change these numbers together.
  GroupBoxConfig->setFixedHeight(149);
  column->addWidget(GroupBoxConfig);
  column->addSpacing(10);
  BitBtnConfiguracao =
      make_button(GroupBoxConfig, "BitBtnConfiguracao", "configuracao", QRect(12, 31, 106, 106),
                  QStringLiteral("Acessar as configurações do servidor."), 72);
  const QFont grey_label = tahoma(16, true);
  const QFont value = tahoma(21);
  LabelIP =
      make_label(GroupBoxConfig, "LabelIP", QStringLiteral("IP"), {126, 41}, grey_label, &kGrey);
  LabelNumeroIP = make_label(GroupBoxConfig, "LabelNumeroIP", {}, {126, 66}, value);
  LabelPorta = make_label(GroupBoxConfig, "LabelPorta", QStringLiteral("Porta"), {300, 41},
                          grey_label, &kGrey);
  LabelNumeroPorta = make_label(GroupBoxConfig, "LabelNumeroPorta", {}, {300, 66}, value);
  connect(BitBtnConfiguracao, &QPushButton::clicked, this,
          &TFormPrincipal::BitBtnConfiguracaoClick);
}

void TFormPrincipal::build_status_group(QVBoxLayout* column) {
  GroupBoxStatus = new QGroupBox(QStringLiteral(" Status do Servidor "), Panel);
  GroupBoxStatus->setObjectName(QStringLiteral("GroupBoxStatus"));
  GroupBoxStatus->setFont(tahoma(16, true));
  GroupBoxStatus->setFixedHeight(149);
  column->addWidget(GroupBoxStatus);
  column->addSpacing(15);
  BitBtnConectar =
      make_button(GroupBoxStatus, "BitBtnConectar", "conectar", QRect(12, 31, 103, 106),
                  QStringLiteral("Clique aqui para conectar o servidor."), 72);
  // Shares its top left corner with BitBtnConectar, so the two are meant to alternate; sync()
  // shows or hides each from its own flag in the model.
  BitBtnDesconectar =
      make_button(GroupBoxStatus, "BitBtnDesconectar", "desconectar", QRect(12, 31, 103, 91),
                  QStringLiteral("Clique aqui para desconectar o servidor."), 64);
  BitBtnDesconectar->hide();
  LabelStatus = make_label(GroupBoxStatus, "LabelStatus", QStringLiteral("Status"), {126, 41},
                           tahoma(16, true), &kGrey);
  LabelConectar = make_label(GroupBoxStatus, "LabelConectar", qs(std::string(kDesconectado)),
                             {126, 66}, tahoma(21));
  connect(BitBtnConectar, &QPushButton::clicked, this, &TFormPrincipal::BitBtnConectarClick);
  connect(BitBtnDesconectar, &QPushButton::clicked, this, &TFormPrincipal::BitBtnDesconectarClick);
}

void TFormPrincipal::build_exit_button(QVBoxLayout* column) {
  auto* bottom = new QHBoxLayout;
  bottom->addStretch(1);
  BitBtnSair = make_button(Panel, "BitBtnSair", "sair", {}, {}, 32);
  BitBtnSair->setText(QStringLiteral("Sair"));
  BitBtnSair->setFont(tahoma(21));
  BitBtnSair->setFixedWidth(113);
  BitBtnSair->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  bottom->addWidget(BitBtnSair);
  // The stretch of 1 hands this row the height left below the groups, and the button's expanding
  // vertical policy fills it.
  column->addLayout(bottom, 1);
  connect(BitBtnSair, &QPushButton::clicked, this, &TFormPrincipal::BitBtnSairClick);
}

// The menu shows its entries in the order of the calls below. The icon is only created here and
// stays invisible until an automatic start or a minimise shows it.
void TFormPrincipal::build_tray() {
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName(QStringLiteral("PopupMenu1"));
  Abrir1 = make_action(PopupMenu1, "Abrir1", QStringLiteral("Abrir"));
  N2 = make_action(PopupMenu1, "N2", {});
  Conectar1 = make_action(PopupMenu1, "Conectar1", QStringLiteral("Conectar"));
  Desconectar1 = make_action(PopupMenu1, "Desconectar1", QStringLiteral("Desconectar"));
  ImprimirTeste1 = make_action(PopupMenu1, "ImprimirTeste1", QStringLiteral("Imprimir teste"));
  ReimprimirUltimo1 =
      make_action(PopupMenu1, "ReimprimirUltimo1", QStringLiteral("Reimprimir último"));
  N1 = make_action(PopupMenu1, "N1", {});
  Sair1 = make_action(PopupMenu1, "Sair1", QStringLiteral("Sair"));
  connect(Abrir1, &QAction::triggered, this, &TFormPrincipal::Abrir1Click);
  connect(Conectar1, &QAction::triggered, this, &TFormPrincipal::Conectar1Click);
  connect(Desconectar1, &QAction::triggered, this, &TFormPrincipal::Desconectar1Click);
  connect(ImprimirTeste1, &QAction::triggered, this, &TFormPrincipal::ImprimirTeste1Click);
  connect(ReimprimirUltimo1, &QAction::triggered, this, &TFormPrincipal::ReimprimirUltimo1Click);
  connect(Sair1, &QAction::triggered, this, &TFormPrincipal::Sair1Click);

  TrayIcon1 = new QSystemTrayIcon(svg_icon(QStringLiteral("quenmar-datasnap-printer")), this);
  TrayIcon1->setObjectName(QStringLiteral("TrayIcon1"));
  TrayIcon1->setToolTip(application_title());
  TrayIcon1->setContextMenu(PopupMenu1);
  connect(TrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason r) {
            // Other activations are ignored here; the context menu opens through setContextMenu().
            if (r == QSystemTrayIcon::DoubleClick) TrayIcon1DblClick();
          });
}

bool TFormPrincipal::tray_available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

// Copies one way, from model to widgets, and changes nothing in the model, so an extra call does
// no harm. A new model field that is visible in the window needs its line here.
void TFormPrincipal::sync() {
  LabelConectar->setText(qs(model_.LabelConectar));
  QPalette p = LabelConectar->palette();
  switch (model_.LabelConectar_colour) {
    case StatusColour::window_text:
      // Takes the window's own text colour, which undoes a green or red set by an earlier call.
      p.setColor(QPalette::WindowText, palette().color(QPalette::WindowText));
      break;
    case StatusColour::green:
      p.setColor(QPalette::WindowText, kGreen);
      break;
    case StatusColour::red:
      p.setColor(QPalette::WindowText, kRed);
      break;
  }
  LabelConectar->setPalette(p);
  LabelConectar->adjustSize();
  LabelNumeroIP->setText(qs(model_.LabelNumeroIP));
  LabelNumeroIP->adjustSize();
  LabelNumeroPorta->setText(qs(model_.LabelNumeroPorta));
  LabelNumeroPorta->adjustSize();
  BitBtnConectar->setVisible(model_.BitBtnConectar_visible);
  BitBtnDesconectar->setVisible(model_.BitBtnDesconectar_visible);
  Conectar1->setEnabled(model_.Conectar1_enabled);
  Desconectar1->setEnabled(model_.Desconectar1_enabled);
  ImprimirTeste1->setEnabled(model_.ImprimirTeste1_enabled);
  ReimprimirUltimo1->setEnabled(model_.ReimprimirUltimo1_enabled);
}

// Returns true only if the handler ran to its end, which lets the tray actions skip their balloon
// after an error. Only exceptions derived from std::exception are caught; others pass through to
// the caller.
template <class F>
bool TFormPrincipal::guarded(F&& handler) {
  try {
    handler();
    sync();
    return true;
  } catch (const std::exception& e) {
    // The window keeps the state the handler reached.
    sync();
    // Shown after sync(), so the widgets already match the model while the box is open.
    show_error(e);
    return false;
  }
}

void TFormPrincipal::show_error(const std::exception& e) {
  MessageBox::show(this, QMessageBox::Critical, application_title(),
                   qs(error_report_text(failure_text(e))));
}

// A hidden window is not used as the parent, so the box stands on its own while the program is in
// the tray.
void TFormPrincipal::ShowMessage(const std::string& text) {
  MessageBox::show(isVisible() ? this : nullptr, QMessageBox::NoIcon, application_title(),
                   qs(text));
}

// Only Yes counts as consent; any other result of the box returns false.
bool TFormPrincipal::ask_yes_no(const std::string& text, const std::string& caption) {
  return MessageBox::show(isVisible() ? this : nullptr, QMessageBox::Question, qs(caption),
                          qs(text), QMessageBox::Yes | QMessageBox::No,
                          QMessageBox::Yes) == QMessageBox::Yes;
}

// Blocks in exec() until the dialog closes. The holder calls this through show_config_dialog, the
// settings button calls it directly.
bool TFormPrincipal::run_config_dialog() {
  TFormServerConfig dialog(holder_.configured_dir(), model_.server(), this);
  return dialog.exec() == QDialog::Accepted;
}

void TFormPrincipal::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Every showing, not a window system's re-exposure.
  if (!event->spontaneous()) FormShow();
}

void TFormPrincipal::FormShow() {
  // The check keeps later showings from connecting again, which would run restore_request()
  // several times for one signal. set_restore_source() therefore has to come before the first
  // showing.
  if (model_.install_hook_once() && restore_source_)
    connect(restore_source_, &SingleInstance::restoreRequested, this,
            &TFormPrincipal::restore_request);
  // An error leaves the rest of this showing undone.
  guarded([this] {
    model_.show_address(first_ipv4_address());
    model_.load_settings();
    if (!options_.auto_start) return;
    model_.auto_start_step();
    // Brings the widgets up to date before the icon and balloon appear. If auto_start_step()
    // throws, the lines from here on are skipped, so the timer is not started and the window stays
    // in view with the error.
    sync();
    TrayIcon1->show();
    show_balloon();
    Timer1->start();
  });
}

void TFormPrincipal::show_balloon() {
  // The balloon belongs to the icon, so callers that want one show the icon first. With the icon
  // hidden, nothing happens.
  if (!TrayIcon1->isVisible()) return;
  TrayIcon1->showMessage(QString::fromLatin1(kMainWindowCaption), qs(model_.balloon_text),
                         QSystemTrayIcon::NoIcon, kBalloonMilliseconds);
}

void TFormPrincipal::BitBtnConectarClick() {
  guarded([this] { model_.BitBtnConectarClick(); });
}

void TFormPrincipal::BitBtnDesconectarClick() {
  guarded([this] { model_.BitBtnDesconectarClick(); });
}

void TFormPrincipal::BitBtnConfiguracaoClick() {
  guarded([this] {
    // On false neither the dialog nor the reload runs. Otherwise the settings are read again
    // however the dialog ended, since its result is not used here.
    if (!model_.BitBtnConfiguracaoClick()) return;
    run_config_dialog();
    model_.load_settings();
  });
}

void TFormPrincipal::BitBtnSairClick() {
  bool may_close = false;
  guarded([&] { may_close = model_.confirm_exit(); });
  if (may_close) close();
}

void TFormPrincipal::closeEvent(QCloseEvent* event) {
  // Stays false if confirm_exit() throws, so an error keeps the window open instead of closing it
  // unasked.
  bool may_close = false;
  guarded([&] { may_close = model_.confirm_exit(); });
  if (!may_close) {
    event->ignore();
    return;
  }
  event->accept();
  TrayIcon1->hide();
  // run_desktop_program() turns off quitting on the last closed window, so this signal, connected
  // to quit(), is what ends the message loop.
  emit ended();
}

void TFormPrincipal::Conectar1Click() {
  // The balloon text is read from the model after the handler has run, so it reflects the new
  // state.
  if (guarded([this] { model_.Conectar1Click(); })) show_balloon();
}

void TFormPrincipal::Desconectar1Click() {
  if (guarded([this] { model_.Desconectar1Click(); })) show_balloon();
}

void TFormPrincipal::ImprimirTeste1Click() {
  // The status text comes from the print worker: it is brought to this
  // thread, and dropped when the window has gone meanwhile.
  QPointer<TFormPrincipal> self(this);
  guarded([this, self] {
    model_.ImprimirTeste1Click([self](std::string status) {
      // The call is posted to the application object rather than the window, which may be gone by
      // now. self is tested only inside the queued call, on the thread that also destroys the
      // window, so it cannot vanish between test and use.
      QCoreApplication* app = QCoreApplication::instance();
      if (!app) return;
      QMetaObject::invokeMethod(
          app,
          [self, status = std::move(status)] {
            if (self) self->test_receipt_done(status);
          },
          Qt::QueuedConnection);
    });
  });
  sync();
}

// Takes the same route as ImprimirTeste1Click(): callback, queued call on the application object,
// test of self, then reprint_done().
void TFormPrincipal::ReimprimirUltimo1Click() {
  QPointer<TFormPrincipal> self(this);
  guarded([this, self] {
    model_.ReimprimirUltimo1Click([self](std::string status) {
      QCoreApplication* app = QCoreApplication::instance();
      if (!app) return;
      QMetaObject::invokeMethod(
          app,
          [self, status = std::move(status)] {
            if (self) self->reprint_done(status);
          },
          Qt::QueuedConnection);
    });
  });
  sync();
}

// Runs on the window's thread. The model takes in the status and decides whether a balloon is due;
// the widgets are updated before it shows.
void TFormPrincipal::reprint_done(const std::string& status) {
  const bool balloon = model_.reprint_done(status);
  sync();
  if (balloon) show_balloon();
}

void TFormPrincipal::test_receipt_done(const std::string& status) {
  const bool balloon = model_.test_receipt_done(status);
  sync();
  if (balloon) show_balloon();
}

void TFormPrincipal::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // Restoring and maximising raise the same event, so the minimised flag has to be tested as well.
  if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized))
    ApplicationEvents1Minimize();
}

void TFormPrincipal::ApplicationEvents1Minimize() {
  guarded([this] { model_.to_tray(); });
  // Without a notification area the window stays minimised in the taskbar,
  // where the user can reach it.
  if (!tray_available()) return;
  // Hidden once the state change is over; the state stays minimised.
  QTimer::singleShot(0, this, [this] {
    // This runs from the event loop after the minimise; a window restored in the meantime must not
    // be hidden.
    if (!(windowState() & Qt::WindowMinimized)) return;
    hide();
    // Before show_balloon(), which returns at once while the icon is invisible.
    TrayIcon1->show();
    show_balloon();
  });
}

void TFormPrincipal::Abrir1Click() {
  TrayIcon1->hide();
  // Shown in normal state; showing runs the show sequence again.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  showNormal();
  raise();
  activateWindow();
  // Must follow show(): that runs FormShow(), which starts the timer again when auto start is on.
  // Stopped any earlier, the timer would put the window away half a second after the user opened
  // it.
  Timer1->stop();
}

// Hiding relies on the tray icon that FormShow() showed before it started the timer.
// showMinimized() leads through changeEvent() to ApplicationEvents1Minimize(), which finds no
// notification area and leaves the window in the taskbar.
void TFormPrincipal::Timer1Timer() {
  Timer1->stop();
  // Without a notification area a hidden window could not be reached again.
  if (tray_available())
    hide();
  else
    showMinimized();
}

void TFormPrincipal::restore_request() {
  // A window hidden in the tray takes the full way back, including the show sequence. One that is
  // merely minimised or covered does not count as hidden and is only brought forward.
  if (isHidden()) {
    Abrir1Click();
    return;
  }
  // A start timer still running would otherwise put the window away right after it came forward.
  Timer1->stop();
  showNormal();
  raise();
  activateWindow();
}

}  // namespace quenmar::ui
