#pragma once
// Reading a file piece by piece with the project's error messages.
#include <functional>
#include <string>
#include <string_view>

namespace quenmar {

// Reads the open descriptor `fd` (named `path` in errors) and hands each piece
// to `take` until the end or until `take` returns false. Closes `fd`. Throws
// std::system_error (Portuguese message naming the path) on a read error.
void read_pieces(int fd, const std::string& path,
                 const std::function<bool(std::string_view)>& take);

}  // namespace quenmar
