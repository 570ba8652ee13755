#pragma once
// Libraries loaded at run time (dlopen on POSIX, LoadLibraryW on Windows).
#include <string>

namespace quenmar {

// Loads the library at `path` and keeps it for the life of the process;
// nullptr with the system's reason in `error` when it cannot be loaded.
void* load_module(const std::string& path, std::string& error);

// The address of `name` in a loaded library, or nullptr.
void* module_symbol(void* module, const char* name);

}  // namespace quenmar
