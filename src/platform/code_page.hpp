#pragma once
// Receipt printers' code pages: UTF-8 text converted by the system's own
// converter (iconv on POSIX, WideCharToMultiByte on Windows).
#include <memory>
#include <string>
#include <string_view>

namespace quenmar {

// Converts UTF-8 text to one code page. A character the page lacks becomes
// what the system's conversion makes of it (a look-alike or "?"); the result
// does not depend on the process's locale. One encoder serves one thread.
class CodePageEncoder {
 public:
  // Throws std::system_error when the system has no converter for the page.
  explicit CodePageEncoder(int code_page);
  ~CodePageEncoder();
  CodePageEncoder(const CodePageEncoder&) = delete;
  CodePageEncoder& operator=(const CodePageEncoder&) = delete;

  int code_page() const { return code_page_; }
  // Appends the converted `utf8` to `out`.
  void append(std::string& out, std::string_view utf8);

 private:
  struct Half;
  int code_page_;
  std::unique_ptr<Half> half_;
};

// The converted text in one call.
inline std::string to_code_page(std::string_view utf8, int code_page) {
  std::string out;
  CodePageEncoder(code_page).append(out, utf8);
  return out;
}

}  // namespace quenmar
