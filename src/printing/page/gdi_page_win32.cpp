// Page printing on Windows: the report drawn with GDI on a printer of the
// spooler, chosen by part of its name, straight to the printer.
#include <windows.h>

#include <winspool.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/wide_win32.hpp"
#include "printing/page/page_layout.hpp"
#include "printing/page_printer.hpp"

namespace quenmar {
namespace {

using namespace page_layout;

constexpr const wchar_t* kTitle = L"Previsão de Relatório";
constexpr int kTabWidth = 8;

// The installed printers in the spooler's order.
std::vector<std::string> installed_printers() {
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0, count = 0;
  ::EnumPrintersW(flags, nullptr, 4, nullptr, 0, &needed, &count);
  std::vector<BYTE> buffer(needed ? needed : 1);
  if (!::EnumPrintersW(flags, nullptr, 4, buffer.data(), static_cast<DWORD>(buffer.size()), &needed,
                       &count))
    throw std::runtime_error("Não foi possível listar as impressoras instaladas: " +
                             native_message(static_cast<int>(::GetLastError())));
  std::vector<std::string> names;
  const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i)
    if (info[i].pPrinterName) names.push_back(narrow(info[i].pPrinterName));
  return names;
}

std::string default_printer() {
  DWORD size = 0;
  ::GetDefaultPrinterW(nullptr, &size);
  std::wstring name(size ? size : 1, L'\0');
  if (!size || !::GetDefaultPrinterW(name.data(), &size)) return {};
  name.resize(size > 0 ? size - 1 : 0);
  return narrow(name);
}

// Owners of the GDI objects of one print.
struct PrinterHandle {
  HANDLE h = nullptr;
  ~PrinterHandle() {
    if (h) ::ClosePrinter(h);
  }
};
struct Dc {
  HDC h = nullptr;
  ~Dc() {
    if (h) ::DeleteDC(h);
  }
};
struct Font {
  HFONT h = nullptr;
  ~Font() {
    if (h) ::DeleteObject(h);
  }
};

// The printer's settings with Letter portrait paper and one copy.
std::vector<BYTE> letter_settings(const std::wstring& printer) {
  PrinterHandle handle;
  if (!::OpenPrinterW(const_cast<wchar_t*>(printer.c_str()), &handle.h, nullptr))
    throw std::runtime_error("Não foi possível abrir a impressora \"" + narrow(printer) +
                             "\": " + native_message(static_cast<int>(::GetLastError())));
  const LONG size = ::DocumentPropertiesW(nullptr, handle.h, const_cast<wchar_t*>(printer.c_str()),
                                          nullptr, nullptr, 0);
  if (size <= 0) return {};
  std::vector<BYTE> buffer(static_cast<std::size_t>(size));
  auto* mode = reinterpret_cast<DEVMODEW*>(buffer.data());
  if (::DocumentPropertiesW(nullptr, handle.h, const_cast<wchar_t*>(printer.c_str()), mode, nullptr,
                            DM_OUT_BUFFER) != IDOK)
    return {};
  mode->dmFields |= DM_PAPERSIZE | DM_ORIENTATION | DM_COPIES;
  mode->dmPaperSize = DMPAPER_LETTER;
  mode->dmOrientation = DMORIENT_PORTRAIT;
  mode->dmCopies = 1;
  return buffer;
}

HFONT make_font(HDC dc, const wchar_t* face, int points, int weight, BYTE pitch) {
  const int height = -::MulDiv(points, ::GetDeviceCaps(dc, LOGPIXELSY), 72);
  return ::CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, pitch, face);
}

// The text's paragraphs: one per CR LF-terminated line; none for an empty
// text. Tabs stop every eight characters, as text printers expand them.
std::vector<std::wstring> paragraphs(const std::wstring& text) {
  std::vector<std::wstring> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(L"\r\n", start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line;
    for (std::size_t i = start; i < end; ++i) {
      if (text[i] == L'\t')
        line.append(kTabWidth - line.size() % kTabWidth, L' ');
      else
        line += text[i];
    }
    out.push_back(std::move(line));
    start = end + 2;
  }
  return out;
}

// The lines of one paragraph within `width` device units: broken at blanks,
// and anywhere in a word wider than the label, so no text runs off the page.
std::vector<std::wstring> wrap(HDC dc, const std::wstring& paragraph, int width) {
  std::vector<std::wstring> lines;
  std::size_t pos = 0;
  if (paragraph.empty()) lines.emplace_back();
  while (pos < paragraph.size()) {
    const std::size_t left = paragraph.size() - pos;
    INT fit = 0;
    SIZE extent{};
    if (!::GetTextExtentExPointW(dc, paragraph.c_str() + pos, static_cast<int>(left), width, &fit,
                                 nullptr, &extent))
      throw std::runtime_error("Falha ao medir o texto na impressora: " +
                               native_message(static_cast<int>(::GetLastError())));
    std::size_t take = static_cast<std::size_t>(std::max(fit, 0));
    if (take >= left) {
      lines.push_back(paragraph.substr(pos));
      break;
    }
    // The last blank that fits ends the line; the blanks after it are dropped.
    const std::size_t blank = paragraph.rfind(L' ', pos + take);
    if (blank != std::wstring::npos && blank > pos) {
      take = blank - pos;
    } else if (take == 0) {
      take = 1;
    }
    lines.push_back(paragraph.substr(pos, take));
    pos += take;
    while (pos < paragraph.size() && paragraph[pos] == L' ') ++pos;
  }
  return lines;
}

class GdiPagePrinter final : public PagePrinter {
 public:
  bool print(const PageJob& job, std::string& error) override {
    try {
      print_job(job);
      return true;
    } catch (const std::exception& e) {
      error = failure_text(e);
      return false;
    }
  }

 private:
  static void print_job(const PageJob& job) {
    check_page_settings(job.font_pt, job.left_mm, job.top_mm);
    const double footer_top_mm = kPageLength - kBottomMargin - kFooterHeight;

    std::string printer = choose_printer(installed_printers(), job.printer);
    if (printer.empty()) printer = default_printer();
    if (printer.empty())
      throw std::runtime_error(job.printer.empty()
                                   ? std::string("Nenhuma impressora padrão definida.")
                                   : "Nenhuma impressora contém \"" + job.printer +
                                         "\" no nome e não há impressora padrão definida.");
    const std::wstring name = widen(printer);
    std::vector<BYTE> settings = letter_settings(name);
    Dc dc;
    dc.h = ::CreateDCW(L"WINSPOOL", name.c_str(), nullptr,
                       settings.empty() ? nullptr : reinterpret_cast<DEVMODEW*>(settings.data()));
    if (!dc.h)
      throw std::runtime_error("Não foi possível preparar a impressora \"" + printer +
                               "\": " + native_message(static_cast<int>(::GetLastError())));

    // Paper millimetres to device units; the device's origin is the corner
    // of its printable area.
    const double dpi_x = ::GetDeviceCaps(dc.h, LOGPIXELSX);
    const double dpi_y = ::GetDeviceCaps(dc.h, LOGPIXELSY);
    const int offset_x = ::GetDeviceCaps(dc.h, PHYSICALOFFSETX);
    const int offset_y = ::GetDeviceCaps(dc.h, PHYSICALOFFSETY);
    const auto x_of = [&](double mm) {
      return static_cast<int>(std::lround(mm * dpi_x / 25.4)) - offset_x;
    };
    const auto y_of = [&](double mm) {
      return static_cast<int>(std::lround(mm * dpi_y / 25.4)) - offset_y;
    };

    Font text_font, number_font;
    text_font.h = make_font(dc.h, L"Courier New", job.font_pt, FW_BOLD, FIXED_PITCH | FF_MODERN);
    number_font.h = make_font(dc.h, L"Arial", kNumberFontPt, FW_NORMAL, VARIABLE_PITCH | FF_SWISS);
    if (!text_font.h || !number_font.h)
      throw std::runtime_error("Fonte \"Courier New\" indisponível na impressora \"" + printer +
                               "\"");
    ::SelectObject(dc.h, text_font.h);
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(dc.h, &metrics);
    const int line_height = metrics.tmHeight + metrics.tmExternalLeading;
    const int text_left = x_of(job.left_mm + kLabelLeft);
    const int text_top = y_of(job.top_mm + kLabelTop);
    const int text_bottom = y_of(footer_top_mm);
    if (line_height > text_bottom - text_top)
      throw std::runtime_error("Fonte de " + std::to_string(job.font_pt) +
                               " pontos grande demais para a área de texto da página");
    // The label keeps its width unless the left margin would push it past
    // the paper's edge, where wrapped text would be lost; likewise the page
    // number's box stays on the paper.
    const double wrap_mm = std::min(kLabelWidth, kPageWidth - job.left_mm - kLabelLeft);
    const int wrap_width = x_of(job.left_mm + kLabelLeft + wrap_mm) - text_left;
    const double number_left_mm =
        job.left_mm + std::min(kNumberLeft, kPageWidth - job.left_mm - kNumberWidth);
    RECT number_box{x_of(number_left_mm), y_of(footer_top_mm + kNumberTop),
                    x_of(number_left_mm + kNumberWidth),
                    y_of(footer_top_mm + kNumberTop + kNumberHeight)};

    std::vector<std::wstring> lines;
    for (const auto& paragraph : paragraphs(widen(job.text)))
      for (auto& line : wrap(dc.h, paragraph, wrap_width)) lines.push_back(std::move(line));

    DOCINFOW doc{};
    doc.cbSize = sizeof doc;
    doc.lpszDocName = kTitle;
    if (::StartDocW(dc.h, &doc) <= 0)
      throw std::runtime_error("A impressora \"" + printer + "\" não aceitou o trabalho: " +
                               native_message(static_cast<int>(::GetLastError())));
    const auto fail = [&](const char* step) {
      const int code = static_cast<int>(::GetLastError());
      ::AbortDoc(dc.h);
      throw std::runtime_error("Falha ao enviar o documento à impressora \"" + printer + "\" (" +
                               step + "): " + native_message(code));
    };
    ::SetBkMode(dc.h, TRANSPARENT);
    ::SetTextColor(dc.h, RGB(0, 0, 0));
    int page = 1;
    const auto footer = [&] {
      ::FillRect(dc.h, &number_box, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
      ::SelectObject(dc.h, number_font.h);
      std::wstring text = L"Página " + std::to_wstring(page);
      ::DrawTextW(dc.h, text.c_str(), static_cast<int>(text.size()), &number_box,
                  DT_CENTER | DT_TOP | DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
      ::SelectObject(dc.h, text_font.h);
    };
    if (::StartPage(dc.h) <= 0) fail("StartPage");
    int y = text_top;
    bool page_has_text = false;
    for (const auto& line : lines) {
      // A line that does not fit starts a new page.
      if (page_has_text && y + line_height > text_bottom) {
        footer();
        if (::EndPage(dc.h) <= 0) fail("EndPage");
        if (::StartPage(dc.h) <= 0) fail("StartPage");
        ++page;
        y = text_top;
        page_has_text = false;
      }
      if (!line.empty() &&
          !::TextOutW(dc.h, text_left, y, line.c_str(), static_cast<int>(line.size())))
        fail("TextOut");
      y += line_height;
      page_has_text = true;
    }
    footer();
    if (::EndPage(dc.h) <= 0) fail("EndPage");
    if (::EndDoc(dc.h) <= 0) fail("EndDoc");
  }
};

}  // namespace

std::unique_ptr<PagePrinter> make_system_page_printer() {
  return std::make_unique<GdiPagePrinter>();
}

}  // namespace quenmar
