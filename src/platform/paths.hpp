#pragma once
#include <string>

namespace quenmar {

// Folder of the running executable, with a trailing '/'.
std::string executable_dir();

}  // namespace quenmar
