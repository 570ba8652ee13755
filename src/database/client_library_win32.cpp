// The client-library searches of the Windows edition: the current folder, the
// executable's folder, then the Windows folder (W) and Program Files on its
// drive (D), in the order below.
#include <string>
#include <vector>

#include "database/client_library.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"

namespace quenmar {

// Loaded by bare name when no client_library is given.
const char* const kFirebirdClientName = "fbclient.dll";
const char* const kMysqlClientName = "libmysql.dll";

namespace {

// The starting points of a search after defaults are applied; note which ones end in a backslash,
// since the lists join them by plain concatenation.
struct Roots {
  std::string current;  // without a trailing '\'
  std::string exe;      // with one
  std::string windows;  // W, without one
  std::string drive;    // D: W's first character
};

// Each empty field is replaced by the process's or system's own folder.
Roots roots_of(const SearchPlaces& places) {
  Roots r;
  r.current = places.current_dir.empty() ? current_dir() : places.current_dir;
  r.exe = places.executable_dir.empty() ? executable_dir() : places.executable_dir;
  r.windows = places.system_root.empty() ? windows_dir() : places.system_root;
  // "C:\Windows" gives "C"; the colon comes from the Program Files strings below.
  r.drive = r.windows.substr(0, 1);
  return r;
}

// The order is the priority, because first_file stops at the first match.
std::vector<std::string> firebird_list(const Roots& r) {
  std::vector<std::string> out = {
      r.current + "\\fbclient.dll",
      r.exe + "fbclient.dll",
      r.windows + "\\SYSWOW64\\fbclient.dll",
      r.windows + "\\SYSWOW64\\gds32.dll",
  };
  // With drive "C" the first path built is C:\Program Files
  // (x86)\Firebird\Firebird_2_0\bin\fbclient.dll.
  for (const char* programs : {":\\Program Files (x86)", ":\\Program Files"}) {
    for (const char* version : {"2_0", "2_1", "2_5"})
      out.push_back(r.drive + programs + "\\Firebird\\Firebird_" + version + "\\bin\\fbclient.dll");
    // The 3.0 path has no bin folder, so it stays out of the version loop.
    out.push_back(r.drive + programs + "\\Firebird\\Firebird_3_0\\fbclient.dll");
  }
  out.push_back(r.windows + "\\system32\\fbclient.dll");
  out.push_back(r.windows + "\\system32\\gds32.dll");
  return out;
}

std::vector<std::string> mysql_list(const Roots& r) {
  return {r.current + "\\libmysql.dll", r.exe + "libmysql.dll",
          r.windows + "\\SYSWOW64\\libmysql.dll", r.windows + "\\system32\\libmysql.dll"};
}

// A folder bearing the library's name is passed over; no match gives "".
std::string first_file(const std::vector<std::string>& candidates) {
  for (const std::string& c : candidates)
    if (file_exists(c) && !folder_exists(c)) return c;
  return {};
}

}  // namespace

// Windows has no such folder, so callers get an empty string.
std::string multiarch_library_dir() {
  return {};
}

std::vector<std::string> firebird_client_candidates(const SearchPlaces& places) {
  return firebird_list(roots_of(places));
}

std::vector<std::string> mysql_client_candidates(const SearchPlaces& places) {
  return mysql_list(roots_of(places));
}

// Searches the very list the candidates function returns, so both agree on order.
std::string find_firebird_client(const SearchPlaces& places) {
  return first_file(firebird_client_candidates(places));
}

std::string find_mysql_client(const SearchPlaces& places) {
  return first_file(mysql_client_candidates(places));
}

}  // namespace quenmar
