#include "printing/printer_status.hpp"

namespace quenmar {
namespace {

// Bits 1 and 4 are always on and bits 0 and 7 always off in a status byte;
// anything else is not an answer (an echo, a printer of another kind).
bool status_byte(unsigned char b) {
  return (b & 0x93) == 0x12;
}

}  // namespace

PrinterStatus decode_status(std::string_view answer) {
  PrinterStatus out;
  if (answer.size() < kStatusAnswerSize) {
    out.reason = answer.empty() ? "a impressora não respondeu à consulta de estado"
                                : "a impressora respondeu só em parte à consulta de estado";
    return out;
  }
  const auto printer = static_cast<unsigned char>(answer[0]);
  const auto offline_cause = static_cast<unsigned char>(answer[1]);
  const auto paper = static_cast<unsigned char>(answer[2]);
  if (!status_byte(printer) || !status_byte(offline_cause) || !status_byte(paper)) {
    out.reason = "a resposta da impressora não é de estado ESC/POS";
    return out;
  }
  StatusBits bits;
  bits.online = (printer & 0x08) == 0;
  bits.cover_open = (offline_cause & 0x04) != 0;
  // Printing stopped at a paper end, or the roll's end sensor finds no paper.
  bits.paper_end = (offline_cause & 0x20) != 0 || (paper & 0x60) != 0;
  bits.paper_near_end = (paper & 0x0C) != 0;
  bits.error = (offline_cause & 0x40) != 0;
  out.bits = bits;
  // The cause that needs a person first: a cover, then the paper, then the
  // rest.
  if (bits.cover_open)
    out.state = PrinterState::cover_open;
  else if (bits.paper_end)
    out.state = PrinterState::paper_end;
  else if (bits.error)
    out.state = PrinterState::error;
  else if (!bits.online)
    out.state = PrinterState::offline;
  else if (bits.paper_near_end)
    out.state = PrinterState::paper_near_end;
  else
    out.state = PrinterState::ready;
  return out;
}

std::string_view state_text(PrinterState state) {
  switch (state) {
    case PrinterState::ready:
      return "pronta";
    case PrinterState::paper_near_end:
      return "pouco papel";
    case PrinterState::paper_end:
      return "sem papel";
    case PrinterState::cover_open:
      return "tampa aberta";
    case PrinterState::error:
      return "com erro";
    case PrinterState::offline:
      return "fora de linha";
    case PrinterState::unknown:
      break;
  }
  return "desconhecido";
}

bool blocks_printing(PrinterState state) {
  return state == PrinterState::paper_end || state == PrinterState::cover_open ||
         state == PrinterState::error || state == PrinterState::offline;
}

bool model_reports_status(std::string_view model) {
  return model == "EPSON" || model == "CONTROL_ID" || model == "FEASSO";
}

std::string refusal_text(PrinterState state, const std::string& printer) {
  std::string what;
  switch (state) {
    case PrinterState::paper_end:
      what = "Impressora sem papel";
      break;
    case PrinterState::cover_open:
      what = "Tampa da impressora aberta";
      break;
    case PrinterState::error:
      what = "Impressora com erro";
      break;
    default:
      what = "Impressora fora de linha";
      break;
  }
  return "Erro: " + what + " (" + printer + "). Nada foi enviado à impressora.";
}

}  // namespace quenmar
