/*
 * Places Win32 child controls from measures given at 96 dpi and places them again when the dpi
 * changes. Each control stays in items_ with its unscaled rectangle and font, so place works from
 * the original numbers every time and rounding does not build up. Fonts are shared through a
 * cache, and the Layout owns them along with the button icons and the white brush. The free
 * functions help with window size, position, text and title.
 */
#include "ui_win32/controls_win32.hpp"

#include "platform/paths.hpp"
#include "platform/wide_win32.hpp"
#include "desktop/main_window_model.hpp"

namespace quenmar::win32ui {

Layout::~Layout() {
  for (Item& item : items_)
    if (item.icon) DestroyIcon(item.icon);
  for (auto& [spec, font] : fonts_) DeleteObject(font);
  DeleteObject(white_);
}

// The font belongs to the Layout, so callers must not delete it. The key is the scaled height and
// the weight; specs that agree in both share one font.
HFONT Layout::font(FontSpec spec) {
  const int pixels = scale(spec.pixels);
  auto [it, made] = fonts_.try_emplace({pixels, spec.bold}, nullptr);
  if (made) {
    LOGFONTW lf{};
    // A negative height sets the height of the characters themselves; a positive one would count
    // the cell with its leading and give smaller letters.
    lf.lfHeight = -pixels;
    lf.lfWeight = spec.bold ? FW_BOLD : FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfQuality = CLEARTYPE_QUALITY;
    wcscpy(lf.lfFaceName, L"Tahoma");
    it->second = CreateFontIndirectW(&lf);
  }
  return it->second;
}

// In place_96, right and bottom hold a width and a height, not edges, and a width of 0 marks a
// control sized to its text. The window is created without a size and gets one from place.
HWND Layout::add(const wchar_t* window_class, const std::string& text, DWORD style, RECT place_96,
                 FontSpec font_spec, int id, DWORD ex_style) {
  HWND hwnd = CreateWindowExW(ex_style, window_class, widen(text).c_str(), WS_CHILD | style, 0, 0,
                              0, 0, owner_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                              GetModuleHandleW(nullptr), nullptr);
  items_.push_back({hwnd, place_96, font_spec, place_96.right == 0});
  place(items_.back());
  return hwnd;
}

Layout::Item* Layout::find(HWND hwnd) {
  for (Item& item : items_)
    if (item.hwnd == hwnd) return &item;
  return nullptr;
}

void Layout::place(Item& item) {
  HFONT f = font(item.font);
  SendMessageW(item.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(f), FALSE);
  int w = scale(item.place.right);
  int h = scale(item.place.bottom);
  if (item.fit) {
    // The size of the text in its font, as a label sized to its contents.
    const std::wstring text = widen(control_text(item.hwnd));
    HDC dc = GetDC(item.hwnd);
    HGDIOBJ old = SelectObject(dc, f);
    RECT r{0, 0, 0, 0};
    // An empty text is measured as one space, so the control keeps the height of a line while its
    // width becomes 0.
    DrawTextW(dc, text.empty() ? L" " : text.c_str(), -1, &r, DT_CALCRECT | DT_SINGLELINE);
    SelectObject(dc, old);
    ReleaseDC(item.hwnd, dc);
    w = text.empty() ? 0 : r.right;
    h = r.bottom;
  }
  SetWindowPos(item.hwnd, nullptr, scale(item.place.left), scale(item.place.top), w, h,
               SWP_NOZORDER | SWP_NOACTIVATE);
  if (item.icon_id) {
    const int px = scale(item.icon_pixels);
    HICON icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr),
                                               MAKEINTRESOURCEW(item.icon_id), IMAGE_ICON, px, px,
                                               LR_DEFAULTCOLOR));
    // The button receives the new icon before the old one is destroyed, so it is not left holding
    // a dead handle.
    SendMessageW(item.hwnd, BM_SETIMAGE, IMAGE_ICON, reinterpret_cast<LPARAM>(icon));
    if (item.icon) DestroyIcon(item.icon);
    item.icon = icon;
  }
  InvalidateRect(item.hwnd, nullptr, TRUE);
}

void Layout::set_picture(HWND button, int icon_id, int pixels) {
  if (Item* item = find(button)) {
    item->icon_id = icon_id;
    item->icon_pixels = pixels;
    place(*item);
  }
}

void Layout::set_text(HWND control, const std::string& text) {
  SetWindowTextW(control, widen(text).c_str());
  // New text changes the size only of a control fitted to its contents; the others keep their
  // rectangle.
  if (Item* item = find(control); item && item->fit) place(*item);
}

void Layout::set_colour(HWND control, COLORREF colour) {
  if (Item* item = find(control)) {
    item->colour = colour;
    InvalidateRect(control, nullptr, TRUE);
  }
}

// Every control is placed first and so holds its new font before the unused ones are deleted
// below.
void Layout::apply(UINT dpi) {
  dpi_ = dpi;
  for (Item& item : items_) place(item);
  // Fonts of sizes no control uses any more.
  for (auto it = fonts_.begin(); it != fonts_.end();) {
    bool used = false;
    for (const Item& item : items_)
      used = used || (scale(item.font.pixels) == it->first.first && item.font.bold == it->first.second);
    if (used) {
      ++it;
    } else {
      DeleteObject(it->second);
      it = fonts_.erase(it);
    }
  }
}

// BeginPaint and EndPaint mark the area as drawn; without them Windows would keep sending
// WM_PAINT.
LRESULT Layout::paint_raised_panel(HWND window) {
  PAINTSTRUCT ps;
  HDC dc = BeginPaint(window, &ps);
  const int m = scale(3);
  RECT r;
  GetClientRect(window, &r);
  InflateRect(&r, -m, -m);
  DrawEdge(dc, &r, BDR_RAISEDINNER, BF_RECT);
  EndPaint(window, &ps);
  return 0;
}

// kWindowText stands for no colour of its own and gives the system's text colour. The result is a
// brush handle, the form in which a WM_CTLCOLORSTATIC handler answers, and it stays the Layout's.
LRESULT Layout::static_colour(HDC dc, HWND control) {
  const Item* item = find(control);
  SetTextColor(dc, item && item->colour != kWindowText ? item->colour
                                                       : GetSysColor(COLOR_WINDOWTEXT));
  SetBkColor(dc, RGB(255, 255, 255));
  return reinterpret_cast<LRESULT>(white_);
}

UINT window_dpi(HWND hwnd) {
  const UINT dpi = GetDpiForWindow(hwnd);
  return dpi ? dpi : 96;
}

// Width and height describe the client area at 96 dpi. At 144 dpi, 414 by 515 becomes 621 by 773
// before the frame is added.
SIZE outer_size(DWORD style, DWORD ex_style, int width, int height, UINT dpi) {
  RECT r{0, 0, MulDiv(width, static_cast<int>(dpi), 96), MulDiv(height, static_cast<int>(dpi), 96)};
  AdjustWindowRectExForDpi(&r, style, FALSE, ex_style, dpi);
  return {r.right - r.left, r.bottom - r.top};
}

void centre_on_monitor(HWND hwnd) {
  MONITORINFO info{};
  info.cbSize = sizeof info;
  GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTOPRIMARY), &info);
  RECT r;
  GetWindowRect(hwnd, &r);
  const RECT& area = info.rcWork;
  // The work area's own origin counts on a second monitor: from 1920 to 3840, a window 400 wide
  // goes to 1920 + (1920 - 400) / 2 = 2680.
  const int x = area.left + (area.right - area.left - (r.right - r.left)) / 2;
  const int y = area.top + (area.bottom - area.top - (r.bottom - r.top)) / 2;
  SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// LR_SHARED leaves the icon with the system, so the caller must not destroy it.
HICON program_icon(int pixels) {
  return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr),
                                       MAKEINTRESOURCEW(1), IMAGE_ICON, pixels, pixels,
                                       LR_DEFAULTCOLOR | LR_SHARED));
}

int message_box(HWND owner, const std::string& caption, const std::string& text, UINT flags) {
  return MessageBoxW(owner, widen(text).c_str(), widen(caption).c_str(), flags);
}

std::string control_text(HWND control) {
  const int length = GetWindowTextLengthW(control);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  // The reported length can exceed what is copied, so the text is cut to the count returned, which
  // also drops the place kept for the closing null.
  text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), length + 1)));
  return narrow(text);
}

// Worked out once, on the first call. Only the part after the last slash of either kind is passed
// on, and the full qualification picks the shared function instead of this one.
const std::string& application_title() {
  static const std::string title = [] {
    std::string path;
    try {
      path = executable_path();
    } catch (const std::exception&) {
      path = "QuenmarDatasnapPrinter.exe";
    }
    const auto slash = path.find_last_of("\\/");
    return quenmar::application_title(slash == std::string::npos ? path : path.substr(slash + 1));
  }();
  return title;
}

}  // namespace quenmar::win32ui
