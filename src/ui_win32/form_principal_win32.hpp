#pragma once
// The Windows desktop program's main window: the machine's address, the port
// and the server's state, the buttons that start and stop the server and open
// the configuration dialog, and the icon in the notification area with its
// balloon and menu. Its logic is MainWindowModel; this class binds the
// controls to it.
#include <windows.h>
#include <shellapi.h>

#include <exception>
#include <memory>
#include <string>

#include "desktop/main_window_model.hpp"
#include "desktop/desktop_server.hpp"
#include "settings/settings_holder.hpp"
#include "ui_win32/controls_win32.hpp"

namespace quenmar::win32ui {

inline constexpr const char* kMainWindowCaption = "Quenmar Datasnap Printer Server";
// How long the tray balloon stays: long enough to be read.
inline constexpr UINT kBalloonMilliseconds = 10000;
// The name both copies register the restore message under.
inline constexpr const wchar_t* kRestoreMessageName = L"ZR7APP";
// The window class, by which a test or another tool may find the window.
inline constexpr const wchar_t* kMainWindowClass = L"TFormPrincipal";

class FormPrincipal final : private MainWindowPrompts, private Reporter {
 public:
  // The window over the desktop program's server (its settings holder, whose
  // notices it shows, and the ServerControl its model drives). Creating the
  // window reads the host database's location (an error is shown).
  explicit FormPrincipal(DesktopServer& server);
  ~FormPrincipal() override;
  FormPrincipal(const FormPrincipal&) = delete;
  FormPrincipal& operator=(const FormPrincipal&) = delete;

  SettingsHolder& holder() { return holder_; }
  MainWindowModel& model() { return model_; }
  HWND hwnd() const { return hwnd_; }
  void set_start_options(const StartOptions& options) { options_ = options; }
  void show();
  // A notice from any thread, shown in a box on the window's thread.
  void post_notice(const std::string& caption, const std::string& text);

 private:
  static LRESULT CALLBACK window_proc(HWND hwnd, UINT message, WPARAM wp, LPARAM lp);
  LRESULT handle(UINT message, WPARAM wp, LPARAM lp);
  void build();
  void sync();
  template <class F>
  bool guarded(F&& handler);
  void show_error(const std::exception& e);
  bool run_config_dialog();

  void FormShow();
  void BitBtnConectarClick();
  void BitBtnDesconectarClick();
  void BitBtnConfiguracaoClick();
  void close_request();
  void Abrir1Click();
  void Conectar1Click();
  void Desconectar1Click();
  void ImprimirTeste1Click();
  void test_receipt_done(const std::string& status);
  void ReimprimirUltimo1Click();
  void reprint_done(const std::string& status);
  void ApplicationEvents1Minimize();
  void Timer1Timer();
  void restore_request();
  void show_tray_menu();

  // The notification-area icon; false when there is no notification area.
  bool tray_show();
  void tray_hide();
  void show_balloon();

  void ShowMessage(const std::string& text) override;
  bool ask_yes_no(const std::string& text, const std::string& caption) override;
  void report(const std::string& message) override { ShowMessage(message); }

  SettingsHolder& holder_;
  MainWindowModel model_;
  StartOptions options_;
  HWND hwnd_ = nullptr;
  std::unique_ptr<Layout> layout_;
  HWND GroupBoxConfig = nullptr, GroupBoxStatus = nullptr;
  HWND BitBtnConfiguracao = nullptr, BitBtnConectar = nullptr, BitBtnDesconectar = nullptr,
       BitBtnSair = nullptr;
  HWND LabelIP = nullptr, LabelNumeroIP = nullptr, LabelPorta = nullptr,
       LabelNumeroPorta = nullptr, LabelStatus = nullptr, LabelConectar = nullptr;
  HWND tooltips_ = nullptr;
  HMENU PopupMenu1 = nullptr;
  HICON tray_icon_ = nullptr;
  bool tray_shown_ = false;
  UINT restore_message_ = 0;
  UINT taskbar_created_ = 0;
  bool closing_ = false;
};

}  // namespace quenmar::win32ui
