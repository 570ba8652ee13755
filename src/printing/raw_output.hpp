#pragma once
// A raw printer path opened for one job: created or truncated, held
// exclusively against other writers of this server, every byte written. A
// path under /dev is a device node and is never created.
#include <chrono>
#include <optional>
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
  // for `stall_timeout` fails the write with ETIMEDOUT. `last`: what the
  // path was at its last job, if known (see File::open_exclusive).
  RawOutput(const std::string& path, std::chrono::milliseconds stall_timeout,
            FileKind last = FileKind::regular);
  // Opens `path` as the constructor does, but never waits for another writer
  // of the path: nothing while one holds it.
  static std::optional<RawOutput> try_open(const std::string& path,
                                           std::chrono::milliseconds stall_timeout,
                                           FileKind last = FileKind::regular);
  RawOutput(RawOutput&&) noexcept = default;
  RawOutput& operator=(RawOutput&&) noexcept = default;
  RawOutput(const RawOutput&) = delete;
  RawOutput& operator=(const RawOutput&) = delete;
  ~RawOutput() override;  // closes quietly if close() was not called

  // True for a plain file or the null device: a write there never waits, so
  // it needs no stall time-out and may run on any thread.
  bool never_waits() const { return kind_ != FileKind::other; }
  FileKind kind() const { return kind_; }

  void write(std::string_view bytes) override;
  // Closes and reports a failed close (data that never reached the device).
  void close();

  // The longest path the system accepts, in bytes.
  static std::size_t max_path_length();

 private:
  RawOutput(File file, FileKind kind, std::chrono::milliseconds stall_timeout);

  std::chrono::milliseconds stall_timeout_;
  FileKind kind_ = FileKind::other;
  File file_;
};

}  // namespace quenmar
