// QuenmarDatasnapPrinter: the desktop program. One copy per user session; a
// main window to start and stop the print server and edit its settings, and
// an icon in the notification area.
#include "ui/desktop_program.hpp"

int main(int argc, char** argv) {
  return quenmar::ui::run_desktop_program(argc, argv);
}
