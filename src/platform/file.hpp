#pragma once
// Files and devices: a move-only owner of an open file, whole-file reading
// and replacement. Failures throw std::system_error whose message is the
// Portuguese system message followed by the path (see platform/errors).
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenmar {

// The system's handle of an open file, and the value that stands for none.
#ifdef _WIN32
using native_handle = void*;
inline constexpr native_handle no_native_handle = nullptr;
#else
using native_handle = int;
inline constexpr native_handle no_native_handle = -1;
#endif

// How File opens a path; combine with |.
enum class FileOpen : unsigned {
  read = 1,
  write = 2,
  create = 4,        // create the file when missing
  truncate = 8,      // empty an existing file at once
  nonblocking = 16,  // opening and writing never wait for a device
  no_follow = 32,    // refuse a symbolic link at the path
};

constexpr FileOpen operator|(FileOpen a, FileOpen b) {
  return static_cast<FileOpen>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}

constexpr bool has(FileOpen set, FileOpen flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

// What open_exclusive found at a path.
enum class FileKind {
  regular,      // a plain file (emptied by the open); writes never wait
  null_device,  // the null device and its kin (/dev/null, /dev/zero, /dev/full); writes never wait
  other,        // a device, pipe or socket: writes may wait
};

// Who may read a file that this program creates; only the owner writes.
enum class FileAccess {
  owner_only,     // settings and deployment files: they hold credentials and keys
  everyone_reads  // printer output, error files, the service unit
};

// An open file, device or pipe, closed when the owner goes. Every failure
// throws std::system_error naming the path; the destructor never throws.
class File {
 public:
  File() noexcept = default;
  // Opens `path`; `access` applies when the file is created.
  File(std::string path, FileOpen how, FileAccess access = FileAccess::everyone_reads);
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();  // closes quietly when close() was not called

  // Opens `path` for reading; nothing when no file is there.
  static std::optional<File> open_if_exists(const std::string& path);
  // Creates a new file for writing under a unique hidden name in the folder
  // of `target` (".<name>.XXXXXX") with the permissions of `access`; path()
  // tells the name. On POSIX it takes the owner and group of the file at
  // `target` when there is one; otherwise, when created by root, those of
  // the folder (so a service's own folder keeps files the service can read).
  // On Windows its access list is that of `access` (owner_only: the owner,
  // the system and administrators; otherwise the folder's inherited rules).
  static File create_beside(const std::string& target, FileAccess access);
  // Opens `path` for writing one job: created when missing (on POSIX, not
  // under /dev: a missing device node fails the open), held against the
  // other writers (any other writer on Windows, whose sharing rules refuse
  // it; on POSIX the writers that take the lock, as this program does), and
  // emptied only once held, so a busy file is never emptied under its
  // writer. Waits for a holder until `deadline`, then fails as busy. `how`
  // adds flags (nonblocking). `kind`, when given, receives what the path is.
  // `last`, what the path was at its last job, only orders the system's
  // calls (on POSIX: a plain file is emptied at once, anything else looked
  // at first, and the null device, which no writer can spoil, neither held
  // nor emptied); whatever stands at the path now is what counts.
  static File open_exclusive(const std::string& path, FileOpen how,
                             std::chrono::steady_clock::time_point deadline,
                             FileKind* kind = nullptr, FileKind last = FileKind::regular);
  // As open_exclusive, but never waits: nothing while another writer holds
  // the path (then nothing was emptied).
  static std::optional<File> try_open_exclusive(const std::string& path, FileOpen how,
                                                FileKind* kind = nullptr,
                                                FileKind last = FileKind::regular);

  bool is_open() const noexcept { return handle_ != no_native_handle; }
  const std::string& path() const noexcept { return path_; }
  native_handle handle() const noexcept { return handle_; }

  // Reads at most `size` bytes; 0 at the end of the file.
  std::size_t read(char* buffer, std::size_t size);
  // Reads what is there now: nothing when a nonblocking file has no data
  // yet, 0 at the end of the file.
  std::optional<std::size_t> read_now(char* buffer, std::size_t size);
  // Waits until the file has bytes to read (or an end or error for the next
  // read to report); false when `deadline` comes first.
  bool wait_readable(std::chrono::steady_clock::time_point deadline);
  // Writes what the file takes at once (at least one byte); 0 when a
  // nonblocking file would have to wait.
  std::size_t write_some(std::string_view bytes);
  // Writes every byte, over partial writes and interruptions. A nonblocking
  // file that would have to wait fails as busy.
  void write_all(std::string_view bytes);
  // Waits until the file takes bytes again (or has an error for the next
  // write to report); false when `deadline` comes first.
  bool wait_writable(std::chrono::steady_clock::time_point deadline);
  // Takes the lock for exclusive writing that every writer of this program
  // asks for; false while another open file holds it.
  bool try_lock();
  // True for a regular file, false for a device, pipe or folder.
  bool is_regular_file() const;
  // True for a character device (a port, a printer, a terminal).
  bool is_character_device() const;
  // Cuts the file to no bytes.
  void truncate();
  // Makes the written bytes durable.
  void sync();
  // Closes and reports a failure (data that never reached the disk or the
  // device). Does nothing when already closed.
  void close();

 private:
  std::string path_;
  native_handle handle_ = no_native_handle;
  // A write still in flight on a nonblocking file (Windows' overlapped I/O).
  std::shared_ptr<void> pending_;
};

// An exclusive lock on a folder, so that programs rewriting a file there
// take turns. Waits for an earlier holder; released by the destructor.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder);
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  native_handle handle_ = no_native_handle;
};

// Hands the rest of `file` to `take` piece by piece, until the end or until
// `take` returns false.
void read_pieces(File& file, const std::function<bool(std::string_view)>& take);

// The rest of `file`.
std::string read_all(File& file);

// True when something other than a folder (a file, a device...) is at `path`.
bool file_exists(const std::string& path);

// True when a folder is at `path`.
bool folder_exists(const std::string& path);

// Replaces the file that `path` designates with `data`. A symbolic link is
// followed and its target replaced, so the link stays. The data goes to a
// temporary file beside the target, which is synced and renamed over it (on
// POSIX an existing file's owner and group are kept; see create_beside): a
// failure leaves the old file whole, removes the temporary and throws naming
// `path`.
void replace_file(const std::string& path, std::string_view data,
                  FileAccess access = FileAccess::owner_only);

// The file a path designates: on POSIX, symbolic links at its last component
// followed, relative targets taken from the link's folder, and a target that
// does not exist returned all the same; on Windows, the final path the system
// opens through its links, junctions and other reparse points (as the
// no_follow check sees it), `path` itself when nothing redirects it or
// nothing is there. Throws std::system_error for a loop of links.
std::string resolve_link(const std::string& path);

// Removes the temporaries that replace_file leaves when the process is killed
// mid-write (".<name>.XXXXXX" beside `path` and beside the file it
// designates). Only regular files are removed. Returns the paths removed.
// Call it only while no other writer of `path` can run (hold the folder's
// FolderLock).
std::vector<std::string> remove_stale_temporaries(const std::string& path);

// Renames `from` to `to`, replacing `to`, and makes the change durable.
void rename_file(const std::string& from, const std::string& to);

// Removes the file at `path`; false when that failed. Never throws.
bool remove_file(const std::string& path) noexcept;

// Throws std::system_error naming `dir` when no file can be created there.
void check_folder_writable(const std::string& dir);

// The longest path the system accepts, in bytes.
std::size_t max_path_length();

}  // namespace quenmar
