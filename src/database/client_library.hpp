#pragma once
// Where the database client libraries are looked for: the current folder, the
// executable's folder, then the system's library folders and the usual
// install places of Firebird and of the MySQL/MariaDB client (on Windows,
// the Windows folder's SYSWOW64 and system32 and Firebird's Program Files
// folders). The lists are in client_library_posix.cpp and
// client_library_win32.cpp.
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace quenmar {

// The names the client libraries have on this platform: the Firebird one is
// in the notice shown when no candidate exists; either is what the driver
// loads through the system's own search when the search found nothing.
extern const char* const kFirebirdClientName;
extern const char* const kMysqlClientName;

// The folders the searches start from. Empty fields take the process's own:
// the current directory, the executable's folder, and "" as the root of the
// system folders (tests plant files under a temporary root).
struct SearchPlaces {
  std::string current_dir;     // without a trailing '/'
  std::string executable_dir;  // with a trailing '/'
  // Linux: prefixed to /usr/lib/..., /opt/...; Windows: the Windows folder
  // (its first letter the drive of Program Files).
  std::string system_root;
};

// The architecture's library folder (/usr/lib/x86_64-linux-gnu on Debian's amd64).
std::string multiarch_library_dir();

// Every Firebird client candidate, in the order tested.
std::vector<std::string> firebird_client_candidates(const SearchPlaces& places);
// Every MySQL/MariaDB client candidate, in the order tested.
std::vector<std::string> mysql_client_candidates(const SearchPlaces& places);

// The first candidate that exists as a file (a link to a file counts), or "".
std::string find_firebird_client(const SearchPlaces& places);
std::string find_mysql_client(const SearchPlaces& places);

// A search's answer, kept for a second. Every new session looks for the
// MySQL client, and sessionless callers make a session per call: one search
// a second, not a dozen stat calls per call. A library installed or removed
// is seen from the next second on.
class RecentSearch {
 public:
  using Search = std::string (*)(const SearchPlaces&);
  explicit RecentSearch(Search search, std::chrono::milliseconds keep = std::chrono::seconds(1))
      : search_(search), keep_(keep) {}

  std::string find(const SearchPlaces& places);

 private:
  Search search_;
  std::chrono::milliseconds keep_;
  std::mutex mutex_;  // guards what follows
  bool known_ = false;
  std::chrono::steady_clock::time_point found_at_;
  std::string found_;
};

}  // namespace quenmar
