/*
 * Feeds a descriptor's bytes to a callback, closing the descriptor at end of input, on refusal or
 * on a read error.
 */
#include "platform/file_read.hpp"

#include <unistd.h>

#include <cerrno>

#include "platform/errors.hpp"

namespace quenmar {

void read_pieces(int fd, const std::string& path,
                 const std::function<bool(std::string_view)>& take) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      throw system_failure(e, path);
    }
    if (n == 0 || !take(std::string_view(buf, static_cast<std::size_t>(n)))) break;
  }
  ::close(fd);
}

}  // namespace quenmar
