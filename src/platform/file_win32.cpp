// The Win32 half of platform/file: handles, sharing rules, overlapped writes.
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <thread>
#include <utility>

#include "platform/errors.hpp"
#include "platform/file.hpp"
#include "platform/file_half.hpp"
#include "platform/wide_win32.hpp"

namespace quenmar {
namespace {

// A write in flight on a handle opened for overlapped I/O. Heap-held, as the
// system writes into the OVERLAPPED and reads the bytes until it completes.
struct PendingWrite {
  OVERLAPPED overlapped{};
  HANDLE event = nullptr;
  std::string bytes;
  unsigned long long offset = 0;  // where the next write goes (files)
  bool in_flight = false;
  ~PendingWrite() {
    if (event) ::CloseHandle(event);
  }
};

// Owner, the system and administrators only: the files that hold
// credentials and keys (the service reads them as the system account).
constexpr const wchar_t* kOwnerOnlySddl = L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)";

class Security {
 public:
  explicit Security(FileAccess access) {
    if (access != FileAccess::owner_only) return;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kOwnerOnlySddl, SDDL_REVISION_1,
                                                                &descriptor_, nullptr))
      return;  // the folder's inherited rules then apply
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  ~Security() {
    if (descriptor_) ::LocalFree(descriptor_);
  }
  SECURITY_ATTRIBUTES* get() { return descriptor_ ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

std::string::size_type last_separator(const std::string& path) {
  return path.find_last_of("\\/");
}

// The folder of `path`, with its trailing separator.
std::string folder_of(const std::string& path) {
  const auto at = last_separator(path);
  return at == std::string::npos ? ".\\" : path.substr(0, at + 1);
}

PendingWrite& pending_of(std::shared_ptr<void>& slot) {
  if (!slot) {
    auto p = std::make_shared<PendingWrite>();
    p->event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!p->event) throw last_error_failure("CreateEvent");
    slot = p;
  }
  return *static_cast<PendingWrite*>(slot.get());
}

// Cancels a write in flight and waits until the system lets go of its buffer.
void cancel_pending(HANDLE handle, std::shared_ptr<void>& slot) {
  if (!slot) return;
  auto& p = *static_cast<PendingWrite*>(slot.get());
  if (!p.in_flight) return;
  ::CancelIoEx(handle, &p.overlapped);
  DWORD n = 0;
  ::GetOverlappedResult(handle, &p.overlapped, &n, TRUE);
  p.in_flight = false;
}

}  // namespace

std::string name_of(const std::string& path) {
  const auto at = last_separator(path);
  return at == std::string::npos ? path : path.substr(at + 1);
}

namespace {

// True when the handle's final path is `requested` itself: no link, junction
// or other redirection on the way (a Unix link under Wine shows only here).
bool opened_where_asked(HANDLE h, const std::wstring& requested) {
  wchar_t full[MAX_PATH * 4];
  const DWORD n = ::GetFullPathNameW(requested.c_str(), MAX_PATH * 4, full, nullptr);
  wchar_t final_path[MAX_PATH * 4];
  const DWORD m = ::GetFinalPathNameByHandleW(h, final_path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
  if (!n || n >= MAX_PATH * 4 || !m || m >= MAX_PATH * 4) return false;
  std::wstring_view got(final_path, m);
  if (got.starts_with(L"\\\\?\\UNC\\")) {
    static const std::wstring unc = L"\\\\";
    return ::CompareStringOrdinal(full, static_cast<int>(n),
                                  (unc + std::wstring(got.substr(8))).c_str(),
                                  static_cast<int>(got.size() - 8 + 2), TRUE) == CSTR_EQUAL;
  }
  if (got.starts_with(L"\\\\?\\")) got.remove_prefix(4);
  return ::CompareStringOrdinal(full, static_cast<int>(n), got.data(), static_cast<int>(got.size()),
                                TRUE) == CSTR_EQUAL;
}

}  // namespace

File::File(std::string path, FileOpen how, FileAccess access) : path_(std::move(path)) {
  DWORD desired = 0;
  if (has(how, FileOpen::read) || !has(how, FileOpen::write)) desired |= GENERIC_READ;
  if (has(how, FileOpen::write)) desired |= GENERIC_WRITE;
  // A writer shares the path with readers only, so a second writer is
  // refused while this one holds it; readers let everyone in.
  const DWORD share = has(how, FileOpen::write)
                          ? FILE_SHARE_READ
                          : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (has(how, FileOpen::nonblocking)) flags |= FILE_FLAG_OVERLAPPED;
  Security security(access);
  const std::wstring wide = widen(path_);
  HANDLE h = INVALID_HANDLE_VALUE;
  if (has(how, FileOpen::no_follow)) {
    // The link itself is opened, never its target; a missing name is made
    // new (which fails on a dangling link); nothing is emptied before the
    // checks below.
    flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    h = ::CreateFileW(wide.c_str(), desired, share, security.get(), OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_FILE_NOT_FOUND &&
        has(how, FileOpen::create))
      h = ::CreateFileW(wide.c_str(), desired, share, security.get(), CREATE_NEW, flags, nullptr);
  } else {
    DWORD disposition = OPEN_EXISTING;
    if (has(how, FileOpen::create))
      disposition = has(how, FileOpen::truncate) ? CREATE_ALWAYS : OPEN_ALWAYS;
    else if (has(how, FileOpen::truncate))
      disposition = TRUNCATE_EXISTING;
    h = ::CreateFileW(wide.c_str(), desired, share, security.get(), disposition, flags, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) throw last_error_failure(path_);
  handle_ = h;
  // Writes on an overlapped handle go through the pending write's state.
  if (has(how, FileOpen::nonblocking)) pending_of(pending_);
  if (has(how, FileOpen::no_follow)) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || !opened_where_asked(h, wide)) {
      ::CloseHandle(std::exchange(handle_, no_native_handle));
      throw failure_with_text(std::error_code(ERROR_CANT_ACCESS_FILE, std::system_category()),
                              "O caminho é um link, que não é seguido (" + path_ + ")");
    }
    if (has(how, FileOpen::truncate)) truncate();
  }
}

File::File(File&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, no_native_handle)),
      pending_(std::move(other.pending_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (is_open()) {
      cancel_pending(handle_, pending_);
      ::CloseHandle(handle_);
    }
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, no_native_handle);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

File::~File() {
  if (is_open()) {
    cancel_pending(handle_, pending_);
    ::CloseHandle(handle_);
  }
}

std::optional<File> File::open_if_exists(const std::string& path) {
  try {
    return File(path, FileOpen::read);
  } catch (const std::system_error& e) {
    if (e.code().value() == ERROR_FILE_NOT_FOUND) return std::nullopt;
    throw;
  }
}

File File::create_beside(const std::string& target, FileAccess access) {
  std::random_device seed;
  std::mt19937 gen(seed());
  Security security(access);
  for (int attempt = 0;; ++attempt) {
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string suffix;
    for (int i = 0; i < 6; ++i) suffix += kDigits[std::uniform_int_distribution<int>(0, 35)(gen)];
    std::string temp = folder_of(target) + "." + name_of(target) + "." + suffix;
    // Not hidden: the file keeps its attributes when it is renamed over the
    // target.
    const HANDLE h = ::CreateFileW(widen(temp).c_str(), GENERIC_WRITE, 0, security.get(),
                                   CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      File file;
      file.path_ = std::move(temp);
      file.handle_ = h;
      return file;
    }
    const DWORD e = ::GetLastError();
    if ((e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) || attempt > 100)
      throw win32_failure(e, target);
  }
}

File File::open_exclusive(const std::string& path, FileOpen how,
                          std::chrono::steady_clock::time_point deadline, FileKind* kind,
                          FileKind /*last*/) {
  // The sharing rules refuse the open while another writer holds the path,
  // before anything is emptied: create-always is safe here.
  for (;;) {
    try {
      File file(path, how | FileOpen::write | FileOpen::create | FileOpen::truncate);
      if (kind) *kind = file.is_regular_file() ? FileKind::regular : FileKind::other;
      return file;
    } catch (const std::system_error& e) {
      if (!busy_error(e.code()) || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<File> File::try_open_exclusive(const std::string& path, FileOpen how,
                                             FileKind* kind, FileKind /*last*/) {
  try {
    File file(path, how | FileOpen::write | FileOpen::create | FileOpen::truncate);
    if (kind) *kind = file.is_regular_file() ? FileKind::regular : FileKind::other;
    return file;
  } catch (const std::system_error& e) {
    if (busy_error(e.code())) return std::nullopt;
    throw;
  }
}

std::size_t File::read(char* buffer, std::size_t size) {
  DWORD n = 0;
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (::ReadFile(handle_, buffer, want, &n, nullptr)) return n;
  const DWORD e = ::GetLastError();
  if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;  // the writer is gone
  throw win32_failure(e, path_);
}

std::optional<std::size_t> File::read_now(char* buffer, std::size_t size) {
  // Only a pipe tells how many bytes wait: from other devices nothing is read
  // here, which their callers take as no answer.
  DWORD waiting = 0;
  if (!::PeekNamedPipe(handle_, nullptr, 0, nullptr, &waiting, nullptr))
    return ::GetLastError() == ERROR_BROKEN_PIPE ? std::optional<std::size_t>(0) : std::nullopt;
  if (waiting == 0) return std::nullopt;
  OVERLAPPED o{};
  o.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!o.hEvent) throw last_error_failure(path_);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, waiting));
  DWORD n = 0;
  const bool done =
      (::ReadFile(handle_, buffer, want, nullptr, &o) || ::GetLastError() == ERROR_IO_PENDING) &&
      ::GetOverlappedResult(handle_, &o, &n, TRUE);
  const DWORD e = done ? 0 : ::GetLastError();
  ::CloseHandle(o.hEvent);
  if (done) return n;
  if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
  throw win32_failure(e, path_);
}

bool File::wait_readable(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    DWORD waiting = 0;
    if (!::PeekNamedPipe(handle_, nullptr, 0, nullptr, &waiting, nullptr))
      // A pipe whose writer is gone is ready (the read reports the end); a
      // device that is no pipe gives nothing to wait for.
      return ::GetLastError() == ERROR_BROKEN_PIPE;
    if (waiting > 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::size_t File::write_some(std::string_view bytes) {
  if (bytes.empty()) return 0;
  DWORD n = 0;
  if (!pending_) {
    // A handle opened without overlapped I/O: the system writes at once.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    if (::WriteFile(handle_, bytes.data(), want, &n, nullptr)) {
      if (n == 0) throw system_failure(EIO, path_);
      return n;
    }
    throw last_error_failure(path_);
  }
  auto& p = *static_cast<PendingWrite*>(pending_.get());
  // The bytes written so far, or 0 while the write is still under way.
  const auto finished = [&]() -> std::size_t {
    DWORD done = 0;
    if (::GetOverlappedResult(handle_, &p.overlapped, &done, FALSE)) {
      p.in_flight = false;
      p.offset += done;
      if (done == 0) throw system_failure(EIO, path_);
      return done;
    }
    const DWORD e = ::GetLastError();
    if (e == ERROR_IO_INCOMPLETE) return 0;
    p.in_flight = false;
    throw win32_failure(e, path_);
  };
  if (p.in_flight) return finished();
  // The bytes stay ours while the system writes them.
  p.bytes.assign(bytes.substr(0, std::min<std::size_t>(bytes.size(), 1u << 20)));
  p.overlapped = OVERLAPPED{};
  p.overlapped.Offset = static_cast<DWORD>(p.offset);
  p.overlapped.OffsetHigh = static_cast<DWORD>(p.offset >> 32);
  p.overlapped.hEvent = p.event;
  ::ResetEvent(p.event);
  if (::WriteFile(handle_, p.bytes.data(), static_cast<DWORD>(p.bytes.size()), nullptr,
                  &p.overlapped) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    p.in_flight = true;
    // Completed at once (a file, a pipe with room): report it now.
    return finished();
  }
  throw last_error_failure(path_);
}

void File::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t n = write_some(bytes);
    if (n == 0) throw system_failure(EWOULDBLOCK, path_);
    bytes.remove_prefix(n);
  }
}

bool File::wait_writable(std::chrono::steady_clock::time_point deadline) {
  if (!pending_) return true;
  auto& p = *static_cast<PendingWrite*>(pending_.get());
  if (!p.in_flight) return true;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  const DWORD r = ::WaitForSingleObject(
      p.event, static_cast<DWORD>(std::min<long long>(left.count(), INFINITE - 1)));
  if (r == WAIT_OBJECT_0) return true;
  if (r == WAIT_TIMEOUT) return false;
  throw last_error_failure(path_);
}

bool File::try_lock() {
  // The sharing rules of the open already keep every other writer out.
  return true;
}

bool File::is_regular_file() const {
  if (::GetFileType(handle_) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(handle_, &info)) throw last_error_failure(path_);
  return !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool File::is_character_device() const {
  return ::GetFileType(handle_) == FILE_TYPE_CHAR;
}

void File::truncate() {
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(handle_, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle_))
    throw last_error_failure(path_);
  if (pending_) static_cast<PendingWrite*>(pending_.get())->offset = 0;
}

void File::sync() {
  if (!::FlushFileBuffers(handle_)) throw last_error_failure(path_);
}

void File::close() {
  if (!is_open()) return;
  cancel_pending(handle_, pending_);
  if (!::CloseHandle(std::exchange(handle_, no_native_handle))) throw last_error_failure(path_);
}

FolderLock::FolderLock(const std::string& folder) {
  // A hidden lock file in the folder, locked whole; the lock waits for an
  // earlier holder, in this process or another.
  const std::string path = folder + "\\.quenmar.lock";
  const HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw last_error_failure(folder);
  OVERLAPPED whole{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    const DWORD e = ::GetLastError();
    ::CloseHandle(h);
    throw win32_failure(e, folder);
  }
  handle_ = h;
}

FolderLock::~FolderLock() {
  ::CloseHandle(handle_);  // releases the lock
}

bool file_exists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool folder_exists(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void rename_file(const std::string& from, const std::string& to) {
  // Windows refuses to replace a file that someone has open; readers of our
  // files hold them only while they read, so the rename is tried again for
  // a while.
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return;
    const DWORD e = ::GetLastError();
    if ((e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION) || attempt >= 250)
      throw win32_failure(e, to);
    ::Sleep(20);
  }
}

std::string resolve_link(const std::string& path) {
  // No access asked: only the name is resolved. Backup semantics let a
  // folder open too (a link to one fails later, as on POSIX).
  const std::wstring wide = widen(path);
  const HANDLE h =
      ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    // Nothing there (a dangling link included): the path itself is written.
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return path;
    throw win32_failure(e, path);
  }
  if (opened_where_asked(h, wide)) {
    ::CloseHandle(h);
    return path;
  }
  wchar_t final_path[MAX_PATH * 4];
  const DWORD n = ::GetFinalPathNameByHandleW(h, final_path, MAX_PATH * 4, FILE_NAME_NORMALIZED);
  const DWORD e = ::GetLastError();
  ::CloseHandle(h);
  if (!n || n >= MAX_PATH * 4) throw win32_failure(n ? ERROR_FILENAME_EXCED_RANGE : e, path);
  std::wstring_view got(final_path, n);
  // "\\?\UNC\server\share\..." is "\\server\share\...", and "\\?\C:\..." is "C:\...".
  if (got.starts_with(L"\\\\?\\UNC\\")) return "\\\\" + narrow(std::wstring(got.substr(8)));
  if (got.starts_with(L"\\\\?\\")) got.remove_prefix(4);
  return narrow(std::wstring(got));
}

std::vector<std::string> plain_files_beside(const std::string& path,
                                            const std::function<bool(std::string_view)>& wanted) {
  std::vector<std::string> files;
  const std::string folder = folder_of(path);
  WIN32_FIND_DATAW found{};
  const HANDLE search = ::FindFirstFileW(widen(folder + "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return files;
  do {
    const std::string entry = narrow(found.cFileName);
    if (!wanted(entry)) continue;
    // Only plain files: never a folder, nor a link or junction.
    if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
      continue;
    files.push_back(folder + entry);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);
  return files;
}

bool remove_file(const std::string& path) noexcept {
  return ::DeleteFileW(widen(path).c_str()) != 0;
}

std::size_t max_path_length() {
  return MAX_PATH - 1;
}

}  // namespace quenmar
