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
  queue_.submit(
      [this, settings = std::move(settings), decode = std::move(decode)]() -> std::string {
        try {
          return settings->op_impr == "2" ? print_page(*settings, decode)
                                          : print_raw(*settings, decode);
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

std::string PrintEngine::print_raw(const Settings& s, const Decoder& decode) {
  if (s.vimpressora.size() > RawOutput::max_path_length())
    return "Erro: Caminho da impressora longo demais (" + std::to_string(s.vimpressora.size()) +
           " bytes; o máximo é " + std::to_string(RawOutput::max_path_length()) + ").";
  std::unique_ptr<RawOutput> device;
  try {
    device = std::make_unique<RawOutput>(s.vimpressora, stall_timeout_);
  } catch (const std::exception& e) {
    return "Erro: Ao abrir dispositivo de impressao.\r" + failure_text(e);
  }
  try {
    const std::string text = decode();
    // The whole job is assembled first and handed to the device in as few
    // writes as it takes; the bytes and their order are the same.
    StringOutput job;
    job.data.reserve(text.size() + text.size() / 16 + 32);
    if (s.condensa == "S") ligaCondensado(s.vtipo_impressora, job);
    for (const auto line : split_lines(text)) {
      job.data += to_cp1252(line);
      job.data += "\r\n";
    }
    if (s.condensa == "S") desligaCondensado(s.vtipo_impressora, job);
    if (s.corta == "S") cortaPapel(s.vtipo_impressora, job, "T");
    device->write(job.data);
    device->close();
  } catch (const std::exception& e) {
    return "Erro: " + failure_text(e);  // the device closes with `device`
  }
  return "Realizada com sucesso.";
}

std::string PrintEngine::print_page(const Settings& s, const Decoder& decode) {
  std::string text;
  try {
    text = decode();
  } catch (const std::exception& e) {
    return "Erro: " + failure_text(e);
  }
  std::string erro;
  if (!page_) return "Erro: Impressão gráfica indisponível.";
  return imprime(text, erro, s, *page_) ? "Realizada com sucesso." : erro;
}

}  // namespace quenmar
