#include "database/client_library.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "platform/paths.hpp"

#ifndef QUENMAR_MULTIARCH_LIBDIR
#define QUENMAR_MULTIARCH_LIBDIR "/usr/lib/x86_64-linux-gnu"
#endif

namespace quenmar {

const char* const kFirebirdClientName = "libfbclient.so.2";
const char* const kMysqlClientName = "libmariadb.so.3";

namespace {

// Up to three file names; unused places are null.
using Names = std::array<const char*, 3>;

struct Folder {
  const char* path;  // under the system root
  Names names;
};

constexpr const char* kMultiarch = QUENMAR_MULTIARCH_LIBDIR;

// After the current and the executable's folder (libfbclient.so.2 in both):
// the architecture's library folder, the install places of Firebird 2.x and
// 3.x, then the generic library folders.
const Folder kFirebirdFolders[] = {
    {kMultiarch, {"libfbclient.so.2", "libgds.so"}},
    {"/opt/firebird/lib", {"libfbclient.so.2", "libgds.so"}},
    {"/usr/local/firebird/lib", {"libfbclient.so.2"}},
    {QUENMAR_MULTIARCH_LIBDIR "/firebird/3.0/lib", {"libfbclient.so.2"}},
    {QUENMAR_MULTIARCH_LIBDIR "/firebird/2.5/lib", {"libfbclient.so.2"}},
    {"/usr/lib", {"libfbclient.so.2", "libgds.so"}},
    {"/usr/lib64", {"libfbclient.so.2", "libgds.so"}},
};
constexpr Names kFirebirdLocalNames = {"libfbclient.so.2", nullptr, nullptr};

constexpr Names kMysqlNames = {"libmariadb.so.3", "libmysqlclient.so.24", "libmysqlclient.so.21"};
const Folder kMysqlFolders[] = {
    {kMultiarch, kMysqlNames},
    {"/usr/local/mysql/lib", kMysqlNames},
    {"/usr/lib", kMysqlNames},
    {"/usr/lib64", kMysqlNames},
};

const std::string& own_executable_dir() {
  static const std::string dir = executable_dir();
  return dir;
}

// Calls `visit` with each candidate path in order until it returns true;
// returns that path, or "". Builds the paths in one buffer: this runs for
// every new session.
template <class Visit>
std::string for_each_candidate(const SearchPlaces& places, Names local_names, const Folder* folders,
                               std::size_t folder_count, Visit visit) {
  char buf[PATH_MAX * 2];
  const auto try_path = [&](std::initializer_list<std::string_view> parts) {
    std::size_t n = 0;
    for (const auto part : parts) {
      if (n + part.size() >= sizeof buf) return false;
      std::memcpy(buf + n, part.data(), part.size());
      n += part.size();
    }
    buf[n] = '\0';
    return visit(std::string_view(buf, n));
  };

  char cwd_buf[PATH_MAX];
  std::string_view cwd = places.current_dir;
  if (cwd.empty() && ::getcwd(cwd_buf, sizeof cwd_buf)) cwd = cwd_buf;
  const std::string_view exe =
      places.executable_dir.empty() ? own_executable_dir() : places.executable_dir;

  if (!cwd.empty())
    for (const char* name : local_names)
      if (name && try_path({cwd, "/", name})) return buf;
  // The service makes its own folder the current one: the same files again.
  const bool same = exe.size() == cwd.size() + 1 && exe.substr(0, cwd.size()) == cwd;
  if (!same)
    for (const char* name : local_names)
      if (name && try_path({exe, name})) return buf;
  for (std::size_t f = 0; f < folder_count; ++f) {
    for (const char* name : folders[f].names)
      if (name && try_path({places.system_root, folders[f].path, "/", name})) return buf;
  }
  return {};
}

bool is_file(std::string_view path) {
  struct stat st;
  return ::stat(path.data(), &st) == 0 && S_ISREG(st.st_mode);
}

std::vector<std::string> all(const SearchPlaces& places, Names local_names, const Folder* folders,
                             std::size_t count) {
  std::vector<std::string> out;
  for_each_candidate(places, local_names, folders, count, [&](std::string_view p) {
    out.emplace_back(p);
    return false;
  });
  return out;
}

}  // namespace

std::string multiarch_library_dir() {
  return kMultiarch;
}

std::vector<std::string> firebird_client_candidates(const SearchPlaces& places) {
  return all(places, kFirebirdLocalNames, kFirebirdFolders, std::size(kFirebirdFolders));
}

std::vector<std::string> mysql_client_candidates(const SearchPlaces& places) {
  return all(places, kMysqlNames, kMysqlFolders, std::size(kMysqlFolders));
}

std::string find_firebird_client(const SearchPlaces& places) {
  return for_each_candidate(places, kFirebirdLocalNames, kFirebirdFolders,
                            std::size(kFirebirdFolders), is_file);
}

std::string find_mysql_client(const SearchPlaces& places) {
  return for_each_candidate(places, kMysqlNames, kMysqlFolders, std::size(kMysqlFolders), is_file);
}

}  // namespace quenmar
