#pragma once
// The process's printing: the one print queue, the page printer it drives and
// the raw-device stall time-out. Every print, raw or page, runs on its worker.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "printing/page_printer.hpp"
#include "printing/print_queue.hpp"
#include "settings/settings.hpp"

namespace quenmar {

class PrintEngine {
 public:
  // Produces the decoded text, or throws with the decoding failure's message.
  using Decoder = std::function<std::string()>;

  explicit PrintEngine(std::unique_ptr<PagePrinter> page = make_system_page_printer(),
                       std::chrono::milliseconds stall_timeout = std::chrono::seconds(30));
  ~PrintEngine();

  // Queues a print with the given settings snapshot; `done` gets the status
  // text on the worker thread. Raw mode reports an open failure before a
  // decoding failure (and opens, so truncates, the device even when the value
  // cannot be decoded); page mode reports the decoding failure.
  void submit(std::shared_ptr<const Settings> settings, Decoder decode, PrintQueue::Done done);
  std::string run(std::shared_ptr<const Settings> settings, Decoder decode);

  // Waits until every print queued so far has finished and reported.
  void wait_idle() { queue_.wait_idle(); }

  void set_stall_timeout(std::chrono::milliseconds t) { stall_timeout_ = t; }

 private:
  // A job made ready on the caller's thread: the raw bytes (or the page's
  // text), or the decoding failure's status text.
  struct Prepared {
    std::string text;
    std::optional<std::string> failure;
  };
  static std::string raw_job_bytes(const Settings& s, const std::string& text);
  std::string print_raw(const Settings& s, const Prepared& job);
  std::string print_page(const Settings& s, const Prepared& job);

  std::unique_ptr<PagePrinter> page_;
  std::chrono::milliseconds stall_timeout_;
  PrintQueue queue_;  // last: its worker stops before the page printer goes
};

}  // namespace quenmar
