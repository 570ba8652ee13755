// The Win32 half of platform/code_page: WideCharToMultiByte with the
// system's best-fit mapping and its default character.
#include <windows.h>

#include <system_error>

#include "platform/code_page.hpp"
#include "platform/wide_win32.hpp"

namespace quenmar {
namespace {

void convert(std::string& out, UINT page, std::wstring_view wide) {
  if (wide.empty()) return;
  const int n = ::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                      0, nullptr, nullptr);
  if (n <= 0) throw last_error_failure("tabela de caracteres " + std::to_string(page));
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(n));
  ::WideCharToMultiByte(page, 0, wide.data(), static_cast<int>(wide.size()), out.data() + at, n,
                        nullptr, nullptr);
}

}  // namespace

struct CodePageEncoder::Half {
  // 858 is 850 with the euro sign at D5 in place of the dotless i. A system
  // without a converter for 858 (Wine has none) gets 850 and that one change.
  bool euro_on_850 = false;
};

CodePageEncoder::CodePageEncoder(int code_page)
    : code_page_(code_page), half_(std::make_unique<Half>()) {
  if (::IsValidCodePage(static_cast<UINT>(code_page))) return;
  if (code_page == 858 && ::IsValidCodePage(850)) {
    half_->euro_on_850 = true;
    return;
  }
  throw win32_failure(ERROR_INVALID_PARAMETER,
                      "sem conversor para a tabela de caracteres " + std::to_string(code_page));
}

CodePageEncoder::~CodePageEncoder() = default;

void CodePageEncoder::append(std::string& out, std::string_view utf8) {
  if (utf8.empty()) return;
  const std::wstring wide = widen(utf8);
  if (!half_->euro_on_850) return convert(out, static_cast<UINT>(code_page_), wide);
  std::size_t start = 0;
  for (std::size_t i = 0; i < wide.size(); ++i) {
    if (wide[i] != 0x20AC && wide[i] != 0x0131) continue;
    convert(out, 850, std::wstring_view(wide).substr(start, i - start));
    out += wide[i] == 0x20AC ? '\xD5' : '?';
    start = i + 1;
  }
  convert(out, 850, std::wstring_view(wide).substr(start));
}

}  // namespace quenmar
