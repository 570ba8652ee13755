#pragma once
// The desktop main window without the window: its status display, buttons and
// tray menu states, the texts of the tray balloon, and the handlers that start
// and stop the server. The Qt window binds its widgets to this.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/server_control.hpp"
#include "settings/settings_holder.hpp"

namespace quenmar {

inline constexpr std::string_view kDesconectado = "Desconectado";
inline constexpr std::string_view kConectado = "Conectado";
inline constexpr std::string_view kMissingSettingsText =
    "Configurações do servidor ainda não definidas, favor verificar.";
inline constexpr std::string_view kDisconnectFirstText = "Desconecte primeiro.";
inline constexpr std::string_view kExitQuestionText =
    "O servidor está conectado, deseja desconectar o servidor?";
inline constexpr std::string_view kExitQuestionCaption = "Finalizar Servidor";
inline constexpr std::string_view kTestReceiptPrefix = "Impressão de teste: ";
inline constexpr std::string_view kReprintPrefix = "Reimpressão: ";

// The colour of the status caption.
enum class StatusColour { window_text, green, red };

// The message boxes the handlers show; the window implements them.
class MainWindowPrompts {
 public:
  virtual ~MainWindowPrompts() = default;
  // A plain box with an OK button, captioned with the application's title.
  virtual void ShowMessage(const std::string& text) = 0;
  // A Yes/No question with a question icon, Yes the default; true for Yes.
  virtual bool ask_yes_no(const std::string& text, const std::string& caption) = 0;
};

class MainWindowModel {
 public:
  MainWindowModel(SettingsHolder& holder, MainWindowPrompts& prompts);

  void set_server(ServerControl* server) { server_ = server; }
  ServerControl* server() const { return server_; }
  SettingsHolder& holder() { return holder_; }

  // Window creation: not the service; the host database's location.
  void FormCreate();
  // True on the first call only: the restore hook is installed once.
  bool install_hook_once();
  // The machine's address into LabelNumeroIP.
  void show_address(std::string address) { LabelNumeroIP = std::move(address); }
  // carregaParametro, and the port it read into LabelNumeroPorta (also when
  // applying the port fails after the read).
  void load_settings();

  // Connect: with port, user and password present, applies the port and
  // starts the server; shows the connected state when it started. Otherwise
  // the missing-settings message. Errors propagate and change nothing.
  void BitBtnConectarClick();
  // Disconnect: stops the server and shows the disconnected state in red.
  void BitBtnDesconectarClick();
  // True when the dialog may open (disconnected); otherwise the message.
  bool BitBtnConfiguracaoClick();
  // The exit and close question: true when the program may end (stopping the
  // server after Yes); false after No.
  bool confirm_exit();
  // Tray menu connect: the connect above, then the menu as connected and the
  // balloon with the full status text, whatever the connect did (an error
  // ends it before the menu changes).
  void Conectar1Click();
  // Tray menu disconnect: the disconnect, then the menu and the short text.
  void Desconectar1Click();
  // Tray menu "Imprimir teste": queues the test receipt on the printer of the
  // settings (the server need not be connected) and disables the entry until
  // it is done. `done` gets the status text on another thread; the view
  // brings it to its own and hands it to test_receipt_done.
  void ImprimirTeste1Click(std::function<void(std::string)> done);
  // The test receipt's outcome: the entry enabled again; a success goes to
  // the balloon (true: show it), a failure to a message box.
  bool test_receipt_done(const std::string& status);
  // Tray menu "Reimprimir último": the journal's newest job printed again;
  // the entry disabled until it is done, as for the test receipt.
  void ReimprimirUltimo1Click(std::function<void(std::string)> done);
  // The reprint's outcome: the entry enabled again; a success to the
  // balloon (true: show it), a failure to a message box.
  bool reprint_done(const std::string& status);
  // Minimise to the tray: the balloon text for the state.
  void to_tray();
  // "/a" on a showing: when connected, the balloon and menu as connected;
  // when disconnected, the tray menu's connect (when enabled).
  void auto_start_step();

  // "Status: <status> | IP: <address>:<port>".
  std::string full_status_text() const;
  // "Status: <status>".
  std::string short_status_text() const;
  bool connected_caption() const { return LabelConectar != kDesconectado; }

  // What the window shows.
  std::string LabelConectar{kDesconectado};
  StatusColour LabelConectar_colour = StatusColour::window_text;
  std::string LabelNumeroIP;
  std::string LabelNumeroPorta;
  bool BitBtnConectar_visible = true;
  bool BitBtnDesconectar_visible = false;
  bool Conectar1_enabled = true;
  bool Desconectar1_enabled = true;
  bool ImprimirTeste1_enabled = true;
  bool ReimprimirUltimo1_enabled = true;
  std::string balloon_text;  // the tray icon's balloon
  int Tag = 0;               // 1 once the restore hook is installed

 private:
  // A tray print's end: its menu item enabled again, a failure in a message
  // and a success in the balloon, both after `prefix`. True when it printed.
  bool tray_print_done(bool& item_enabled, std::string_view prefix, const std::string& status);
  SettingsHolder& holder_;
  MainWindowPrompts& prompts_;
  ServerControl* server_ = nullptr;
};

// The desktop program's command line: "/a" (any letter case) as argument 1,
// a start delay in whole seconds as argument 2.
struct StartOptions {
  bool auto_start = false;
  int delay_seconds = 0;  // as written; a negative delay waits nothing
  bool help = false;      // "--help" or "-h" as argument 1
};

// Reads the arguments after the program's name. Throws std::invalid_argument
// "'<text>' is not a valid integer value" when argument 2 is not a 32-bit
// whole number.
StartOptions parse_start_options(const std::vector<std::string>& args);

// The title derived from the executable's file name: the part before the
// first full stop, every letter after the first in lower case.
std::string application_title(std::string_view exe_file_name);

// An error's text as the error box shows it: a full stop appended when the
// last character's code is above the full stop's.
std::string error_report_text(std::string message);

}  // namespace quenmar
