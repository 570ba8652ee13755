#include "printing/raw_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/errors.hpp"

namespace quenmar {

std::size_t RawOutput::max_path_length() { return PATH_MAX - 1; }

RawOutput::RawOutput(const std::string& path, std::chrono::milliseconds stall_timeout)
    : path_(path), stall_timeout_(stall_timeout) {
  // Non-blocking, so neither a device waiting for carrier nor a stalled
  // printer can hold the print worker beyond the stall time-out. Not O_TRUNC:
  // a file is truncated only once we hold the lock, so a busy path is never
  // emptied under another job.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd_ < 0) throw system_failure(errno, path_);
  // Another writer holds the path: wait for it like for a device that takes
  // no data. (A child process forked elsewhere in this process also holds the
  // lock for a moment, until it runs exec and drops the descriptor.)
  const auto deadline = std::chrono::steady_clock::now() + stall_timeout_;
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      fd_ = -1;
      throw system_failure(e == EWOULDBLOCK ? EBUSY : e, path_);
    }
    ::usleep(2000);
  }
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd_, 0) != 0) {
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    throw system_failure(e, path_);
  }
}

RawOutput::~RawOutput() {
  if (fd_ >= 0) ::close(fd_);
}

void RawOutput::wait_writable(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw system_failure(ETIMEDOUT, path_);
    pollfd p{fd_, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (r > 0) {
      if (p.revents & (POLLERR | POLLHUP)) {
        // Let write() report the device's own error (EPIPE, EIO, ...).
        return;
      }
      if (p.revents & POLLOUT) return;
    } else if (r < 0 && errno != EINTR) {
      throw system_failure(errno, path_);
    }
  }
}

void RawOutput::write(std::string_view bytes) {
  auto deadline = std::chrono::steady_clock::now() + stall_timeout_;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      // The time-out counts from the last byte the device accepted.
      deadline = std::chrono::steady_clock::now() + stall_timeout_;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_writable(deadline);
      continue;
    }
    throw system_failure(n < 0 ? errno : EIO, path_);
  }
}

void RawOutput::close() {
  if (fd_ < 0) return;
  const int fd = fd_;
  fd_ = -1;
  // close() may report a failed deferred write (NFS, some devices); EINTR on
  // Linux still releases the descriptor, so it is not retried.
  if (::close(fd) != 0 && errno != EINTR) throw system_failure(errno, path_);
}

}  // namespace quenmar
