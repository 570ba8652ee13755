#pragma once
// Fonts, colours and pictures shared by the desktop windows. Sizes are pixels
// at 96 dpi; Qt scales them with the screen.
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QString>

namespace quenmar::ui {

// Makes a Tahoma face available: an installed one, else the metric-compatible
// face Debian's fonts-wine ships (not registered with fontconfig), else
// fontconfig's substitute for the name. Call once after the application
// object exists; returns the family the windows will get.
QString install_tahoma();

// Tahoma with a character height of `pixels`.
QFont tahoma(int pixels, bool bold = false);

inline const QColor kGrey{128, 128, 128};        // labels' grey
inline const QColor kMediumGrey{160, 160, 164};  // the dialog's hint label
inline const QColor kGreen{0, 128, 0};           // "Conectado"
inline const QColor kRed{255, 0, 0};             // "Desconectado" after a disconnect

// One of the program's own drawings (":/icons/<name>.svg"), drawn at each
// size it is shown at.
QIcon svg_icon(const QString& name);

// The application's title (message box captions, the tray tooltip): set by
// the program from its file name; derived from the running file when unset.
QString application_title();
void set_application_title(const QString& title);

}  // namespace quenmar::ui
