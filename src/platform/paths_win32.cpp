// The Win32 half of platform/paths.
#include <windows.h>

#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "platform/wide_win32.hpp"

namespace quenmar {

std::string executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) throw last_error_failure("GetModuleFileName");
    // A full buffer may hold a cut path: try a larger one.
    if (n < buffer.size()) return narrow(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

std::string executable_dir() {
  std::string path;
  try {
    path = executable_path();
  } catch (const std::system_error&) {
    return ".\\";
  }
  return path.substr(0, path.find_last_of("\\/") + 1);
}

std::string with_trailing_separator(std::string dir) {
  if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) dir += '\\';
  return dir;
}

std::string parent_folder(const std::string& path) {
  const auto at = path.find_last_of("\\/");
  if (at == std::string::npos) return ".";
  // A drive's root keeps its separator ("C:\\").
  if (at == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, at);
}

bool set_current_dir(const std::string& dir) {
  return ::SetCurrentDirectoryW(widen(dir).c_str()) != 0;
}

}  // namespace quenmar
