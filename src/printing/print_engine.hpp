#pragma once
// The process's printing: the one print queue, the page printer it drives,
// the network printers' connections and the time-outs. Every print, raw or
// page, and every status query of a printer runs through the queue, one at a
// time: on its worker, or, for a raw print whose writes never wait, on the
// caller's thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.hpp"
#include "printing/page_printer.hpp"
#include "printing/print_queue.hpp"
#include "printing/printer_status.hpp"
#include "settings/printer_address.hpp"
#include "settings/settings.hpp"

namespace quenmar {

class NetworkLink;
class RawOutput;

class PrintEngine {
 public:
  // Produces the decoded text, or throws with the decoding failure's message.
  // Called on the caller's thread before submit() returns.
  using Decoder = std::function<std::string()>;

  explicit PrintEngine(std::unique_ptr<PagePrinter> page = make_system_page_printer(),
                       std::chrono::milliseconds stall_timeout = std::chrono::seconds(30));
  ~PrintEngine();

  // When a submission wakes the worker: at once, or at the caller's wake()
  // after a burst of submissions (see PrintQueue::enqueue). `caller_waits`:
  // the caller blocks until the print ends anyway, so a raw print of any kind
  // (a device, a network printer, the status check before a job) runs on its
  // thread when the queue is free, and crosses no thread; otherwise as `now`.
  enum class Wake { now, later, caller_waits };

  // Queues a print with the given settings snapshot; `done` gets the status
  // text on the thread that ran the print. Raw mode reports an open failure
  // before a decoding failure (and opens, so truncates, the device even when
  // the value cannot be decoded); page mode reports the decoding failure.
  // A raw print to a path that was a plain file or the null device at its
  // last print runs at once on this thread when the queue is free (its writes
  // never wait), as does any raw print with Wake::caller_waits; true then,
  // when it has ended and `done` has had its text. Any other print waits for
  // the worker: false.
  // `tap`, when given, sees the job's bytes as they go to the printer (the
  // page's text in page mode) on this thread before the job is queued; not
  // called when the value cannot be decoded.
  using Tap = std::function<void(std::string_view bytes)>;
  bool submit(std::shared_ptr<const Settings> settings, Decoder decode, PrintQueue::Done done,
              Wake wake = Wake::now, const Tap& tap = {});
  // Queues bytes already made for the printer (a raw job's framed bytes, or
  // a page's text) as a print, exactly as submit() would print them.
  bool submit_bytes(std::shared_ptr<const Settings> settings, std::string bytes,
                    PrintQueue::Done done);
  std::string run(std::shared_ptr<const Settings> settings, Decoder decode);
  // Starts the worker on prints submitted with Wake::later; the handle may
  // outlive the engine.
  void wake() { queue_.wake(); }
  PrintQueue::Waker waker() const { return queue_.waker(); }
  // The queue's jobs not yet ended and the running job's start (see
  // PrintQueue::activity), and how long a device may keep a job waiting.
  PrintQueue::Activity activity() const { return queue_.activity(); }
  std::chrono::milliseconds stall_timeout() const { return stall_timeout_; }

  // Waits until every print queued so far has finished and reported.
  void wait_idle() { queue_.wait_idle(); }

  // Queues the test receipt for the printer the settings name, through the
  // same framing and output as a print; on the worker the printer's state is
  // asked first (where it can be), for the receipt to show. `done` gets the
  // status text on the worker thread.
  void submit_test_receipt(std::shared_ptr<const Settings> settings, PrintQueue::Done done);
  std::string print_test_receipt(std::shared_ptr<const Settings> settings);

  // Receives a status report, on the worker thread.
  using StatusDone = std::function<void(StatusReport)>;

  // Queues a status query of the printer the settings name; it runs between
  // jobs, never in the middle of one. A query asked while another still waits
  // in the queue shares that one's report, so a flood of queries cannot
  // crowd out the jobs.
  void query_status(std::shared_ptr<const Settings> settings, StatusDone done);
  StatusReport status(std::shared_ptr<const Settings> settings);

  // The last print job's status text and time, if any job has run.
  std::optional<JobOutcome> last_job() const;

  // The bytes of every job that printed, sent to its printer (a page job's
  // text), since the engine started.
  std::uint64_t bytes_printed() const { return bytes_printed_.load(std::memory_order_relaxed); }

  // The printer's state as last learnt from the printer itself (a status
  // query, the check before a job, the test receipt), with the printer and
  // the time; none before the printer first answered or failed to.
  struct LearntState {
    std::string printer;
    PrinterState state = PrinterState::unknown;
    std::chrono::system_clock::time_point time;
  };
  std::optional<LearntState> learnt_state() const;

  // Set before the first job (tests, benchmarks).
  void set_stall_timeout(std::chrono::milliseconds t) { stall_timeout_ = t; }
  // Name lookup and connection to a network printer, for a job.
  void set_connect_timeout(std::chrono::milliseconds t) { connect_timeout_ = t; }
  // The printer's answer to a status query.
  void set_status_timeout(std::chrono::milliseconds t) { status_timeout_ = t; }

 private:
  // A job made ready on the caller's thread: the raw bytes (or the page's
  // text), or the decoding failure's status text.
  struct Prepared {
    std::string text;
    std::optional<std::string> failure;
  };
  static std::string raw_job_bytes(const Settings& s, const std::string& text);
  // Runs a prepared job here or queues it (see submit).
  bool dispatch(std::shared_ptr<const Settings> settings, Prepared prepared, PrintQueue::Done done,
                Wake wake);
  // Prints a prepared job on the worker and keeps its outcome as the last job's.
  std::string print_job(const Settings& s, const Prepared& job);
  // True when a raw print with `s` may run off the worker (see submit).
  bool may_run_here(const Settings& s) const;
  // A raw print. `here`: off the worker, where nothing may wait; it then
  // gives nothing back when the print must go on on the worker, with the
  // path it has opened in `opened`, if any.
  std::optional<std::string> print_raw(const Settings& s, const Prepared& job, bool here,
                                       std::shared_ptr<RawOutput>& opened);
  std::string print_network(const Settings& s, const NetworkPrinterAddress& address,
                            const Prepared& job);
  std::string print_page(const Settings& s, const Prepared& job);
  PrinterStatus read_status(const Settings& s);
  // Keeps the status text of the print that just ended, for last_job(), and
  // counts its bytes when it printed.
  void note_outcome(const std::string& status, std::size_t bytes);
  // Keeps what the printer at `printer` answered, for learnt_state().
  const PrinterStatus& learnt(const std::string& printer, const PrinterStatus& status);
  NetworkLink& network();

  std::unique_ptr<PagePrinter> page_;
  std::unique_ptr<NetworkLink> network_;  // made by the worker on the first use
  std::chrono::milliseconds stall_timeout_;
  std::chrono::milliseconds connect_timeout_ = std::chrono::seconds(5);
  std::chrono::milliseconds status_timeout_ = std::chrono::seconds(1);

  mutable std::mutex mutex_;  // guards what follows
  std::optional<JobOutcome> last_job_;
  std::optional<LearntState> learnt_;
  // The path of the last raw print to a path, and what it found there.
  std::string last_path_;
  FileKind last_kind_ = FileKind::regular;
  // The queued status query not started yet: its waiters and the newest
  // settings they asked with.
  std::vector<StatusDone> status_waiters_;
  std::shared_ptr<const Settings> status_settings_;

  std::atomic<std::uint64_t> bytes_printed_{0};

  PrintQueue queue_;  // last: its worker stops before the printers go
};

}  // namespace quenmar
