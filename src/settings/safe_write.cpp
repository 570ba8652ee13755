/*
 * Replaces a file through an owner-only temporary beside it, which is written, synced and then
 * renamed over the target, so readers find either the old bytes or the complete new ones. The same
 * temporary also serves to probe whether a folder accepts new files. The helpers report failure
 * through errno, which the two exported functions turn into exceptions.
 */
#include "settings/safe_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/errors.hpp"

namespace quenmar {

namespace {

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Creates an owner-only temporary file beside `path`; returns its descriptor.
int make_temp(const std::string& dir, const std::string& name, std::string& temp_path) {
  temp_path = dir + "/." + name + ".XXXXXX";
  const int fd = ::mkostemp(temp_path.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
    // close and unlink may overwrite errno, from which the caller builds its exception.
    const int e = errno;
    ::close(fd);
    ::unlink(temp_path.c_str());
    errno = e;
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked, so the loop goes on with the rest; a call interrupted
    // by a signal is repeated.
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

void replace_file(const std::string& path, std::string_view data) {
  const std::string dir = folder_of(path);
  std::string temp;
  const int fd = make_temp(dir, name_of(path), temp);
  if (fd < 0) throw system_failure(errno, path);
  if (!write_all(fd, data) || ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    throw system_failure(e, path);
  }
  // rename swaps the file in one step only within one filesystem, hence the temporary in the
  // target's own folder. A failed close skips the rename.
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp.c_str());
    throw system_failure(e, path);
  }
  // Make the rename itself durable; the new file is complete either way.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

void check_folder_writable(const std::string& dir) {
  std::string probe;
  const std::string folder =
      dir.empty() ? "."
                  : (dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir);
  // Creating a real file also reveals what permission bits do not show, such as a read-only
  // filesystem.
  const int fd = make_temp(folder, "gravacao", probe);
  if (fd < 0) throw system_failure(errno, dir);
  ::close(fd);
  ::unlink(probe.c_str());
}

}  // namespace quenmar
