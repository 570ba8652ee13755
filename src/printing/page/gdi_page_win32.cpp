// Page printing on Windows: the report drawn with GDI on a printer of the
// spooler, chosen by part of its name, straight to the printer.
#include <windows.h>

#include <winspool.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.hpp"
#include "platform/wide_win32.hpp"
#include "printing/page/page_layout.hpp"
#include "printing/page_printer.hpp"

namespace quenmar {
namespace {

using namespace page_layout;

// Prints a report on a Windows printer by drawing it with GDI on the printer's own device context.
// `print_job` picks a printer name, turns it into Letter settings and a device context, then wraps
// that context in a `GdiCanvas`. The shared layout code measures text through the canvas first,
// and only then is the document started, its pages drawn and the document ended. Failures travel
// as exceptions up to `print`, which turns them into an error text and false.
constexpr const wchar_t* kTitle = L"Previsão de Relatório";

// The installed printers in the spooler's order.
std::vector<std::string> installed_printers() {
  const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
  DWORD needed = 0, count = 0;
  ::EnumPrintersW(flags, nullptr, 4, nullptr, 0, &needed, &count);
  // The first call only reports the bytes needed. One byte is kept when that is zero, so `data()`
  // is a real address, and a system without printers yields an empty list.
  std::vector<BYTE> buffer(needed ? needed : 1);
  if (!::EnumPrintersW(flags, nullptr, 4, buffer.data(), static_cast<DWORD>(buffer.size()), &needed,
                       &count))
    throw std::runtime_error("Não foi possível listar as impressoras instaladas: " +
                             native_message(static_cast<int>(::GetLastError())));
  std::vector<std::string> names;
  // The records and the strings they point to share `buffer`, so each name is converted to its own
  // string before the buffer goes away.
  const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
  for (DWORD i = 0; i < count; ++i)
    if (info[i].pPrinterName) names.push_back(narrow(info[i].pPrinterName));
  return names;
}

// Empty when the user has no default printer, which `print_job` reports as an error.
std::string default_printer() {
  DWORD size = 0;
  ::GetDefaultPrinterW(nullptr, &size);
  std::wstring name(size ? size : 1, L'\0');
  if (!size || !::GetDefaultPrinterW(name.data(), &size)) return {};
  // On success `size` counts the terminating null: a three-letter name gives 4 and is cut back to
  // 3 characters.
  name.resize(size > 0 ? size - 1 : 0);
  return narrow(name);
}

// Owners of the GDI objects of one print.
struct PrinterHandle {
  // Null until `OpenPrinterW` fills it in; the destructor then closes it on every return or throw
  // of `letter_settings`.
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
  // With mode 0 the call returns the size of the whole settings block, which can exceed `DEVMODEW`
  // because drivers append private data. That is why the settings live in a byte vector.
  const LONG size = ::DocumentPropertiesW(nullptr, handle.h, const_cast<wchar_t*>(printer.c_str()),
                                          nullptr, nullptr, 0);
  // Empty settings are not an error: `print_job` then passes null to `CreateDCW` and the printer's
  // defaults apply, so Letter is not imposed.
  if (size <= 0) return {};
  std::vector<BYTE> buffer(static_cast<std::size_t>(size));
  auto* mode = reinterpret_cast<DEVMODEW*>(buffer.data());
  if (::DocumentPropertiesW(nullptr, handle.h, const_cast<wchar_t*>(printer.c_str()), mode, nullptr,
                            DM_OUT_BUFFER) != IDOK)
    return {};
  // The driver heeds only members flagged in `dmFields`; OR-ing keeps the flags it had already
  // set.
  mode->dmFields |= DM_PAPERSIZE | DM_ORIENTATION | DM_COPIES;
  mode->dmPaperSize = DMPAPER_LETTER;
  mode->dmOrientation = DMORIENT_PORTRAIT;
  mode->dmCopies = 1;
  return buffer;
}

HFONT make_font(HDC dc, const wchar_t* face, int points, int weight, BYTE pitch) {
  // A negative height asks GDI for the character height, without internal leading, which is what a
  // point size means. For example, 11 points at 600 dpi give 91.67, rounded to 92, so -92.
  const int height = -::MulDiv(points, ::GetDeviceCaps(dc, LOGPIXELSY), 72);
  return ::CreateFontW(height, 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, pitch, face);
}

// The report drawn on a printer's device context: GDI calls only. Pages
// start once the document has started (`start_doc`).
class GdiCanvas final : public PageCanvas {
 public:
  GdiCanvas(HDC dc, const std::string& printer)
      : dc_(dc),
        printer_(printer),
        dpi_x_(::GetDeviceCaps(dc, LOGPIXELSX)),
        dpi_y_(::GetDeviceCaps(dc, LOGPIXELSY)),
        offset_x_(::GetDeviceCaps(dc, PHYSICALOFFSETX)),
        offset_y_(::GetDeviceCaps(dc, PHYSICALOFFSETY)) {}

  // The device's origin is the corner of its printable area.
  double x_at(double mm) const override {
    // At 600 dpi with an offset of 100, 10 mm is 236.2, rounded to 236, giving 136. Positions
    // inside the unprintable margin come out negative.
    return static_cast<int>(std::lround(mm * dpi_x_ / 25.4)) - offset_x_;
  }
  double y_at(double mm) const override {
    return static_cast<int>(std::lround(mm * dpi_y_ / 25.4)) - offset_y_;
  }

  // Must run before `text_width` and `line_height`, which measure whatever font is selected in the
  // device context.
  void set_text_font(int points, bool bold) override {
    text_font_.h = make_font(dc_, L"Courier New", points, bold ? FW_BOLD : FW_NORMAL,
                             FIXED_PITCH | FF_MODERN);
    // Made along with the text font, so a failure here surfaces during layout, before any document
    // exists.
    number_font_.h = make_font(dc_, L"Arial", kNumberFontPt, FW_NORMAL, VARIABLE_PITCH | FF_SWISS);
    if (!text_font_.h || !number_font_.h)
      throw std::runtime_error("Fonte \"Courier New\" indisponível na impressora \"" + printer_ +
                               "\"");
    ::SelectObject(dc_, text_font_.h);
  }
  double text_width(std::string_view text) override {
    const std::wstring w = widen(text);
    SIZE extent{};
    if (!::GetTextExtentPoint32W(dc_, w.c_str(), static_cast<int>(w.size()), &extent))
      throw std::runtime_error("Falha ao medir o texto na impressora: " +
                               native_message(static_cast<int>(::GetLastError())));
    return extent.cx;
  }
  double line_height() override {
    TEXTMETRICW metrics{};
    ::GetTextMetricsW(dc_, &metrics);
    return metrics.tmHeight + metrics.tmExternalLeading;
  }

  void start_doc() {
    DOCINFOW doc{};
    doc.cbSize = sizeof doc;
    doc.lpszDocName = kTitle;
    // Throws directly rather than through `fail`, since there is no started document to abort yet.
    if (::StartDocW(dc_, &doc) <= 0)
      throw std::runtime_error("A impressora \"" + printer_ + "\" não aceitou o trabalho: " +
                               native_message(static_cast<int>(::GetLastError())));
    ::SetBkMode(dc_, TRANSPARENT);
    ::SetTextColor(dc_, RGB(0, 0, 0));
  }
  void begin_page() override {
    if (::StartPage(dc_) <= 0) fail("StartPage");
  }
  void draw_text(double x, double top, std::string_view text) override {
    const std::wstring w = widen(text);
    // GDI's default alignment takes the point as the text's top left corner, matching
    // `PlacedLine`. The casts lose nothing, as `x_at`, `y_at` and `line_height` all yield whole
    // numbers.
    if (!::TextOutW(dc_, static_cast<int>(x), static_cast<int>(top), w.c_str(),
                    static_cast<int>(w.size())))
      fail("TextOut");
  }
  // Selects the text font again at the end, because `draw_text` relies on the current selection
  // for the next page.
  void draw_page_number(const Box& box, std::string_view text) override {
    RECT rect{static_cast<int>(box.left), static_cast<int>(box.top), static_cast<int>(box.right),
              static_cast<int>(box.bottom)};
    ::FillRect(dc_, &rect, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
    ::SelectObject(dc_, number_font_.h);
    std::wstring w = widen(text);
    ::DrawTextW(dc_, w.c_str(), static_cast<int>(w.size()), &rect,
                DT_CENTER | DT_TOP | DT_SINGLELINE | DT_NOPREFIX | DT_NOCLIP);
    ::SelectObject(dc_, text_font_.h);
  }
  void end_page() override {
    if (::EndPage(dc_) <= 0) fail("EndPage");
  }
  void end_doc() {
    if (::EndDoc(dc_) <= 0) fail("EndDoc");
  }

 private:
  [[noreturn]] void fail(const char* step) {
    // Read before `AbortDoc`, which could overwrite the thread's last error.
    const int code = static_cast<int>(::GetLastError());
    ::AbortDoc(dc_);
    throw std::runtime_error("Falha ao enviar o documento à impressora \"" + printer_ + "\" (" +
                             step + "): " + native_message(code));
  }

  // Borrowed: the `Dc` in `print_job` owns it and is declared before the canvas, so it outlives
  // it.
  HDC dc_;
  const std::string printer_;
  const double dpi_x_, dpi_y_;
  const int offset_x_, offset_y_;
  Font text_font_, number_font_;
};

class GdiPagePrinter final : public PagePrinter {
 public:
  // `error` is written only on failure.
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
    // Bad settings are refused before the spooler is queried; `lay_out` repeats the check for its
    // other callers.
    check_page_settings(job.font_pt, job.left_mm, job.top_mm);

    std::string printer = choose_printer(installed_printers(), job.printer);
    if (printer.empty()) printer = default_printer();
    if (printer.empty())
      throw std::runtime_error(job.printer.empty()
                                   ? std::string("Nenhuma impressora padrão definida.")
                                   : "Nenhuma impressora contém \"" + job.printer +
                                         "\" no nome e não há impressora padrão definida.");
    const std::wstring name = widen(printer);
    // Kept in a local because `CreateDCW` reads the settings through a raw pointer into it.
    std::vector<BYTE> settings = letter_settings(name);
    Dc dc;
    dc.h = ::CreateDCW(L"WINSPOOL", name.c_str(), nullptr,
                       settings.empty() ? nullptr : reinterpret_cast<DEVMODEW*>(settings.data()));
    if (!dc.h)
      throw std::runtime_error("Não foi possível preparar a impressora \"" + printer +
                               "\": " + native_message(static_cast<int>(::GetLastError())));

    // Laid out before the document starts: a refused setting leaves the
    // spooler without a job.
    GdiCanvas canvas(dc.h, printer);
    const auto pages = lay_out({job.text, job.left_mm, job.top_mm, job.font_pt, true}, canvas);
    canvas.start_doc();
    draw_pages(pages, canvas);
    canvas.end_doc();
  }
};

}  // namespace

std::unique_ptr<PagePrinter> make_system_page_printer() {
  return std::make_unique<GdiPagePrinter>();
}

}  // namespace quenmar
