#include "printing/print_engine.hpp"

#include <future>

#include "platform/errors.hpp"
#include "platform/text.hpp"
#include "printing/lines.hpp"
#include "printing/raw_output.hpp"
#include "printing/thermal.hpp"

namespace quenmar {

PrintEngine::PrintEngine(std::unique_ptr<PagePrinter> page, std::chrono::milliseconds stall_timeout)
    : page_(std::move(page)), stall_timeout_(stall_timeout) {
  // The page module's toolkit belongs to the worker thread: release it there.
  queue_.at_worker_exit([this] { page_.reset(); });
}

PrintEngine::~PrintEngine() = default;

void PrintEngine::submit(std::shared_ptr<const Settings> settings, Decoder decode,
                         PrintQueue::Done done) {
  // Decoding and building the job's bytes need no device: they run here, on
  // the caller's thread, in parallel with other callers. A decoding failure
  // is kept and reported by the job in the order each mode defines (raw mode
  // still opens and closes the device first).
  Prepared prepared;
  try {
    std::string text = decode();
    if (settings->op_impr == "2")
      prepared.text = std::move(text);
    else
      prepared.text = raw_job_bytes(*settings, text);
  } catch (const std::exception& e) {
    prepared.failure = "Erro: " + failure_text(e);
  }
  queue_.submit(
      [this, settings = std::move(settings), prepared = std::move(prepared)]() -> std::string {
        try {
          return settings->op_impr == "2" ? print_page(*settings, prepared)
                                          : print_raw(*settings, prepared);
        } catch (const std::exception& e) {
          return "Erro: " + failure_text(e);
        } catch (...) {
          return "Erro: Falha desconhecida ao imprimir.";
        }
      },
      std::move(done));
}

std::string PrintEngine::run(std::shared_ptr<const Settings> settings, Decoder decode) {
  std::promise<std::string> status;
  auto result = status.get_future();
  submit(std::move(settings), std::move(decode),
         [&status](std::string s) { status.set_value(std::move(s)); });
  return result.get();
}

std::string PrintEngine::raw_job_bytes(const Settings& s, const std::string& text) {
  StringOutput job;
  job.data.reserve(text.size() + text.size() / 16 + 32);
  if (s.condensa == "S") ligaCondensado(s.vtipo_impressora, job);
  for (const auto line : split_lines(text)) {
    job.data += to_cp1252(line);
    job.data += "\r\n";
  }
  if (s.condensa == "S") desligaCondensado(s.vtipo_impressora, job);
  if (s.corta == "S") cortaPapel(s.vtipo_impressora, job, "T");
  return std::move(job.data);
}

std::string PrintEngine::print_raw(const Settings& s, const Prepared& job) {
  if (s.vimpressora.size() > RawOutput::max_path_length())
    return "Erro: Caminho da impressora longo demais (" + std::to_string(s.vimpressora.size()) +
           " bytes; o máximo é " + std::to_string(RawOutput::max_path_length()) + ").";
  std::unique_ptr<RawOutput> device;
  try {
    device = std::make_unique<RawOutput>(s.vimpressora, stall_timeout_);
  } catch (const std::exception& e) {
    return "Erro: Ao abrir dispositivo de impressao.\r" + failure_text(e);
  }
  // A value that could not be decoded: the device was opened (a plain file
  // is left empty) and is closed with `device`.
  if (job.failure) return *job.failure;
  try {
    device->write(job.text);
    device->close();
  } catch (const std::exception& e) {
    return "Erro: " + failure_text(e);
  }
  return "Realizada com sucesso.";
}

std::string PrintEngine::print_page(const Settings& s, const Prepared& job) {
  if (job.failure) return *job.failure;
  if (!page_) return "Erro: Impressão gráfica indisponível.";
  std::string erro;
  return imprime(job.text, erro, s, *page_) ? "Realizada com sucesso." : erro;
}

}  // namespace quenmar
