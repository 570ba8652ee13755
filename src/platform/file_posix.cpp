// The POSIX half of platform/file: descriptors, flock, poll.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <thread>
#include <utility>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/file_half.hpp"

namespace quenmar {
namespace {

mode_t mode_of(FileAccess access) {
  return access == FileAccess::owner_only ? S_IRUSR | S_IWUSR
                                          : S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A path in the device folder names a device node: one that is missing (an
// unplugged USB printer) must fail the open, not become a plain file that
// swallows the job and later blocks the node.
bool in_device_folder(const std::string& path) {
  // A plain absolute path (no "." or ".." parts, no doubled slash), the
  // usual printer path, answers as it stands; any other is made so first.
  if (path.starts_with('/') && path.find("/.") == std::string::npos &&
      path.find("//") == std::string::npos)
    return path.starts_with("/dev/");
  std::error_code ec;
  const auto full = std::filesystem::absolute(path, ec).lexically_normal().generic_string();
  return !ec && full.rfind("/dev/", 0) == 0;
}

}  // namespace

std::string name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

File::File(std::string path, FileOpen how, FileAccess access) : path_(std::move(path)) {
  int flags = O_CLOEXEC | O_NOCTTY;
  if (has(how, FileOpen::read) && has(how, FileOpen::write))
    flags |= O_RDWR;
  else if (has(how, FileOpen::write))
    flags |= O_WRONLY;
  else
    flags |= O_RDONLY;
  if (has(how, FileOpen::create)) flags |= O_CREAT;
  if (has(how, FileOpen::truncate)) flags |= O_TRUNC;
  if (has(how, FileOpen::nonblocking)) flags |= O_NONBLOCK;
  if (has(how, FileOpen::no_follow)) flags |= O_NOFOLLOW;
  handle_ = ::open(path_.c_str(), flags, mode_of(access));
  if (handle_ < 0) throw system_failure(errno, path_);
}

File::File(File&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, no_native_handle)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) ::close(handle_);
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, no_native_handle);
  }
  return *this;
}

File::~File() {
  if (is_open()) ::close(handle_);
}

std::optional<File> File::open_if_exists(const std::string& path) {
  try {
    return File(path, FileOpen::read);
  } catch (const std::system_error& e) {
    if (e.code().value() == ENOENT) return std::nullopt;
    throw;
  }
}

File File::create_beside(const std::string& target, FileAccess access) {
  const std::string folder = folder_of(target);
  std::string temp = folder + "/." + name_of(target) + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw system_failure(errno, target);
  File file;
  file.path_ = std::move(temp);
  file.handle_ = fd;
  struct stat existing {};
  bool chown_ok = true;
  if (::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    // Only root may give a file away; another user keeps what the system allows.
    if (::fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM) chown_ok = false;
  } else if (::geteuid() == 0 && ::stat(folder.c_str(), &existing) == 0) {
    chown_ok = ::fchown(fd, existing.st_uid, existing.st_gid) == 0;
  }
  if (!chown_ok || ::fchmod(fd, mode_of(access)) != 0) {
    const int e = errno;
    remove_file(file.path_);
    throw system_failure(e, target);
  }
  return file;
}

namespace {

// Opens `path` for one job, not emptied yet: a file is emptied only once we
// hold the lock.
File open_for_job(const std::string& path, FileOpen how) {
  return File(path,
              how | FileOpen::write | (in_device_folder(path) ? FileOpen{} : FileOpen::create));
}

bool is_null_device(const struct stat& st) {
  // The memory devices' major number; 3, 5 and 7 are null, zero and full.
  if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != 1) return false;
  const auto minor_number = minor(st.st_rdev);
  return minor_number == 3 || minor_number == 5 || minor_number == 7;
}

// Empties the held file when it is a plain file, and tells what it is.
// Emptying is the test: only a plain file can be cut (anything else answers
// EINVAL), so a plain file costs no fstat.
FileKind empty_if_regular(const File& file) {
  if (::ftruncate(file.handle(), 0) == 0) return FileKind::regular;
  const int cut_error = errno;
  struct stat st {};
  if (::fstat(file.handle(), &st) != 0) throw system_failure(errno, file.path());
  if (S_ISREG(st.st_mode)) throw system_failure(cut_error, file.path());
  return is_null_device(st) ? FileKind::null_device : FileKind::other;
}

// Takes a file opened for a job: held against the other writers with
// `hold` (false: another writer holds it), then emptied when a plain file.
// Nothing when not held. See open_exclusive for `last`.
template <typename Hold>
std::optional<FileKind> take_for_job(File& file, FileKind last, Hold hold) {
  if (last != FileKind::regular) {
    struct stat st {};
    if (::fstat(file.handle(), &st) != 0) throw system_failure(errno, file.path());
    if (!S_ISREG(st.st_mode)) {
      if (is_null_device(st)) return FileKind::null_device;
      if (!hold()) return std::nullopt;
      return FileKind::other;
    }
  }
  if (!hold()) return std::nullopt;
  return empty_if_regular(file);
}

}  // namespace

File File::open_exclusive(const std::string& path, FileOpen how,
                          std::chrono::steady_clock::time_point deadline, FileKind* kind,
                          FileKind last) {
  File file = open_for_job(path, how);
  // Another writer holds the path: wait for it like for a device that takes
  // no data. (A child process forked elsewhere in this process also holds the
  // lock for a moment, until it runs exec and drops the descriptor.)
  const FileKind found = *take_for_job(file, last, [&] {
    while (!file.try_lock()) {
      if (std::chrono::steady_clock::now() >= deadline) throw system_failure(EBUSY, path);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  });
  if (kind) *kind = found;
  return file;
}

std::optional<File> File::try_open_exclusive(const std::string& path, FileOpen how,
                                             FileKind* kind, FileKind last) {
  File file = open_for_job(path, how);
  const auto found = take_for_job(file, last, [&] { return file.try_lock(); });
  if (!found) return std::nullopt;
  if (kind) *kind = *found;
  return file;
}

std::size_t File::read(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(handle_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw system_failure(errno, path_);
  }
}

std::optional<std::size_t> File::read_now(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(handle_, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    throw system_failure(errno, path_);
  }
}

std::size_t File::write_some(std::string_view bytes) {
  if (bytes.empty()) return 0;
  for (;;) {
    const ssize_t n = ::write(handle_, bytes.data(), bytes.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) throw system_failure(EIO, path_);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    throw system_failure(errno, path_);
  }
}

void File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = write_some(bytes);
    if (n == 0) throw system_failure(EWOULDBLOCK, path_);
    bytes.remove_prefix(n);
  }
}

namespace {

// Waits for `events` on `fd` until `deadline`; an error or hang-up counts as
// ready, so that the next read or write reports it.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline,
              const std::string& path) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (r > 0 && (p.revents & (events | POLLERR | POLLHUP))) return true;
    if (r < 0 && errno != EINTR) throw system_failure(errno, path);
  }
}

}  // namespace

bool File::wait_readable(std::chrono::steady_clock::time_point deadline) {
  return wait_for(handle_, POLLIN, deadline, path_);
}

bool File::wait_writable(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{handle_, POLLOUT, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    // An error or hang-up counts as writable: the next write reports the
    // device's own error (EPIPE, EIO, ...).
    if (r > 0 && (p.revents & (POLLOUT | POLLERR | POLLHUP))) return true;
    if (r < 0 && errno != EINTR) throw system_failure(errno, path_);
  }
}

bool File::try_lock() {
  for (;;) {
    if (::flock(handle_, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) throw system_failure(errno, path_);
  }
}

bool File::is_regular_file() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) throw system_failure(errno, path_);
  return S_ISREG(st.st_mode);
}

bool File::is_character_device() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) throw system_failure(errno, path_);
  return S_ISCHR(st.st_mode);
}

void File::truncate() {
  if (::ftruncate(handle_, 0) != 0) throw system_failure(errno, path_);
}

void File::sync() {
  if (::fsync(handle_) != 0) throw system_failure(errno, path_);
}

void File::close() {
  if (!is_open()) return;
  // EINTR on Linux still releases the descriptor, so it is not retried.
  if (::close(std::exchange(handle_, no_native_handle)) != 0 && errno != EINTR)
    throw system_failure(errno, path_);
}

FolderLock::FolderLock(const std::string& folder) {
  handle_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle_ < 0) throw system_failure(errno, folder);
  while (::flock(handle_, LOCK_EX) != 0 && errno == EINTR) {
  }
}

FolderLock::~FolderLock() {
  ::close(handle_);
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool folder_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void rename_file(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) throw system_failure(errno, to);
  // Make the rename itself durable; the new file is complete either way.
  const int dir = ::open(folder_of(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

std::string resolve_link(const std::string& path) {
  std::string current = path;
  // As many links as the system itself follows before it gives up (ELOOP).
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0) throw system_failure(errno, path);
    target.resize(static_cast<std::size_t>(n));
    if (target.empty()) throw system_failure(ENOENT, path);
    current = target.front() == '/' ? target : folder_of(current) + "/" + target;
  }
  throw system_failure(ELOOP, path);
}

std::vector<std::string> plain_files_beside(const std::string& path,
                                            const std::function<bool(std::string_view)>& wanted) {
  std::vector<std::string> files;
  const std::string folder = folder_of(path);
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return files;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name(entry->d_name);
    if (!wanted(entry_name)) continue;
    const std::string full = folder + "/" + std::string(entry_name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(full);
  }
  ::closedir(dir);
  return files;
}

bool remove_file(const std::string& path) noexcept {
  return ::unlink(path.c_str()) == 0;
}

std::size_t max_path_length() {
  return PATH_MAX - 1;
}

}  // namespace quenmar
