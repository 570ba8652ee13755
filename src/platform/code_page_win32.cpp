// The Win32 half of platform/code_page: WideCharToMultiByte with the
// system's best-fit mapping and its default character.
#include <windows.h>

#include <system_error>

#include "platform/code_page.hpp"
#include "platform/wide_win32.hpp"

namespace quenmar {

struct CodePageEncoder::Half {};

CodePageEncoder::CodePageEncoder(int code_page) : code_page_(code_page) {
  if (!::IsValidCodePage(static_cast<UINT>(code_page)))
    throw win32_failure(ERROR_INVALID_PARAMETER,
                        "sem conversor para a tabela de caracteres " + std::to_string(code_page));
}

CodePageEncoder::~CodePageEncoder() = default;

void CodePageEncoder::append(std::string& out, std::string_view utf8) {
  if (utf8.empty()) return;
  const std::wstring wide = widen(utf8);
  const UINT page = static_cast<UINT>(code_page_);
  const int n = ::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                      0, nullptr, nullptr);
  if (n <= 0) throw last_error_failure("tabela de caracteres " + std::to_string(code_page_));
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  ::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), out.data() + at, n,
                        nullptr, nullptr);
}

}  // namespace quenmar
