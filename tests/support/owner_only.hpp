#pragma once
// Whether a file that holds credentials or keys is kept from other users.
#include <string>

namespace quenmar::test {

// POSIX: the mode is exactly read and write for the owner. Windows: the
// file's access list grants nothing to everyone, users or authenticated
// users.
bool owner_only(const std::string& path);

}  // namespace quenmar::test
