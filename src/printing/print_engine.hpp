#pragma once
// The process's printing: the one print queue, the page printer it drives and
// the raw-device stall time-out. Every print, raw or page, runs on its worker.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "printing/page_printer.hpp"
#include "printing/print_queue.hpp"
#include "settings/settings.hpp"

namespace quenmar {

class PrintEngine {
 public:
  // Produces the decoded text, or throws with the decoding failure's message.
  using Decoder = std::function<std::string()>;

  explicit PrintEngine(std::unique_ptr<PagePrinter> page = make_module_page_printer(),
                       std::chrono::milliseconds stall_timeout = std::chrono::seconds(30));
  ~PrintEngine();

  // Queues a print with the given settings snapshot; `done` gets the status
  // text on the worker thread. Raw mode opens the device before decoding,
  // page mode decodes first.
  void submit(std::shared_ptr<const Settings> settings, Decoder decode, PrintQueue::Done done);
  std::string run(std::shared_ptr<const Settings> settings, Decoder decode);

  void set_stall_timeout(std::chrono::milliseconds t) { stall_timeout_ = t; }

 private:
  std::string print_raw(const Settings& s, const Decoder& decode);
  std::string print_page(const Settings& s, const Decoder& decode);

  std::unique_ptr<PagePrinter> page_;
  std::chrono::milliseconds stall_timeout_;
  PrintQueue queue_;  // last: its worker stops before the page printer goes
};

}  // namespace quenmar
