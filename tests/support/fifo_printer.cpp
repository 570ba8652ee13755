/*
 * Creates a named pipe and, on a background thread, moves what is written to it into a string
 * guarded by a mutex. The same descriptor serves the polling thread, the count of unread bytes and
 * the pipe's resizing. Tests wait by checking the collected string every few milliseconds. The
 * destructor joins the thread before it closes the descriptor and removes the pipe.
 */
#include "support/fifo_printer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace quenmar::test {

FifoPrinter::FifoPrinter(std::string path, bool reading) : path_(std::move(path)) {
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  fd_ = ::open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("open fifo failed");
  if (reading) start_reading();
}

void FifoPrinter::start_reading() {
  reader_ = std::thread([this] {
    char buf[65536];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop see stop_ while no data comes; without it the destructor's
      // join could wait forever.
      if (::poll(&p, 1, 20) <= 0) continue;
      // Read once per round, so the read size and the pause below agree even if trickle() changes
      // the flag meanwhile.
      const bool slow = trickle_;
      const ssize_t n = ::read(fd_, buf, slow ? 4096 : sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        data_.append(buf, static_cast<std::size_t>(n));
      }
      if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

FifoPrinter::~FifoPrinter() {
  stop_ = true;
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
  ::unlink(path_.c_str());
}

std::string FifoPrinter::wait_for_bytes(std::size_t n, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard lock(mutex_);
      if (data_.size() >= n) return data_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // On timeout the caller gets whatever has arrived, possibly fewer than n bytes.
  return data();
}

void FifoPrinter::trickle(bool on) {
  // One page: the writer waits for each page the printer takes.
  if (on && ::fcntl(fd_, F_SETPIPE_SZ, 4096) < 0)
    throw std::runtime_error("F_SETPIPE_SZ failed");
  trickle_ = on;
}

std::size_t FifoPrinter::pending() const {
  int n = 0;
  ::ioctl(fd_, FIONREAD, &n);
  return static_cast<std::size_t>(n);
}

std::string FifoPrinter::data() {
  std::lock_guard lock(mutex_);
  return data_;
}

}  // namespace quenmar::test
