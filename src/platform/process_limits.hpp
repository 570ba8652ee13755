#pragma once
// Limits the system sets on this process: open files and file sizes.
#include <cstddef>

namespace quenmar {

// The number of files (sockets included) this process may hold open, after
// raising its own soft limit toward `wanted` as far as the hard limit lets it.
std::size_t raise_open_file_limit(std::size_t wanted);

// Makes a write past the file-size limit fail with EFBIG instead of ending
// the process.
void ignore_file_size_signal();

}  // namespace quenmar
