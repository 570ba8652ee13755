// The Win32 half of platform/module.
#include <windows.h>

#include "platform/errors.hpp"
#include "platform/module.hpp"
#include "platform/wide_win32.hpp"

namespace quenmar {

void* load_module(const std::string& path, std::string& error) {
  // These flags look for the library's own dependencies in its folder and the default directories,
  // not in PATH or the current folder; the first flag requires `path` to be fully qualified.
  const HMODULE module =
      ::LoadLibraryExW(widen(path).c_str(), nullptr,
                       LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!module) error = native_message(static_cast<int>(::GetLastError()));
  return module;
}

void* module_symbol(void* module, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

}  // namespace quenmar
