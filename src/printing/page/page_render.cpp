#include "printing/page/page_render.hpp"

#include <QBuffer>
#include <QFont>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QMarginsF>
#include <QPointF>
#include <QRectF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QStringList>
#include <QTextLayout>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The monospace of the label. Another monospace would wrap and paginate
// differently, so a missing metric-compatible family is an error.
QFont text_font(int font_pt, bool bold) {
  QFont font(QStringLiteral("Courier New"));
  font.setPointSize(font_pt);
  font.setBold(bold);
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

// The report drawn on a PDF writer: QPainter calls only.
class PdfCanvas final : public PageCanvas {
 public:
  explicit PdfCanvas(QPdfWriter& writer)
      : writer_(writer), unit_(writer.resolution() / 25.4), number_font_(number_font()) {}

  double x_at(double mm) const override { return mm * unit_; }
  double y_at(double mm) const override { return mm * unit_; }

  void set_text_font(int points, bool bold) override {
    font_ = text_font(points, bold);
    metrics_.emplace(font_, &writer_);
    // Qt's text layout gives a line whole device units of ascent and
    // descent; the report's lines keep that pitch and baseline.
    QTextLayout probe(QStringLiteral(" "), font_, &writer_);
    probe.beginLayout();
    const QTextLine line = probe.createLine();
    probe.endLayout();
    line_height_ = line.height();
    ascent_ = line.ascent();
  }
  double text_width(std::string_view text) override {
    return metrics_->horizontalAdvance(QString::fromUtf8(text.data(), qsizetype(text.size())));
  }
  double line_height() override { return line_height_; }

  void begin_page() override {
    if (!painter_.isActive()) {
      if (!painter_.begin(&writer_)) throw std::runtime_error("Falha ao iniciar o documento PDF");
      painter_.setPen(Qt::black);
    } else {
      writer_.newPage();
    }
  }
  void draw_text(double x, double top, std::string_view text) override {
    painter_.setFont(font_);
    painter_.drawText(QPointF(x, top + ascent_),
                      QString::fromUtf8(text.data(), qsizetype(text.size())));
  }
  void draw_page_number(const Box& box, std::string_view text) override {
    const QRectF rect(QPointF(box.left, box.top), QPointF(box.right, box.bottom));
    painter_.fillRect(rect, Qt::white);
    painter_.setFont(number_font_);
    painter_.drawText(rect, Qt::AlignHCenter | Qt::AlignTop,
                      QString::fromUtf8(text.data(), qsizetype(text.size())));
  }
  void end_page() override {}

  void finish() {
    if (!painter_.end()) throw std::runtime_error("Falha ao gerar o documento PDF");
  }

 private:
  QPdfWriter& writer_;
  const double unit_;  // device units per millimetre
  const QFont number_font_;
  QFont font_;
  std::optional<QFontMetricsF> metrics_;
  double line_height_ = 0;
  double ascent_ = 0;
  QPainter painter_;
};

}  // namespace

QByteArray render_report(const ReportInput& in) {
  check_page_settings(in.font_pt, in.left_mm, in.top_mm);

  QByteArray pdf;
  QBuffer buffer(&pdf);
  buffer.open(QIODevice::WriteOnly);
  QPdfWriter writer(&buffer);
  writer.setTitle(in.title);
  writer.setCreator(QStringLiteral("Quenmar"));
  QPageLayout layout(QPageSize(QPageSize::Letter), QPageLayout::Portrait,
                     QMarginsF(in.left_mm, in.top_mm, kRightMargin, kBottomMargin),
                     QPageLayout::Millimeter);
  // Qt rounds margins to whole points; the canvas places everything from
  // the paper's corner instead.
  layout.setMode(QPageLayout::FullPageMode);
  if (!writer.setPageLayout(layout))
    throw std::runtime_error("Margens fora da página: esquerda " + number_text(in.left_mm) +
                             " mm, superior " + number_text(in.top_mm) + " mm");

  PdfCanvas canvas(writer);
  draw_pages(lay_out({in.text.toStdString(), in.left_mm, in.top_mm, in.font_pt, true}, canvas),
             canvas);
  canvas.finish();
  return pdf;
}

}  // namespace quenmar
