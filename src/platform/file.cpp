/*
 * Builds whole-file work on File and the system helpers: piecewise reading, replacement through a
 * temporary renamed over the target, cleanup of leftover temporaries, and a trial creation that
 * tests a folder. Replacement, cleanup and trial share create_beside's naming, so the cleanup
 * pattern must change with it.
 */
#include "platform/file.hpp"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "platform/errors.hpp"
#include "platform/file_half.hpp"

namespace quenmar {

void read_pieces(File& file, const std::function<bool(std::string_view)>& take) {
  char buf[4096];
  for (;;) {
    const std::size_t n = file.read(buf, sizeof buf);
    // The view points into buf, so take must copy what it keeps past the call.
    if (n == 0 || !take(std::string_view(buf, n))) break;
  }
}

std::string read_all(File& file) {
  std::string data;
  read_pieces(file, [&data](std::string_view piece) {
    data.append(piece);
    return true;
  });
  return data;
}

void replace_file(const std::string& path, std::string_view data, FileAccess access) {
  std::string temp;
  try {
    const std::string target = resolve_link(path);
    File out = File::create_beside(target, access);
    // While temp is empty, the handlers have nothing to remove.
    temp = out.path();
    out.write_all(data);
    // Synced and closed before the rename, so a write error surfaces while the old file still
    // stands.
    out.sync();
    out.close();
    rename_file(temp, target);
  } catch (const std::system_error& e) {
    if (!temp.empty()) remove_file(temp);
    // The temporary's name means nothing to the user: name the target.
    throw system_failure(e.code(), path);
  } catch (...) {
    if (!temp.empty()) remove_file(temp);
    throw;
  }
}

std::vector<std::string> remove_stale_temporaries(const std::string& path) {
  std::vector<std::string> names{path};
  try {
    const std::string target = resolve_link(path);
    if (target != path) names.push_back(target);
  } catch (const std::system_error&) {
    // A loop of links, or a name that cannot be resolved: its own temporaries
    // are still looked for.
  }
  std::vector<std::string> removed;
  for (const auto& name : names) {
    const std::string prefix = "." + name_of(name) + ".";
    // create_beside's six letters and digits after the prefix.
    const auto temporary = [&prefix](std::string_view entry) {
      // For "app.conf" the prefix has 10 characters: ".app.conf.a1B2c3" (16) matches,
      // ".app.conf.bak" (13) does not. The size test also keeps the iterator arithmetic in range.
      return entry.size() == prefix.size() + 6 && entry.substr(0, prefix.size()) == prefix &&
             std::all_of(entry.begin() + static_cast<std::ptrdiff_t>(prefix.size()), entry.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    };
    for (const auto& full : plain_files_beside(name, temporary))
      if (remove_file(full)) removed.push_back(full);
  }
  return removed;
}

void check_folder_writable(const std::string& dir) {
  // "/srv/" becomes "/srv", while "/" stays whole.
  const std::string folder =
      dir.empty() ? "."
                  : (dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir);
  std::string probe;
  try {
    // The unnamed File closes when this statement ends, before the probe is removed.
    probe = File::create_beside(folder + "/gravacao", FileAccess::owner_only).path();
  } catch (const std::system_error& e) {
    throw system_failure(e.code(), dir);
  }
  remove_file(probe);
}

}  // namespace quenmar
