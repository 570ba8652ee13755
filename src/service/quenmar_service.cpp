/*
 * Runs the service's start as four isolated steps and reports what fails without stopping the
 * rest. The host calls prepare_service_start first, then ServiceStart, which hands each step to
 * guarded; a caught exception becomes that step's text file, or a log line when the file cannot be
 * written. The steps share the settings holder, so the last one, which starts the server, sees
 * whatever the earlier ones loaded.
 */
#include "service/quenmar_service.hpp"

#include <cerrno>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/log.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "settings/deployment.hpp"

namespace quenmar {

TQuenmarDSPrinterService::TQuenmarDSPrinterService(SettingsHolder& FormPrincipal,
                                                   TServerContainer1& ServerContainer1,
                                                   std::string error_dir)
    : form_(FormPrincipal),
      container_(ServerContainer1),
      error_dir_(with_trailing_separator(std::move(error_dir))) {}

// Adds no separator, relying on the constructor to have supplied one; step 4 gives
// "teste4_err.txt" in the folder.
std::string TQuenmarDSPrinterService::error_file(int step) const {
  return error_dir_ + "teste" + std::to_string(step) + "_err.txt";
}

template <class Step>
void TQuenmarDSPrinterService::guarded(int step, Step&& run) {
  // Filled only on failure; a successful step returns before touching its file, so one from an
  // earlier start stays.
  std::string message;
  try {
    run();
    return;
  } catch (const std::exception& e) {
    message = failure_text(e);
  } catch (...) {
    message = "Erro desconhecido.";
  }
  // The file is only a report: whatever stands at its name, the step's error
  // still reaches the log, and the start goes on.
  try {
    write_error_file(error_file(step), message);
  } catch (const std::exception& e) {
    log_line(LogLevel::error, "Etapa " + std::to_string(step) + " da partida: " + message +
                                  " (não foi possível gravar " + error_file(step) + ": " +
                                  failure_text(e) + ")");
  }
}

void TQuenmarDSPrinterService::ServiceStart(TQuenmarDSPrinterService*, bool&) {
  guarded(1, [&] { form_.servico = true; });
  guarded(2, [&] { form_.carregaParametro(); });
  guarded(3, [&] { form_.peganome(); });
  guarded(4, [&] {
    const auto s = form_.settings();
    // If Porta, Usuario or Senha is empty the server stays stopped; that raises no error, so no
    // file is written.
    if (!s->Porta.empty() && !s->Usuario.empty() && !s->Senha.empty()) container_.DSServer1.Start();
  });
}

void TQuenmarDSPrinterService::ServiceStop(TQuenmarDSPrinterService*, bool&) {}

void prepare_service_start(SettingsHolder& FormPrincipal, TServerContainer1& ServerContainer1) {
  try {
    for (const auto& path : remove_stale_settings_temporaries(FormPrincipal.Dir))
      log_line(LogLevel::notice, "Removido o temporário de uma gravação interrompida: " + path);
  } catch (const std::exception& e) {
    log_line(LogLevel::error, failure_text(e));
  }
  // A try of its own, so a failed clean-up above does not keep the limit from being set.
  try {
    ServerContainer1.set_max_held_bytes(Deployment(FormPrincipal.Dir).request_memory_bytes());
  } catch (const std::exception& e) {
    log_line(LogLevel::error, failure_text(e) + "; usado o padrão de 256 MiB");
  }
}

void write_error_file(const std::string& path, const std::string& message) {
  // Nonblocking: a FIFO planted at the path must not hold the start; it is
  // refused below like anything else that is not a regular file.
  File out(path, FileOpen::write | FileOpen::create | FileOpen::truncate | FileOpen::no_follow |
                     FileOpen::nonblocking);
  // Checked before any byte is written; during a start the exception reaches guarded, which logs
  // the step's error instead.
  if (!out.is_regular_file()) throw failure_with_text(EINVAL, "Não é um arquivo comum: " + path);
  out.write_all(to_cp1252(message) + "\r\n");
  out.close();
}

}  // namespace quenmar
