#pragma once
// The printers the configuration dialog lists.
#include <string>
#include <vector>

namespace quenmar::ui {

// CUPS's destinations ("queue" or "queue/instance") in CUPS's order; empty
// when CUPS does not answer.
std::vector<std::string> cups_printer_names();

}  // namespace quenmar::ui
