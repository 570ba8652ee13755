#include "printing/raw_output.hpp"

#include <cerrno>
#include <filesystem>
#include <thread>

#include "platform/errors.hpp"

namespace quenmar {
namespace {

// A path in the device folder names a device node: one that is missing (an
// unplugged USB printer) must fail the print, not become a plain file that
// swallows the receipt and later blocks the node.
FileOpen open_mode(const std::string& path) {
  std::error_code ec;
  const auto full = std::filesystem::absolute(path, ec).lexically_normal().generic_string();
  const bool device = !ec && full.rfind("/dev/", 0) == 0;
  return device ? FileOpen::write | FileOpen::nonblocking
                : FileOpen::write | FileOpen::create | FileOpen::nonblocking;
}

}  // namespace

std::size_t RawOutput::max_path_length() {
  return quenmar::max_path_length();
}

RawOutput::RawOutput(const std::string& path, std::chrono::milliseconds stall_timeout)
    : stall_timeout_(stall_timeout),
      // Non-blocking, so neither a device waiting for carrier nor a stalled
      // printer can hold the print worker beyond the stall time-out. Not
      // truncated here: a file is emptied only once we hold the lock, so a
      // busy path is never emptied under another job.
      file_(path, open_mode(path)) {
  // Another writer holds the path: wait for it like for a device that takes
  // no data. (A child process forked elsewhere in this process also holds the
  // lock for a moment, until it runs exec and drops the descriptor.)
  const auto deadline = std::chrono::steady_clock::now() + stall_timeout_;
  while (!file_.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) throw system_failure(EBUSY, path);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (file_.is_regular_file()) file_.truncate();
}

RawOutput::~RawOutput() = default;

void RawOutput::write(std::string_view bytes) {
  auto deadline = std::chrono::steady_clock::now() + stall_timeout_;
  while (!bytes.empty()) {
    const std::size_t n = file_.write_some(bytes);
    if (n > 0) {
      bytes.remove_prefix(n);
      // The time-out counts from the last byte the device accepted.
      deadline = std::chrono::steady_clock::now() + stall_timeout_;
      continue;
    }
    if (!file_.wait_writable(deadline)) throw system_failure(ETIMEDOUT, file_.path());
  }
}

void RawOutput::close() {
  file_.close();
}

}  // namespace quenmar
