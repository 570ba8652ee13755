#pragma once
// A raw printer path opened for one job: created or truncated, held
// exclusively against other writers of this server, every byte written. A
// path under /dev is a device node and is never created.
#include <chrono>
#include <string>
#include <string_view>

#include "platform/file.hpp"
#include "printing/output.hpp"

namespace quenmar {

class RawOutput final : public PrinterOutput {
 public:
  // Opens `path` for writing (create or truncate; under /dev, only an
  // existing node). Throws std::system_error
  // with a Portuguese message naming the path. A device that accepts no data
  // for `stall_timeout` fails the write with ETIMEDOUT.
  RawOutput(const std::string& path, std::chrono::milliseconds stall_timeout);
  RawOutput(const RawOutput&) = delete;
  RawOutput& operator=(const RawOutput&) = delete;
  ~RawOutput() override;  // closes quietly if close() was not called

  void write(std::string_view bytes) override;
  // Closes and reports a failed close (data that never reached the device).
  void close();

  // The longest path the system accepts, in bytes.
  static std::size_t max_path_length();

 private:
  std::chrono::milliseconds stall_timeout_;
  File file_;
};

}  // namespace quenmar
