// The POSIX half of platform/code_page: iconv with transliteration.
#include <iconv.h>
#include <locale.h>

#include <cerrno>
#include <system_error>

#include "platform/code_page.hpp"
#include "platform/errors.hpp"

namespace quenmar {
namespace {

// iconv's transliteration follows the calling thread's LC_CTYPE: it is run
// under C.UTF-8, so that "ã" on a page without it reads "a" whatever the
// process's locale (the plain C locale would give "?").
locale_t transliteration_locale() {
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

struct CodePageEncoder::Half {
  iconv_t cd = reinterpret_cast<iconv_t>(-1);
  ~Half() {
    if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
  }
};

CodePageEncoder::CodePageEncoder(int code_page)
    : code_page_(code_page), half_(std::make_unique<Half>()) {
  const std::string name = "CP" + std::to_string(code_page) + "//TRANSLIT";
  half_->cd = ::iconv_open(name.c_str(), "UTF-8");
  if (half_->cd == reinterpret_cast<iconv_t>(-1))
    throw failure_with_text(errno, "sem conversor para a tabela de caracteres " +
                                       std::to_string(code_page));
}

CodePageEncoder::~CodePageEncoder() = default;

void CodePageEncoder::append(std::string& out, std::string_view utf8) {
  const locale_t loc = transliteration_locale();
  const locale_t previous = loc ? ::uselocale(loc) : static_cast<locale_t>(0);
  char* in = const_cast<char*>(utf8.data());
  std::size_t in_left = utf8.size();
  char buffer[1024];
  while (in_left > 0) {
    char* next = buffer;
    std::size_t room = sizeof buffer;
    const std::size_t r = ::iconv(half_->cd, &in, &in_left, &next, &room);
    const int error = r == static_cast<std::size_t>(-1) ? errno : 0;
    out.append(buffer, static_cast<std::size_t>(next - buffer));
    if (error == 0 || error == E2BIG) continue;
    // A sequence that is not UTF-8 (or one that even transliteration cannot
    // write): one "?" for its first byte, and on.
    out += '?';
    ++in;
    --in_left;
  }
  ::iconv(half_->cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
  if (loc) ::uselocale(previous);
}

}  // namespace quenmar
