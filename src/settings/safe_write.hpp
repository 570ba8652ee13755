#pragma once
#include <string>
#include <string_view>

namespace quenmar {

// Replaces the file at `path` with `data`, readable and writable by its owner
// only. The data goes to a temporary file in the same folder, which is synced
// and renamed over the old one: a failure leaves the old file whole and
// removes the temporary. Throws std::system_error naming the path.
void replace_file(const std::string& path, std::string_view data);

// Throws std::system_error when no file can be created in `dir`.
void check_folder_writable(const std::string& dir);

}  // namespace quenmar
