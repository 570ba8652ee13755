/*
 * Finds the program's own path through /proc/self/exe and cuts paths at their last slash to get
 * folders.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/paths.hpp"

namespace quenmar {

std::string executable_path() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw system_failure(errno, "/proc/self/exe");
  // readlink writes no terminating null, so the count alone says where the path ends.
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string executable_dir() {
  std::string path;
  try {
    path = executable_path();
  } catch (const std::system_error&) {
    return "./";
  }
  // Keeps the slash: "/opt/app/tool" gives "/opt/app/".
  return path.substr(0, path.rfind('/') + 1);
}

std::string with_trailing_separator(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::string parent_folder(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/etc" the slash is at 0, and a cut there would leave nothing.
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool set_current_dir(const std::string& dir) {
  return ::chdir(dir.c_str()) == 0;
}

}  // namespace quenmar
