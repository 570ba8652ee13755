#pragma once
// The C interface between the core and the page-printing module
// (libquenmar_page.so), which the core loads on the first page so that a
// process printing only raw receipts never loads Qt.
#include <cstddef>

extern "C" {

// One page job, already checked by the core.
struct QuenmarPageJob {
  const char* text;      // UTF-8, lines joined with CR LF
  const char* printer;   // case-sensitive part of a CUPS queue name; "" = default
  const char* title;     // job title
  double left_mm;        // left margin
  double top_mm;         // top margin
  int font_pt;           // Courier New size, points (always bold)
  const char* pdf_path;  // when not null: write the PDF there and submit nothing
};

// The module's entry points.
struct QuenmarPageApi {
  int version;  // QUENMAR_PAGE_API_VERSION
  // Prints the job. Returns 1 on success; 0 on failure with a Portuguese
  // message (UTF-8, NUL-terminated, truncated to error_size) in `error`.
  // Must be called from one thread only, for the life of the process.
  int (*print)(const QuenmarPageJob* job, char* error, std::size_t error_size);
  // Releases the toolkit; called once, on the same thread, at the end.
  void (*shutdown)(void);
  // The id CUPS gave the last job handed to it (0 before any), for tests
  // and diagnostics.
  int (*last_job_id)(void);
};

typedef const QuenmarPageApi* (*quenmar_page_api_fn)(void);
}

#define QUENMAR_PAGE_API_SYMBOL "quenmar_page_api"
#define QUENMAR_PAGE_API_VERSION 1
