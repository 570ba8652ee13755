#pragma once
// What both Win32 windows share: controls placed in pixels at 96 dpi and
// placed again at each monitor's dpi, Tahoma fonts, label sizes that follow
// their texts, the pictures from the resources, colours and message boxes.
#include <windows.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace quenmar::win32ui {

// Tahoma at a height in pixels at 96 dpi.
struct FontSpec {
  int pixels = 11;
  bool bold = false;
};

// Colours of the texts (as the Qt view's).
inline constexpr COLORREF kGrey = RGB(128, 128, 128);
inline constexpr COLORREF kMediumGrey = RGB(160, 160, 164);
inline constexpr COLORREF kGreen = RGB(0, 128, 0);
inline constexpr COLORREF kRed = RGB(255, 0, 0);
// The colour a label keeps when none is set.
inline constexpr COLORREF kWindowText = CLR_INVALID;

// The controls of one window, their places and fonts at 96 dpi.
class Layout {
 public:
  explicit Layout(HWND owner) : owner_(owner) {}
  ~Layout();
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  // A child control at x, y with w × h pixels at 96 dpi; a label with w = 0
  // takes the size of its text.
  HWND add(const wchar_t* window_class, const std::string& text, DWORD style, RECT place,
           FontSpec font, int id = 0, DWORD ex_style = 0);
  // A button's picture: the icon resource at `pixels` (at 96 dpi).
  void set_picture(HWND button, int icon_id, int pixels);
  // A label's new text; a label sized to its text takes the new size.
  void set_text(HWND control, const std::string& text);
  void set_colour(HWND control, COLORREF colour);
  // Places and fonts for the window's dpi.
  void apply(UINT dpi);
  UINT dpi() const { return dpi_; }
  int scale(int pixels) const { return MulDiv(pixels, static_cast<int>(dpi_), 96); }
  HFONT font(FontSpec spec);
  // WM_CTLCOLORSTATIC: white behind the text, the control's colour for it.
  LRESULT static_colour(HDC dc, HWND control);
  // WM_PAINT of a window: the raised panel 3 pixels inside its client area.
  LRESULT paint_raised_panel(HWND window);

 private:
  struct Item {
    HWND hwnd;
    RECT place;  // x, y, width, height at 96 dpi
    FontSpec font;
    bool fit;
    COLORREF colour = kWindowText;
    int icon_id = 0;
    int icon_pixels = 0;
    HICON icon = nullptr;
  };
  Item* find(HWND hwnd);
  void place(Item& item);

  HWND owner_;
  UINT dpi_ = 96;
  std::vector<Item> items_;
  std::map<std::pair<int, bool>, HFONT> fonts_;
  HBRUSH white_ = CreateSolidBrush(RGB(255, 255, 255));
};

// The window's dpi (96 where the system cannot tell).
UINT window_dpi(HWND hwnd);

// Outer size of a window whose client area is `width` × `height` at 96 dpi.
SIZE outer_size(DWORD style, DWORD ex_style, int width, int height, UINT dpi);

// Moves a window to the middle of the work area of the monitor it is on.
void centre_on_monitor(HWND hwnd);

// The program's icon at a size.
HICON program_icon(int pixels);

// A message box; returns the button pressed (IDOK, IDYES...).
int message_box(HWND owner, const std::string& caption, const std::string& text, UINT flags);

// The text of a control, as UTF-8.
std::string control_text(HWND control);

// The title derived from the program's file name.
const std::string& application_title();

}  // namespace quenmar::win32ui
