// QuenmarDatasnapPrinter.exe: the Windows desktop program. One copy per logon
// session; a main window to start and stop the print server and edit its
// settings, and an icon in the notification area.
#include "ui_win32/desktop_program_win32.hpp"

int main() {
  return quenmar::win32ui::run_desktop_program();
}
