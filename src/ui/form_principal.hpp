#pragma once
// TFormPrincipal: the desktop program's main window. It shows the machine's
// address, the port and the server's state, starts and stops the server,
// opens the configuration dialog and lives in the notification area. Its
// logic is MainWindowModel; this class binds the widgets to it.
#include <QAction>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <exception>
#include <string>

#include "desktop/desktop_server.hpp"
#include "desktop/main_window_model.hpp"
#include "settings/settings_holder.hpp"

namespace quenmar::ui {

class SingleInstance;

inline constexpr const char* kMainWindowCaption = "Quenmar Datasnap Printer Server";
// How long the tray balloon stays: long enough to be read.
inline constexpr int kBalloonMilliseconds = 10000;

class TFormPrincipal : public QWidget, private MainWindowPrompts, private Reporter {
  Q_OBJECT
 public:
  // The window of `server`'s settings (their folder holds servidor.cfg,
  // SYS_INFO.INI and implantacao.ini), starting and stopping it; the holder's
  // notices become message boxes while the window lives. Creating the window
  // reads the host database's location (an error is shown).
  explicit TFormPrincipal(DesktopServer& server, QWidget* parent = nullptr);
  ~TFormPrincipal() override;

  SettingsHolder& holder() { return holder_; }
  MainWindowModel& model() { return model_; }
  // The server the buttons start and stop (the container).
  void set_server(ServerControl* server) { model_.set_server(server); }
  void set_start_options(const StartOptions& options) { options_ = options; }
  // The single-instance guard whose restore requests the first showing
  // connects to (the restore hook).
  void set_restore_source(SingleInstance* source) { restore_source_ = source; }
  // Whether the desktop has a notification area to hide the window into.
  static bool tray_available();

  QSystemTrayIcon* TrayIcon1 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QTimer* Timer1 = nullptr;

 public slots:
  void BitBtnConectarClick();
  void BitBtnDesconectarClick();
  void BitBtnConfiguracaoClick();
  void BitBtnSairClick();
  void Abrir1Click();
  void Conectar1Click();
  void Desconectar1Click();
  // Prints the test receipt; its outcome comes back later (test_receipt_done).
  void ImprimirTeste1Click();
  // Prints the journal's newest job again; the outcome comes back later.
  void ReimprimirUltimo1Click();
  void Sair1Click() { BitBtnSairClick(); }
  void TrayIcon1DblClick() { Abrir1Click(); }
  void Timer1Timer();
  // Another copy asked this one to come forward.
  void restore_request();

 signals:
  // The window closed for good: the program ends.
  void ended();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void build();
  // The window's groups, top to bottom, each into the panel's column.
  void build_config_group(QVBoxLayout* column);  // the settings button, IP and port
  void build_status_group(QVBoxLayout* column);  // connect, disconnect and the state
  void build_exit_button(QVBoxLayout* column);
  void build_tray();  // the tray icon and its menu
  void FormShow();
  void ApplicationEvents1Minimize();
  // Copies the model's state into the widgets.
  void sync();
  void show_balloon();
  void test_receipt_done(const std::string& status);
  void reprint_done(const std::string& status);
  // Runs a handler; an error ends it and is shown in the error box.
  template <class F>
  bool guarded(F&& handler);
  void show_error(const std::exception& e);
  bool run_config_dialog();

  // MainWindowPrompts and the holder's Reporter: message boxes.
  void ShowMessage(const std::string& text) override;
  bool ask_yes_no(const std::string& text, const std::string& caption) override;
  void report(const std::string& message) override { ShowMessage(message); }

  SettingsHolder& holder_;
  MainWindowModel model_;
  StartOptions options_;
  SingleInstance* restore_source_ = nullptr;

  QFrame* Panel = nullptr;
  QGroupBox* GroupBoxConfig = nullptr;
  QPushButton* BitBtnConfiguracao = nullptr;
  QLabel* LabelIP = nullptr;
  QLabel* LabelNumeroIP = nullptr;
  QLabel* LabelPorta = nullptr;
  QLabel* LabelNumeroPorta = nullptr;
  QGroupBox* GroupBoxStatus = nullptr;
  QPushButton* BitBtnConectar = nullptr;
  QPushButton* BitBtnDesconectar = nullptr;
  QLabel* LabelStatus = nullptr;
  QLabel* LabelConectar = nullptr;
  QPushButton* BitBtnSair = nullptr;
  QAction* Abrir1 = nullptr;
  QAction* N2 = nullptr;
  QAction* Conectar1 = nullptr;
  QAction* Desconectar1 = nullptr;
  QAction* ImprimirTeste1 = nullptr;
  QAction* ReimprimirUltimo1 = nullptr;
  QAction* N1 = nullptr;
  QAction* Sair1 = nullptr;
};

}  // namespace quenmar::ui
