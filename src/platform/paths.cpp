/*
 * Derives the program's folder from the /proc/self/exe link, so "/opt/q/app" gives "/opt/q/", and
 * falls back to "./" when the link cannot be read.
 */
#include "platform/paths.hpp"

#include <unistd.h>

#include <climits>

namespace quenmar {

std::string executable_dir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/') + 1);
}

}  // namespace quenmar
