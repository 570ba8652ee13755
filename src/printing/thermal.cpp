/*
 * Picks control bytes by model name and writes them to the PrinterOutput at once, keeping no
 * state, so the order of calls is the order of the bytes. The condensed and cut sequences pass
 * through send as text, while the character table command goes out raw.
 */
#include "printing/thermal.hpp"

#include <string>

#include "platform/text.hpp"

namespace quenmar {
namespace {

// The sequences are texts; they reach the device through the same code-page
// conversion as the receipt's lines (the BEMATECH "ù" becomes F9).
void send(PrinterOutput& out, std::string_view text) { out.write(to_cp1252(text)); }

constexpr std::string_view kEol = "\r\n";

}  // namespace

void ligaCondensado(std::string_view model, PrinterOutput& out) {
  std::string seq;
  if (model == "BEMATECH")
    seq = "\x1D" "ù(0";
  else if (model == "CONTROL_ID" || model == "EPSON")
    seq = "\x1BM1";
  else if (model == "DARUMA")
    seq = "\x1Bw0";
  else if (model == "FEASSO")
    seq = std::string("\x1B!\x01", 3);
  // SI and CR LF follow the maker's own prefix; DIEBOLD and unlisted models have no prefix and get
  // these three bytes alone.
  seq += "\x0F";
  seq += kEol;
  send(out, seq);
}

void desligaCondensado(std::string_view model, PrinterOutput& out) {
  if (model == "CONTROL_ID" || model == "EPSON")
    send(out, "\x1BM0");
  else
    send(out, "\x12\r\n");
}

void cortaPapel(std::string_view model, PrinterOutput& out, std::string_view kind) {
  // Matters only in the last branch, where "T" gives ESC w and any other kind ESC m.
  const bool total = kind == "T";
  if (model == "CONTROL_ID" || model == "EPSON")
    send(out, "\x1Bm");
  else if (model == "DARUMA")
    send(out, "\x1Bm\r\n");
  else if (model == "DIEBOLD")
    send(out, "\x1Bw\r\n");
  else if (model == "FEASSO")
    send(out, std::string("\x1DV\x01", 3));
  else  // BEMATECH and every unlisted model
    send(out, total ? "\x1Bw\r\n" : "\x1Bm\r\n");
}

bool escpos_model(std::string_view model) {
  return model == "EPSON" || model == "CONTROL_ID" || model == "FEASSO";
}

int escpos_character_table(int code_page) {
  switch (code_page) {
    case 437: return 0;
    case 850: return 2;
    case 860: return 3;
    case 1252: return 16;
    case 858: return 19;
    default: return -1;
  }
}

void select_character_table(std::string_view model, PrinterOutput& out, int code_page) {
  const int n = escpos_character_table(code_page);
  if (n < 0 || !escpos_model(model)) return;
  // Page 437 gives n = 0, a zero byte inside the command, so its length is passed explicitly; the
  // array has no terminator and sizeof is 3.
  const char command[] = {'\x1B', 't', static_cast<char>(n)};
  out.write(std::string_view(command, sizeof command));
}

}  // namespace quenmar
