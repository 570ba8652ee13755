#pragma once
// The page report's layout, shared by its Qt and GDI painters: the geometry in
// millimetres (Letter portrait) and the checks of the settings it is drawn
// with.
#include <cmath>
#include <stdexcept>
#include <string>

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

// `v` without trailing zeros, for messages ("12.5", "10").
inline std::string number_text(double v) {
  std::string s = std::to_string(v);
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && (s.back() == '.' || s.back() == ',')) s.pop_back();
  return s;
}

// Throws std::runtime_error with a Portuguese message when the font size or a
// margin leaves no room for the report.
inline void check_page_settings(int font_pt, double left_mm, double top_mm) {
  if (font_pt < kMinFontPt || font_pt > kMaxFontPt)
    throw std::runtime_error("Tamanho de fonte inválido: " + std::to_string(font_pt) +
                             " (aceito de " + std::to_string(kMinFontPt) + " a " +
                             std::to_string(kMaxFontPt) + " pontos)");
  if (!std::isfinite(left_mm) || left_mm < 0 || left_mm + kRightMargin >= kPageWidth)
    throw std::runtime_error("Margem esquerda inválida: " + number_text(left_mm) + " mm");
  const double text_area_mm = kPageLength - top_mm - kBottomMargin - kFooterHeight - kLabelTop;
  if (!std::isfinite(top_mm) || top_mm < 0 || text_area_mm <= 0)
    throw std::runtime_error("Margem superior inválida: " + number_text(top_mm) + " mm");
}

}  // namespace quenmar::page_layout
