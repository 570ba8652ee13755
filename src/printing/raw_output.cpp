#include "printing/raw_output.hpp"

#include <cerrno>

#include "platform/errors.hpp"

namespace quenmar {

std::size_t RawOutput::max_path_length() {
  return quenmar::max_path_length();
}

RawOutput::RawOutput(const std::string& path, std::chrono::milliseconds stall_timeout,
                     FileKind last)
    : stall_timeout_(stall_timeout),
      // Non-blocking, so neither a device waiting for carrier nor a stalled
      // printer can hold the print worker beyond the stall time-out; a path
      // that another writer holds is waited for like a device that takes no
      // data.
      file_(File::open_exclusive(path, FileOpen::nonblocking,
                                 std::chrono::steady_clock::now() + stall_timeout, &kind_,
                                 last)) {}

RawOutput::RawOutput(File file, FileKind kind, std::chrono::milliseconds stall_timeout)
    : stall_timeout_(stall_timeout), kind_(kind), file_(std::move(file)) {}

std::optional<RawOutput> RawOutput::try_open(const std::string& path,
                                             std::chrono::milliseconds stall_timeout,
                                             FileKind last) {
  FileKind kind = FileKind::other;
  auto file = File::try_open_exclusive(path, FileOpen::nonblocking, &kind, last);
  if (!file) return std::nullopt;
  return RawOutput(std::move(*file), kind, stall_timeout);
}

RawOutput::~RawOutput() = default;

void RawOutput::write(std::string_view bytes) {
  if (never_waits()) {
    // No time-out to keep: the bytes go straight through (a write that would
    // still have to wait, which these files never ask, falls to the loop below).
    while (!bytes.empty()) {
      const std::size_t n = file_.write_some(bytes);
      if (n == 0) break;
      bytes.remove_prefix(n);
    }
    if (bytes.empty()) return;
  }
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
