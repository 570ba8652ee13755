// The POSIX half of platform/module.
#include <dlfcn.h>

#include "platform/module.hpp"

namespace quenmar {

void* load_module(const std::string& path, std::string& error) {
  // RTLD_NOW makes an unresolved function fail here, with a reason to report, not at its first
  // call; RTLD_LOCAL hides the symbols from libraries loaded later.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    error = why ? why : "";
  }
  return handle;
}

void* module_symbol(void* module, const char* name) {
  return ::dlsym(module, name);
}

}  // namespace quenmar
