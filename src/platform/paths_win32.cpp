// The Win32 half of platform/paths.
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <iterator>
#include <string>

#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "platform/wide_win32.hpp"

namespace quenmar {

std::string executable_path() {
  // MAX_PATH is only the first guess: the loop doubles it, 260 to 520 to 1040 characters, until
  // the path fits.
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
  // Either separator ends the folder part and is kept. Without one, npos + 1 is 0 and the result
  // is empty.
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

std::string current_dir() {
  // Without a buffer the call returns the size needed, terminating null included; the second call
  // returns the length without it. For "C:\work" that is 8, then 7.
  const DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  const DWORD got = ::GetCurrentDirectoryW(n, buf.data());
  // If the directory became a longer one between the two calls, the second returns the size it
  // needs, not a length.
  if (got == 0 || got >= n) return {};
  buf.resize(got);
  return narrow(buf);
}

std::string windows_dir() {
  wchar_t buf[144];
  const UINT n = ::GetWindowsDirectoryW(buf, static_cast<UINT>(std::size(buf)));
  // A result of 144 or more would be the size needed, not a length.
  if (n == 0 || n >= std::size(buf)) return {};
  return narrow(std::wstring(buf, n));
}

namespace {

std::string known_folder(REFKNOWNFOLDERID id) {
  // CoTaskMemFree ignores null, so the one free below serves both success and failure.
  PWSTR path = nullptr;
  std::string folder;
  if (::SHGetKnownFolderPath(id, 0, nullptr, &path) == S_OK) folder = narrow(path);
  ::CoTaskMemFree(path);
  return folder;
}

}  // namespace

std::string program_data_dir() {
  return known_folder(FOLDERID_ProgramData);
}

std::string local_app_data_dir() {
  return known_folder(FOLDERID_LocalAppData);
}

}  // namespace quenmar
