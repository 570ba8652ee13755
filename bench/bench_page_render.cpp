// Page rendering speed: one 1 KiB page painted to a PDF file through the
// page module, many times. Prints the milliseconds per page (median, p95).
// Usage: bench_page_render [pages] [pdf_path]  (a given pdf_path is kept)
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "printing/page_printer.hpp"

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const bool own_file = argc <= 2;
  const std::string pdf_path = !own_file
                                   ? argv[2]
                                   : (std::filesystem::temp_directory_path() /
                                      ("bench_page_render_" + std::to_string(::getpid()) + ".pdf"))
                                         .string();

  // About 1 KiB of receipt-like text in lines of up to 48 characters.
  std::string text;
  for (int i = 0; text.size() < 1024; ++i)
    text += "Item " + std::to_string(i) + "  Pão de queijo tradicional   R$ 12,50\r\n";

  auto printer = quenmar::make_module_page_printer({}, pdf_path);
  quenmar::PageJob job;
  job.text = text;
  std::string error;

  // The first page loads the module and starts Qt: reported apart.
  auto t0 = std::chrono::steady_clock::now();
  if (!printer->print(job, error)) {
    std::fprintf(stderr, "bench_page_render: %s\n", error.c_str());
    return 1;
  }
  const double first_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

  // The painting runs on this thread: its CPU time is the page's cost even
  // when other processes share the cores.
  const auto cpu_ms = [] {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  std::vector<double> ms, cpu;
  ms.reserve(pages);
  cpu.reserve(pages);
  for (int i = 0; i < pages; ++i) {
    const double c0 = cpu_ms();
    t0 = std::chrono::steady_clock::now();
    if (!printer->print(job, error)) {
      std::fprintf(stderr, "bench_page_render: %s\n", error.c_str());
      return 1;
    }
    ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    cpu.push_back(cpu_ms() - c0);
  }
  const auto pdf_size = std::filesystem::file_size(pdf_path);
  printer.reset();
  if (own_file) std::filesystem::remove(pdf_path);

  std::sort(ms.begin(), ms.end());
  std::sort(cpu.begin(), cpu.end());
  const auto p95_of = [](const std::vector<double>& v) {
    return v[std::min(v.size() - 1, v.size() * 95 / 100)];
  };
  const double median = ms[ms.size() / 2];
  std::printf(
      "page render (1 KiB text, PDF file): %d pages, median %.2f ms, p95 %.2f ms per page "
      "(goal < 10 ms; CPU median %.2f ms, p95 %.2f ms); first page with Qt start-up %.1f ms; "
      "PDF %zu bytes\n",
      pages, median, p95_of(ms), cpu[cpu.size() / 2], p95_of(cpu), first_ms,
      static_cast<std::size_t>(pdf_size));
  return quenmar::bench::goal_line("page render, median ms per page", median, "<", 10) ? 0 : 2;
}
