/*
 * Keeps the main window's captions, buttons, tray items and balloon text in step with the server,
 * without any window code. The handlers drive server_, which may be null, and then set the visible
 * state; the tray's connect and disconnect reuse the button handlers and add the balloon text.
 * Prints are only requested here, and their status comes back through test_receipt_done or
 * reprint_done.
 */
#include "desktop/main_window_model.hpp"

#include <cctype>

#include "platform/text.hpp"
#include "protocol/call_outcome.hpp"

namespace quenmar {

MainWindowModel::MainWindowModel(SettingsHolder& holder, MainWindowPrompts& prompts)
    : holder_(holder), prompts_(prompts) {}

void MainWindowModel::FormCreate() {
  holder_.servico = false;
  holder_.peganome();
}

// Tag remembers the first call, so later ones get false.
bool MainWindowModel::install_hook_once() {
  if (Tag != 0) return false;
  Tag = 1;
  return true;
}

void MainWindowModel::load_settings() {
  try {
    holder_.carregaParametro();
  } catch (...) {
    // The label follows the fields: a read that failed left them as they
    // were, a port that failed to apply was read all the same.
    LabelNumeroPorta = holder_.settings()->Porta;
    throw;
  }
  LabelNumeroPorta = holder_.settings()->Porta;
}

// Port, user and password must all be filled before anything is started. The captions change only
// once started() confirms it, so a start that does not take leaves them alone.
void MainWindowModel::BitBtnConectarClick() {
  const auto s = holder_.settings();
  if (s->Porta.empty() || s->Usuario.empty() || s->Senha.empty()) {
    prompts_.ShowMessage(std::string(kMissingSettingsText));
    return;
  }
  holder_.arruma_porta();
  if (!server_) return;
  server_->start();
  if (!server_->started()) return;
  BitBtnConectar_visible = false;
  BitBtnDesconectar_visible = true;
  LabelConectar = kConectado;
  LabelConectar_colour = StatusColour::green;
  Conectar1_enabled = false;
  Desconectar1_enabled = true;
}

void MainWindowModel::BitBtnDesconectarClick() {
  if (server_) server_->stop();
  BitBtnConectar_visible = true;
  BitBtnDesconectar_visible = false;
  LabelConectar = kDesconectado;
  LabelConectar_colour = StatusColour::red;
  Conectar1_enabled = true;
  Desconectar1_enabled = false;
}

bool MainWindowModel::BitBtnConfiguracaoClick() {
  if (LabelConectar == kConectado) {
    prompts_.ShowMessage(std::string(kDisconnectFirstText));
    return false;
  }
  return true;
}

bool MainWindowModel::confirm_exit() {
  if (!server_ || !server_->started()) return true;
  if (!prompts_.ask_yes_no(std::string(kExitQuestionText), std::string(kExitQuestionCaption)))
    return false;
  server_->stop();
  return true;
}

void MainWindowModel::Conectar1Click() {
  BitBtnConectarClick();
  Conectar1_enabled = false;
  Desconectar1_enabled = true;
  balloon_text = full_status_text();
}

void MainWindowModel::Desconectar1Click() {
  BitBtnDesconectarClick();
  Conectar1_enabled = true;
  Desconectar1_enabled = false;
  balloon_text = short_status_text();
}

// The item is disabled before the request, so a second click cannot ask for another receipt
// meanwhile. It stays disabled until test_receipt_done runs, so done must lead there; without a
// server, done is called before this returns.
void MainWindowModel::ImprimirTeste1Click(std::function<void(std::string)> done) {
  if (!ImprimirTeste1_enabled) return;
  ImprimirTeste1_enabled = false;
  if (!server_) return done("Erro: Impressão de teste indisponível.");
  server_->print_test_receipt(std::move(done));
}

bool MainWindowModel::test_receipt_done(const std::string& status) {
  return tray_print_done(ImprimirTeste1_enabled, kTestReceiptPrefix, status);
}

void MainWindowModel::ReimprimirUltimo1Click(std::function<void(std::string)> done) {
  if (!ReimprimirUltimo1_enabled) return;
  ReimprimirUltimo1_enabled = false;
  if (!server_) return done("Erro: Reimpressão indisponível.");
  server_->reprint_last(std::move(done));
}

bool MainWindowModel::reprint_done(const std::string& status) {
  return tray_print_done(ReimprimirUltimo1_enabled, kReprintPrefix, status);
}

// The item is enabled first, whatever the outcome, so a failed print can be tried again. Failure
// shows a message; success only sets the balloon text and returns true.
bool MainWindowModel::tray_print_done(bool& item_enabled, std::string_view prefix,
                                      const std::string& status) {
  item_enabled = true;
  const std::string text = std::string(prefix) + status;
  if (outcome_of(status) != CallOutcome::ok) {
    prompts_.ShowMessage(text);
    return false;
  }
  balloon_text = text;
  return true;
}

void MainWindowModel::to_tray() {
  balloon_text = connected_caption() ? full_status_text() : short_status_text();
}

void MainWindowModel::auto_start_step() {
  if (connected_caption()) {
    balloon_text = full_status_text();
    Conectar1_enabled = false;
    Desconectar1_enabled = true;
  } else if (Conectar1_enabled) {
    // A disabled menu item does nothing when carried out.
    Conectar1Click();
  }
}

std::string MainWindowModel::full_status_text() const {
  return "Status: " + LabelConectar + " | IP: " + LabelNumeroIP + ":" + LabelNumeroPorta;
}

std::string MainWindowModel::short_status_text() const {
  return "Status: " + LabelConectar;
}

// The arguments "/A" and "30" give auto_start and a delay of 30. A second argument that is no
// integer makes str_to_int throw.
StartOptions parse_start_options(const std::vector<std::string>& args) {
  StartOptions o;
  if (!args.empty()) {
    std::string first = args[0];
    for (auto& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    o.auto_start = first == "/a";
    o.help = first == "--help" || first == "-h";
  }
  if (args.size() > 1) o.delay_seconds = str_to_int(args[1]);
  return o;
}

// "SERVIDOR.EXE" becomes "Servidor": the name is cut at its first dot, or kept whole without one,
// and the first letter keeps its case.
std::string application_title(std::string_view exe_file_name) {
  std::string title(exe_file_name.substr(0, exe_file_name.find('.')));
  for (std::size_t i = 1; i < title.size(); ++i)
    title[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(title[i])));
  return title;
}

// Adds a period when the last byte sorts after '.', as letters, digits and '?' do but '!' does
// not. The unsigned cast makes the last byte of an accented UTF-8 letter count too, where a signed
// char would be negative.
std::string error_report_text(std::string message) {
  if (!message.empty() && static_cast<unsigned char>(message.back()) > '.') message += '.';
  return message;
}

}  // namespace quenmar
