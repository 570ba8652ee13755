#pragma once
// The page report painted with Qt into a PDF held in memory.
#include <QByteArray>
#include <QString>

namespace quenmar {

// What one report needs: the text and the settings of the moment.
struct ReportInput {
  QString text;  // lines joined with CR LF
  QString title;
  double left_mm = 10;
  double top_mm = 10;
  int font_pt = 11;
};

// Paints the report: the text in bold Courier New wrapped at blanks, flowing
// onto as many Letter pages as it needs, each with its "Página N" footer, as
// page_layout places them. Needs a QGuiApplication. Throws std::runtime_error with a Portuguese message.
QByteArray render_report(const ReportInput& input);

}  // namespace quenmar
