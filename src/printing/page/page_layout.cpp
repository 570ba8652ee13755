#include "printing/page/page_layout.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quenmar::page_layout {
namespace {

// The text's paragraphs: one per CR LF-terminated line, tabs expanded; none
// for an empty text.
std::vector<std::string> paragraphs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string line;
    std::size_t column = 0;
    for (std::size_t i = start; i < end; ++i) {
      const char c = text[i];
      if (c == '\t') {
        const std::size_t blanks = kTabWidth - column % kTabWidth;
        line.append(blanks, ' ');
        column += blanks;
        continue;
      }
      line += c;
      // Columns count characters, not the bytes after a UTF-8 lead byte.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++column;
    }
    out.push_back(std::move(line));
    start = end + 2;
  }
  return out;
}

// Byte offsets where each character of `s` starts, and its end.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) starts.push_back(i);
  starts.push_back(s.size());
  return starts;
}

// The lines of one paragraph within `width` device units: broken at the last
// blank that fits, and anywhere in a word wider than the label, so no text
// runs off the page. The blanks after a break are dropped.
std::vector<std::string> wrap(const std::string& paragraph, double width, PageCanvas& canvas) {
  std::vector<std::string> lines;
  if (paragraph.empty()) lines.emplace_back();
  const std::vector<std::size_t> at = char_starts(paragraph);
  const std::size_t count = at.size() - 1;
  const auto piece = [&](std::size_t from, std::size_t to) {
    return std::string_view(paragraph).substr(at[from], at[to] - at[from]);
  };
  std::size_t pos = 0;
  while (pos < count) {
    if (canvas.text_width(piece(pos, count)) <= width) {
      lines.emplace_back(piece(pos, count));
      break;
    }
    // The most characters that fit: widths grow with every character.
    std::size_t fit = 0, over = count - pos;
    while (over - fit > 1) {
      const std::size_t mid = fit + (over - fit) / 2;
      (canvas.text_width(piece(pos, pos + mid)) <= width ? fit : over) = mid;
    }
    std::size_t take = fit;
    std::size_t blank = pos + take;
    while (blank > pos && paragraph[at[blank]] != ' ') --blank;
    if (blank > pos)
      take = blank - pos;
    else if (take == 0)
      take = 1;
    lines.emplace_back(piece(pos, pos + take));
    pos += take;
    while (pos < count && paragraph[at[pos]] == ' ') ++pos;
  }
  return lines;
}

}  // namespace

std::string number_text(double v) {
  std::string s = std::to_string(v);
  s.erase(s.find_last_not_of('0') + 1);
  if (!s.empty() && (s.back() == '.' || s.back() == ',')) s.pop_back();
  return s;
}

void check_page_settings(int font_pt, double left_mm, double top_mm) {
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

std::vector<LaidOutPage> lay_out(const Report& report, PageCanvas& canvas) {
  check_page_settings(report.font_pt, report.left_mm, report.top_mm);
  canvas.set_text_font(report.font_pt, report.bold);

  const double footer_top_mm = kPageLength - kBottomMargin - kFooterHeight;
  const double label_left_mm = report.left_mm + kLabelLeft;
  const double text_left = canvas.x_at(label_left_mm);
  const double text_top = canvas.y_at(report.top_mm + kLabelTop);
  const double text_bottom = canvas.y_at(footer_top_mm);
  const double line_height = canvas.line_height();
  // A line taller than the text area could only be printed off the page.
  if (line_height > text_bottom - text_top)
    throw std::runtime_error("Fonte de " + std::to_string(report.font_pt) +
                             " pontos grande demais para a área de texto da página");
  // The label keeps its width unless the left margin would push it past the
  // paper's edge, where wrapped text would be lost; likewise the page
  // number's box stays on the paper.
  const double wrap_mm = std::min(kLabelWidth, kPageWidth - label_left_mm);
  const double wrap_width = canvas.x_at(label_left_mm + wrap_mm) - text_left;
  const double number_left_mm =
      report.left_mm + std::min(kNumberLeft, kPageWidth - report.left_mm - kNumberWidth);
  const Box number_box{canvas.x_at(number_left_mm), canvas.y_at(footer_top_mm + kNumberTop),
                       canvas.x_at(number_left_mm + kNumberWidth),
                       canvas.y_at(footer_top_mm + kNumberTop + kNumberHeight)};

  std::vector<LaidOutPage> pages;
  const auto new_page = [&] {
    pages.emplace_back();
    pages.back().number_box = number_box;
    pages.back().number_text = "Página " + std::to_string(pages.size());
  };
  new_page();
  double y = text_top;
  for (const std::string& paragraph : paragraphs(report.text)) {
    for (std::string& line : wrap(paragraph, wrap_width, canvas)) {
      // A line that does not fit starts a new page.
      if (!pages.back().lines.empty() && y + line_height > text_bottom) {
        new_page();
        y = text_top;
      }
      pages.back().lines.push_back({text_left, y, std::move(line)});
      y += line_height;
    }
  }
  return pages;
}

void draw_pages(const std::vector<LaidOutPage>& pages, PageCanvas& canvas) {
  for (const LaidOutPage& page : pages) {
    canvas.begin_page();
    for (const PlacedLine& line : page.lines)
      if (!line.text.empty()) canvas.draw_text(line.x, line.top, line.text);
    canvas.draw_page_number(page.number_box, page.number_text);
    canvas.end_page();
  }
}

}  // namespace quenmar::page_layout
