#include "printing/print_engine.hpp"

#include <future>

#include "platform/code_page.hpp"
#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/text.hpp"
#include "printing/device_status.hpp"
#include "printing/lines.hpp"
#include "printing/network_printer.hpp"
#include "printing/raw_output.hpp"
#include "printing/test_receipt.hpp"
#include "printing/thermal.hpp"
#include "protocol/call_outcome.hpp"

namespace quenmar {
namespace {

// The connection of a status query to a network printer.
constexpr std::chrono::milliseconds kStatusConnectTimeout{2000};

}  // namespace

PrintEngine::PrintEngine(std::unique_ptr<PagePrinter> page, std::chrono::milliseconds stall_timeout)
    : page_(std::move(page)), stall_timeout_(stall_timeout) {
  // The page module's toolkit belongs to the worker thread: release it there,
  // with the network printers' loop, which only the worker runs.
  queue_.at_worker_exit([this] {
    page_.reset();
    network_.reset();
  });
}

PrintEngine::~PrintEngine() = default;

bool PrintEngine::submit(std::shared_ptr<const Settings> settings, Decoder decode,
                         PrintQueue::Done done, Wake wake, const Tap& tap) {
  // Decoding and building the job's bytes need no device: they run here, on
  // the caller's thread, in parallel with other callers. A decoding failure
  // is kept and reported by the job in the order each mode defines (raw mode
  // still opens and closes the device first).
  Prepared prepared;
  try {
    std::string text = decode();
    if (settings->graphic())
      prepared.text = std::move(text);
    else
      prepared.text = raw_job_bytes(*settings, text);
  } catch (const std::exception& e) {
    prepared.failure = "Erro: " + failure_text(e);
  }
  if (tap && !prepared.failure) tap(prepared.text);
  return dispatch(std::move(settings), std::move(prepared), std::move(done), wake);
}

bool PrintEngine::submit_bytes(std::shared_ptr<const Settings> settings, std::string bytes,
                               PrintQueue::Done done) {
  Prepared prepared;
  prepared.text = std::move(bytes);
  return dispatch(std::move(settings), std::move(prepared), std::move(done), Wake::now);
}

bool PrintEngine::dispatch(std::shared_ptr<const Settings> settings, Prepared prepared,
                           PrintQueue::Done done, Wake wake) {
  const bool caller_waits = wake == Wake::caller_waits;
  if (!settings->graphic() && (caller_waits || may_run_here(*settings))) {
    // `opened`: what a try here has opened, for the worker to go on with.
    std::shared_ptr<RawOutput> opened;
    auto job = [this, settings = std::move(settings), prepared = std::move(prepared),
                opened](bool here) mutable -> std::optional<std::string> {
      std::optional<std::string> status;
      try {
        status = print_raw(*settings, prepared, here, opened);
      } catch (const std::exception& e) {
        status = "Erro: " + failure_text(e);
      } catch (...) {
        status = std::string(call_status::unknown_failure);
      }
      if (status) note_outcome(*status, prepared.text.size());
      return status;
    };
    return queue_.submit_here(std::move(job), std::move(done), wake != Wake::later, caller_waits);
  }
  auto job = [this, settings = std::move(settings),
              prepared = std::move(prepared)]() -> std::string {
    return print_job(*settings, prepared);
  };
  if (wake != Wake::later)
    queue_.submit(std::move(job), std::move(done));
  else
    queue_.enqueue(std::move(job), std::move(done));
  return false;
}

void PrintEngine::note_outcome(const std::string& status, std::size_t bytes) {
  if (status == call_status::printed) bytes_printed_.fetch_add(bytes, std::memory_order_relaxed);
  std::lock_guard lock(mutex_);
  last_job_ = JobOutcome{status, std::chrono::system_clock::now()};
}

const PrinterStatus& PrintEngine::learnt(const std::string& printer, const PrinterStatus& status) {
  std::lock_guard lock(mutex_);
  learnt_ = LearntState{printer, status.state, std::chrono::system_clock::now()};
  return status;
}

std::optional<PrintEngine::LearntState> PrintEngine::learnt_state() const {
  std::lock_guard lock(mutex_);
  return learnt_;
}

bool PrintEngine::may_run_here(const Settings& s) const {
  // The check before a job asks the device and waits for its answer.
  if (s.verificar_status && model_reports_status(s.vtipo_impressora)) return false;
  std::lock_guard lock(mutex_);
  return last_kind_ != FileKind::other && !last_path_.empty() && s.vimpressora == last_path_;
}

std::string PrintEngine::print_job(const Settings& s, const Prepared& prepared) {
  std::string status;
  try {
    if (s.graphic()) {
      status = print_page(s, prepared);
    } else {
      std::shared_ptr<RawOutput> none;
      status = *print_raw(s, prepared, false, none);
    }
  } catch (const std::exception& e) {
    status = "Erro: " + failure_text(e);
  } catch (...) {
    status = std::string(call_status::unknown_failure);
  }
  note_outcome(status, prepared.text.size());
  return status;
}

void PrintEngine::submit_test_receipt(std::shared_ptr<const Settings> settings,
                                      PrintQueue::Done done) {
  auto job = [this, settings = std::move(settings)]() -> std::string {
    // On the worker: the printer's state is read between jobs, as a status
    // query is, and the receipt that shows it is the next job.
    Prepared prepared;
    try {
      TestReceiptFacts facts = local_test_receipt_facts();
      facts.status = read_status(*settings);
      std::string text = test_receipt_text(*settings, facts);
      prepared.text = settings->graphic() ? std::move(text) : raw_job_bytes(*settings, text);
    } catch (const std::exception& e) {
      prepared.failure = "Erro: " + failure_text(e);
    }
    return print_job(*settings, prepared);
  };
  queue_.submit(std::move(job), std::move(done));
}

std::string PrintEngine::print_test_receipt(std::shared_ptr<const Settings> settings) {
  std::promise<std::string> status;
  auto result = status.get_future();
  submit_test_receipt(std::move(settings),
                      [&status](std::string s) { status.set_value(std::move(s)); });
  return result.get();
}

std::string PrintEngine::run(std::shared_ptr<const Settings> settings, Decoder decode) {
  std::promise<std::string> status;
  auto result = status.get_future();
  submit(
      std::move(settings), std::move(decode),
      [&status](std::string s) { status.set_value(std::move(s)); }, Wake::caller_waits);
  return result.get();
}

std::string PrintEngine::raw_job_bytes(const Settings& s, const std::string& text) {
  StringOutput job;
  job.data.reserve(text.size() + text.size() / 16 + 32);
  // A character table set for the printer: its page for the lines, and for
  // ESC/POS models its selection first. The framing keeps Windows-1252.
  std::optional<CodePageEncoder> table;
  if (s.tabela_caracteres != 0) {
    table.emplace(s.tabela_caracteres);
    select_character_table(s.vtipo_impressora, job, s.tabela_caracteres);
  }
  if (s.condensed()) ligaCondensado(s.vtipo_impressora, job);
  // ASCII goes as it is: every page of the character tables keeps it, and an
  // ASCII byte ends any broken sequence before it, so the runs of other bytes
  // convert exactly as the whole line would.
  if (table)
    append_crlf_lines(job.data, text,
                      [&table](std::string& out, std::string_view run) { table->append(out, run); });
  else
    append_crlf_lines(job.data, text,
                      [](std::string& out, std::string_view run) { append_cp1252(out, run); });
  if (s.condensed()) desligaCondensado(s.vtipo_impressora, job);
  if (s.cut()) cortaPapel(s.vtipo_impressora, job, "T");
  return std::move(job.data);
}

std::optional<std::string> PrintEngine::print_raw(const Settings& s, const Prepared& job, bool here,
                                                  std::shared_ptr<RawOutput>& opened) {
  // Opened off the worker, to go on here.
  std::optional<RawOutput> device;
  if (opened) device.emplace(std::move(*opened));
  opened.reset();
  if (!device) {
    std::optional<NetworkPrinterAddress> address;
    try {
      address = network_printer_address(s.vimpressora);
    } catch (const std::exception& e) {
      return "Erro: Ao abrir dispositivo de impressao.\r" + failure_text(e);
    }
    if (address) {
      if (here) return std::nullopt;
      return print_network(s, *address, job);
    }
    if (s.vimpressora.size() > RawOutput::max_path_length())
      return "Erro: Caminho da impressora longo demais (" + std::to_string(s.vimpressora.size()) +
             " bytes; o máximo é " + std::to_string(RawOutput::max_path_length()) + ").";
    // The check opens the device on its own, read-write, and closes it again:
    // the job's open stays write-only, as for a device that cannot be read.
    if (s.verificar_status && model_reports_status(s.vtipo_impressora)) {
      if (here) return std::nullopt;
      const PrinterStatus status =
          learnt(s.vimpressora, query_device_status(s.vimpressora, status_timeout_));
      if (blocks_printing(status.state)) return refusal_text(status.state, s.vimpressora);
    }
    // What the last print found at this path, which orders the open's calls.
    FileKind last = FileKind::regular;
    bool known = false;
    {
      std::lock_guard lock(mutex_);
      known = s.vimpressora == last_path_;
      if (known) last = last_kind_;
    }
    try {
      if (here) {
        // Another writer holds the path: the worker waits for it.
        device = RawOutput::try_open(s.vimpressora, stall_timeout_, last);
        if (!device) return std::nullopt;
      } else {
        device.emplace(s.vimpressora, stall_timeout_, last);
      }
    } catch (const std::exception& e) {
      return "Erro: Ao abrir dispositivo de impressao.\r" + failure_text(e);
    }
    if (!known || device->kind() != last) {
      // What the next print to this path may do (see submit).
      std::lock_guard lock(mutex_);
      last_path_ = s.vimpressora;
      last_kind_ = device->kind();
    }
    // No longer a path whose writes never wait (a FIFO or a device now
    // stands there): the worker writes it, under the stall time-out.
    if (here && !device->never_waits()) {
      opened = std::make_shared<RawOutput>(std::move(*device));
      return std::nullopt;
    }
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
  return std::string(call_status::printed);
}

std::string PrintEngine::print_network(const Settings& s, const NetworkPrinterAddress& address,
                                       const Prepared& job) {
  std::unique_ptr<NetworkConnection> printer;
  try {
    printer =
        std::make_unique<NetworkConnection>(network(), address, connect_timeout_, stall_timeout_);
  } catch (const std::exception& e) {
    return "Erro: Ao abrir dispositivo de impressao.\r" + failure_text(e);
  }
  try {
    // On the job's own connection: one more round trip, before any byte of
    // the job.
    if (s.verificar_status && model_reports_status(s.vtipo_impressora)) {
      const PrinterStatus status = learnt(s.vimpressora, printer->query_status(status_timeout_));
      if (blocks_printing(status.state)) return refusal_text(status.state, address.text());
    }
    // A value that could not be decoded: the connection closes with nothing sent.
    if (job.failure) return *job.failure;
    printer->write(job.text);
    printer->finish();
  } catch (const std::exception& e) {
    return "Erro: " + failure_text(e);
  }
  return std::string(call_status::printed);
}

NetworkLink& PrintEngine::network() {
  if (!network_) network_ = std::make_unique<NetworkLink>();
  return *network_;
}

PrinterStatus PrintEngine::read_status(const Settings& s) {
  PrinterStatus unknown;
  if (s.graphic()) {
    unknown.reason = "impressora de páginas (CUPS): o estado não é consultado";
    return unknown;
  }
  if (!model_reports_status(s.vtipo_impressora)) {
    unknown.reason =
        "o modelo \"" + s.vtipo_impressora + "\" não é consultado (só EPSON, CONTROL_ID e FEASSO)";
    return unknown;
  }
  if (s.vimpressora.empty()) {
    unknown.reason = "nenhuma impressora configurada";
    return unknown;
  }
  try {
    if (const auto address = network_printer_address(s.vimpressora)) {
      // A status query holds the queue: its connection waits less than a job's.
      NetworkConnection printer(network(), *address,
                                std::min(connect_timeout_, kStatusConnectTimeout), status_timeout_);
      return learnt(s.vimpressora, printer.query_status(status_timeout_));
    }
  } catch (const std::exception& e) {
    unknown.reason = failure_text(e);
    return learnt(s.vimpressora, unknown);
  }
  return learnt(s.vimpressora, query_device_status(s.vimpressora, status_timeout_));
}

void PrintEngine::query_status(std::shared_ptr<const Settings> settings, StatusDone done) {
  {
    std::lock_guard lock(mutex_);
    status_settings_ = std::move(settings);
    status_waiters_.push_back(std::move(done));
    if (status_waiters_.size() > 1) return;  // joins the query already queued
  }
  queue_.submit(
      [this]() -> std::string {
        std::shared_ptr<const Settings> s;
        std::vector<StatusDone> waiters;
        {
          // From here on a new query queues anew: this one may already be
          // behind the printer's present state.
          std::lock_guard lock(mutex_);
          s = std::move(status_settings_);
          waiters.swap(status_waiters_);
        }
        StatusReport report;
        report.printer = s->vimpressora;
        report.graphic = s->graphic();
        report.model = s->vtipo_impressora;
        report.check_before_jobs = s->verificar_status;
        report.status = read_status(*s);
        report.time = std::chrono::system_clock::now();
        report.last_job = last_job();
        for (auto& w : waiters) w(report);
        return {};
      },
      nullptr);
}

StatusReport PrintEngine::status(std::shared_ptr<const Settings> settings) {
  std::promise<StatusReport> report;
  auto result = report.get_future();
  query_status(std::move(settings), [&report](StatusReport r) { report.set_value(std::move(r)); });
  return result.get();
}

std::optional<JobOutcome> PrintEngine::last_job() const {
  std::lock_guard lock(mutex_);
  return last_job_;
}

std::string PrintEngine::print_page(const Settings& s, const Prepared& job) {
  if (job.failure) return *job.failure;
  if (!page_) return "Erro: Impressão gráfica indisponível.";
  std::string erro;
  return imprime(job.text, erro, s, *page_) ? std::string(call_status::printed) : erro;
}

}  // namespace quenmar
