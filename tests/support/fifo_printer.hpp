#pragma once
// A FIFO standing in for a printer device: a reader thread keeps it open
// (read-write, so it never sees end-of-file between jobs) and collects
// everything written to it.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace quenmar::test {

class FifoPrinter {
 public:
  explicit FifoPrinter(std::string path, bool reading = true);
  ~FifoPrinter();
  const std::string& path() const { return path_; }
  // Starts draining (for a printer created stuck).
  void start_reading();
  // Waits until at least `n` bytes arrived or `timeout_ms` passed.
  std::string wait_for_bytes(std::size_t n, int timeout_ms = 30000);
  std::string data();
  // Bytes written to the FIFO and not read yet.
  std::size_t pending() const;
  // While trickling, the FIFO holds one page and the printer takes a page
  // every 100 ms: a large job keeps going (no stall) for a long time.
  void trickle(bool on);

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> trickle_{false};
  std::mutex mutex_;
  std::string data_;
  std::thread reader_;
};

}  // namespace quenmar::test
