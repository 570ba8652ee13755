#pragma once
// A thermal printer's state as its ESC/POS real-time status commands tell it
// (DLE EOT 1: printer, DLE EOT 2: off-line cause, DLE EOT 4: paper sensors),
// and the texts the server shows for it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quenmar {

// The three real-time status requests, sent together: each is answered with
// one byte, in order, without disturbing a job in the printer's buffer.
inline constexpr std::string_view kStatusRequest = "\x10\x04\x01\x10\x04\x02\x10\x04\x04";
inline constexpr std::size_t kStatusAnswerSize = 3;

enum class PrinterState {
  ready,           // "pronta"
  paper_near_end,  // "pouco papel": prints, the roll is nearly empty
  paper_end,       // "sem papel"
  cover_open,      // "tampa aberta"
  error,           // "com erro"
  offline,         // "fora de linha"
  unknown,         // "desconhecido": no answer, or a printer we do not ask
};

// What the answer bytes say, bit by bit.
struct StatusBits {
  bool online = false;
  bool cover_open = false;
  bool paper_end = false;
  bool paper_near_end = false;
  bool error = false;
};

struct PrinterStatus {
  PrinterState state = PrinterState::unknown;
  std::optional<StatusBits> bits;  // when the printer answered
  std::string reason;              // why the state is unknown (Portuguese)
};

// Reads the three answer bytes. Fewer bytes, or a byte without the fixed
// bits every status byte carries, gives "desconhecido".
PrinterStatus decode_status(std::string_view answer);

// The state as the server shows it: "pronta", "pouco papel", ...
std::string_view state_text(PrinterState state);

// States in which a job would not print now.
bool blocks_printing(PrinterState state);

// Whether the thermal model answers the ESC/POS status requests: EPSON,
// CONTROL_ID and FEASSO, whose command sequences are ESC/POS.
bool model_reports_status(std::string_view vtipo_impressora);

// The status text of a job the status check refused: "Erro: " and the
// Portuguese reason, naming the printer and that nothing was sent.
std::string refusal_text(PrinterState state, const std::string& printer);

// The last print job's outcome.
struct JobOutcome {
  std::string status;  // the status text answered
  std::chrono::system_clock::time_point time;
};

// One answer to a status query: the printer and mode asked about, the state,
// and the last job.
struct StatusReport {
  std::string printer;  // vimpressora
  bool graphic = false;
  std::string model;  // vtipo_impressora
  bool check_before_jobs = false;
  PrinterStatus status;
  std::chrono::system_clock::time_point time;  // when the printer was asked
  std::optional<JobOutcome> last_job;
};

}  // namespace quenmar
