#include "printing/page/page_render.hpp"

#include <QBuffer>
#include <QFont>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "printing/page/page_layout.hpp"

namespace quenmar {
namespace {

using namespace page_layout;

// Families that lay text out exactly like the named ones (same advance widths).
const QStringList kMonoFamilies = {"Courier New", "Liberation Mono", "Cousine"};
const QStringList kSansFamilies = {"Arial", "Liberation Sans", "Arimo"};

std::string utf8(const QString& s) {
  return s.toStdString();
}

// The bold monospace of the label. Another monospace would wrap and paginate
// differently, so a missing metric-compatible family is an error.
QFont text_font(int font_pt) {
  QFont font(QStringLiteral("Courier New"));
  font.setPointSize(font_pt);
  font.setBold(true);
  // Vector output: hinting only costs time and bends the design's metrics.
  font.setHintingPreference(QFont::PreferNoHinting);
  const QFontInfo info(font);
  if (!kMonoFamilies.contains(info.family(), Qt::CaseInsensitive))
    throw std::runtime_error(
        "Fonte \"Courier New\" indisponível (o sistema ofereceu \"" + utf8(info.family()) +
        "\"); instale uma fonte compatível, como Liberation Mono (pacote fonts-liberation)");
  return font;
}

// The footer's font. Any sans serif serves for the page number, so another
// family is accepted when Arial and its metric twins are missing.
QFont number_font() {
  QFont font(QStringLiteral("Arial"));
  font.setPointSize(kNumberFontPt);
  font.setHintingPreference(QFont::PreferNoHinting);
  if (!kSansFamilies.contains(QFontInfo(font).family(), Qt::CaseInsensitive))
    font.setStyleHint(QFont::SansSerif);
  return font;
}

// The text's paragraphs: one per CR LF-terminated line; none for an empty text.
QStringList paragraphs(const QString& text) {
  QStringList lines = text.split(QStringLiteral("\r\n"));
  if (!lines.isEmpty() && lines.back().isEmpty()) lines.pop_back();
  return lines;
}

}  // namespace

QByteArray render_report(const ReportInput& in) {
  check_page_settings(in.font_pt, in.left_mm, in.top_mm);

  const QFont font = text_font(in.font_pt);
  const QFont footer_font = number_font();

  QByteArray pdf;
  QBuffer buffer(&pdf);
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  writer.setTitle(in.title);
  writer.setCreator(QStringLiteral("Quenmar"));
  QPageLayout layout(QPageSize(QPageSize::Letter), QPageLayout::Portrait,
                     QMarginsF(in.left_mm, in.top_mm, kRightMargin, kBottomMargin),
                     QPageLayout::Millimeter);
  // Qt rounds margins to whole points; the painter is placed at the exact
  // margins over the full page instead.
  layout.setMode(QPageLayout::FullPageMode);
  if (!writer.setPageLayout(layout))
    throw std::runtime_error("Margens fora da página: esquerda " + number_text(in.left_mm) +
                             " mm, superior " + number_text(in.top_mm) + " mm");

  // Device units per millimetre.
  const double unit = writer.resolution() / 25.4;
  const double printable_mm = kPageLength - in.top_mm - kBottomMargin;
  const double footer_top_mm = printable_mm - kFooterHeight;
  // The label keeps its width unless the left margin would push it past the
  // paper's edge, where wrapped text would be lost.
  const double wrap_mm = std::min(kLabelWidth, kPageWidth - in.left_mm - kLabelLeft);
  const double text_left = kLabelLeft * unit;
  const double text_top = kLabelTop * unit;
  const double text_bottom = footer_top_mm * unit;
  // Likewise the page number's box stays on the paper.
  const double number_left_mm = std::min(kNumberLeft, kPageWidth - in.left_mm - kNumberWidth);
  const QRectF number_box(number_left_mm * unit, (footer_top_mm + kNumberTop) * unit,
                          kNumberWidth * unit, kNumberHeight * unit);

  // A line taller than the text area could only be printed off the page.
  const QFontMetricsF metrics(font, &writer);
  if (metrics.height() > text_bottom - text_top)
    throw std::runtime_error("Fonte de " + std::to_string(in.font_pt) +
                             " pontos grande demais para a área de texto da página");

  QPainter painter;
  if (!painter.begin(&writer)) throw std::runtime_error("Falha ao iniciar o documento PDF");
  // From here on the origin is the printable area's top-left corner.
  painter.translate(in.left_mm * unit, in.top_mm * unit);
  painter.setPen(Qt::black);

  int page = 1;
  const auto draw_footer = [&] {
    painter.fillRect(number_box, Qt::white);
    painter.setFont(footer_font);
    painter.drawText(number_box, Qt::AlignHCenter | Qt::AlignTop,
                     QStringLiteral("Página %1").arg(page));
  };

  QTextOption option;
  // Breaks at blanks; a single word wider than the label is broken as well,
  // so that no text runs off the page.
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  option.setAlignment(Qt::AlignLeft);
  // Tab stops about every eight characters, as text printers expand them. Qt
  // takes the distance in logical units (its default resolution), not in
  // the PDF's device units.
  option.setTabStopDistance(8 * QFontMetricsF(font).horizontalAdvance(QLatin1Char(' ')));

  double y = text_top;
  bool page_has_text = false;
  for (const QString& paragraph : paragraphs(in.text)) {
    QTextLayout text_layout(paragraph, font, &writer);
    text_layout.setTextOption(option);
    text_layout.setCacheEnabled(true);
    text_layout.beginLayout();
    std::vector<QTextLine> lines;
    for (QTextLine line = text_layout.createLine(); line.isValid();
         line = text_layout.createLine()) {
      line.setLineWidth(wrap_mm * unit);
      lines.push_back(line);
    }
    text_layout.endLayout();
    for (const QTextLine& line : lines) {
      // A line that does not fit starts a new page.
      if (page_has_text && y + line.height() > text_bottom) {
        draw_footer();
        writer.newPage();
        ++page;
        y = text_top;
        page_has_text = false;
      }
      line.draw(&painter, QPointF(text_left - line.x(), y - line.y()));
      y += line.height();
      page_has_text = true;
    }
  }
  draw_footer();
  if (!painter.end()) throw std::runtime_error("Falha ao gerar o documento PDF");
  return pdf;
}

}  // namespace quenmar
