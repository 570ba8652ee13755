#pragma once
// The page report's layout, shared by its Qt and GDI painters: the geometry in
// millimetres (Letter portrait), the checks of the settings it is drawn with,
// and the wrapping and pagination of its text over a small drawing interface
// that each painter implements with drawing calls only.
#include <string>
#include <string_view>
#include <vector>

namespace quenmar::page_layout {

inline constexpr double kPageWidth = 215.9;
inline constexpr double kPageLength = 279.4;
inline constexpr double kRightMargin = 10;
inline constexpr double kBottomMargin = 10;
// The text label inside the title band.
inline constexpr double kLabelLeft = 1.06;
inline constexpr double kLabelTop = 0.53;
inline constexpr double kLabelWidth = 194.2;
// The page footer band at the bottom of the printable area, and the page
// number's box inside it.
inline constexpr double kFooterHeight = 6.35;
inline constexpr double kNumberLeft = 164.8;
inline constexpr double kNumberTop = 0.79;
inline constexpr double kNumberWidth = 29.9;
inline constexpr double kNumberHeight = 4.5;
inline constexpr int kNumberFontPt = 8;
// Smallest and largest font size accepted, in points.
inline constexpr int kMinFontPt = 1;
inline constexpr int kMaxFontPt = 500;
// Tabs stop every eight characters, as text printers expand them.
inline constexpr int kTabWidth = 8;

// `v` without trailing zeros, for messages ("12.5", "10").
std::string number_text(double v);

// Throws std::runtime_error with a Portuguese message when the font size or a
// margin leaves no room for the report.
void check_page_settings(int font_pt, double left_mm, double top_mm);

// A rectangle in device units.
struct Box {
  double left = 0, top = 0, right = 0, bottom = 0;
};

// What a painter offers the layout. Positions are device units; the text is UTF-8.
class PageCanvas {
 public:
  virtual ~PageCanvas() = default;
  // A distance from the paper's left (top) edge in millimetres, as a device
  // x (y) coordinate.
  virtual double x_at(double mm) const = 0;
  virtual double y_at(double mm) const = 0;
  // Chooses the report's monospace font; `text_width` and `line_height` measure it.
  // Throws std::runtime_error with a Portuguese message when it is missing.
  virtual void set_text_font(int points, bool bold) = 0;
  virtual double text_width(std::string_view text) = 0;
  virtual double line_height() = 0;
  virtual void begin_page() = 0;
  // One line in the text font, `top` its top edge.
  virtual void draw_text(double x, double top, std::string_view text) = 0;
  // The page number centred at the top of `box` over white, in a sans serif
  // of kNumberFontPt points.
  virtual void draw_page_number(const Box& box, std::string_view text) = 0;
  virtual void end_page() = 0;
};

// One report: its text (lines joined with CR LF) and the settings of the moment.
struct Report {
  std::string text;
  double left_mm = 10;
  double top_mm = 10;
  int font_pt = 11;
  bool bold = true;
};

struct PlacedLine {
  double x = 0, top = 0;
  std::string text;
};

struct LaidOutPage {
  std::vector<PlacedLine> lines;
  Box number_box;
  std::string number_text;  // "Página N"
};

// The report's pages: the text wrapped at blanks (anywhere in a word wider
// than the label) and flowed onto as many pages as it needs, measured with
// the canvas's text font. An empty text gives one page with its footer only.
// Throws std::runtime_error with a Portuguese message for bad settings.
std::vector<LaidOutPage> lay_out(const Report& report, PageCanvas& canvas);

// Draws laid-out pages on the canvas.
void draw_pages(const std::vector<LaidOutPage>& pages, PageCanvas& canvas);

}  // namespace quenmar::page_layout
