#pragma once
// What programs ask of their process and the system: thread priority, the
// console, the command line, random bytes (its limits: platform/process_limits).
#include <cstddef>
#include <string>
#include <vector>

namespace quenmar {

// Lowers the calling thread's priority a little (the network threads, so the
// print worker and the machine's own programs come first).
void lower_thread_priority();

// Standard input and output carry bytes unchanged (Windows' text mode would
// turn CR LF into LF and end the input at Ctrl-Z).
void binary_standard_streams();

// The command line's arguments as UTF-8 texts (Windows hands the program its
// own code page; the wide command line has every character).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// Reads one line from standard input, without echo when it is a terminal or
// console (after showing `prompt` on standard error). A final CR is dropped.
std::string read_secret_line(const char* prompt);

// Fills `size` bytes at `out` from the system's random source; throws
// std::system_error.
void random_bytes(unsigned char* out, std::size_t size);

// What the process uses now, for monitoring; a figure the system cannot
// give stays negative.
struct ProcessFigures {
  double resident_bytes = -1;    // resident memory (the working set on Windows)
  double open_descriptors = -1;  // open files and sockets (handles on Windows)
  double max_descriptors = -1;   // the open-file limit (none on Windows)
  double start_time = -1;        // when the process started, seconds since 1970 (UTC)
};
ProcessFigures process_figures();

}  // namespace quenmar
