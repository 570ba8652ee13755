// The Win32 half of platform/process.
// rand_s is declared only on request.
#define _CRT_RAND_S
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "platform/errors.hpp"
#include "platform/process.hpp"
#include "platform/wide_win32.hpp"

namespace quenmar {

void lower_thread_priority() {
  ::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

void binary_standard_streams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(narrow(wide[i]));
  ::LocalFree(wide);
  return out;
}

std::string read_secret_line(const char* prompt) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool console = ::GetConsoleMode(in, &mode) != 0;
  if (console) {
    std::cerr << prompt;
    ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  std::string line;
  std::getline(std::cin, line);
  if (console) {
    ::SetConsoleMode(in, mode);
    std::cerr << "\n";
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void random_bytes(unsigned char* out, std::size_t size) {
  // rand_s takes its numbers from the system's cryptographic generator
  // (RtlGenRandom) through the C runtime already loaded; bcrypt.dll would
  // bring in, under Wine, a TLS library and its own (over 2 MB) for a few
  // bytes.
  while (size > 0) {
    unsigned int value = 0;
    if (::rand_s(&value) != 0) throw win32_failure(ERROR_GEN_FAILURE, "rand_s");
    const std::size_t n = std::min(size, sizeof value);
    std::memcpy(out, &value, n);
    out += n;
    size -= n;
  }
}

}  // namespace quenmar

namespace quenmar {

ProcessFigures process_figures() {
  ProcessFigures f;
  HANDLE self = ::GetCurrentProcess();
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  if (::GetProcessMemoryInfo(self, &memory, sizeof memory))
    f.resident_bytes = static_cast<double>(memory.WorkingSetSize);
  // A process always holds handles: a count of none is a system that does
  // not count them (Wine), and the figure stays unknown.
  DWORD handles = 0;
  if (::GetProcessHandleCount(self, &handles) && handles > 0)
    f.open_descriptors = static_cast<double>(handles);
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    // 100-nanosecond units since 1601-01-01.
    const ULONGLONG since_1601 =
        (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    constexpr ULONGLONG k1601To1970 = 116444736000000000ULL;
    if (since_1601 > k1601To1970)
      f.start_time = static_cast<double>(since_1601 - k1601To1970) / 1e7;
  }
  return f;
}

}  // namespace quenmar
