/*
 * Asks CUPS for its print destinations and copies their names into strings, so that the list CUPS
 * allocated can be freed before returning.
 */
#include "ui/printers.hpp"

#include <cups/cups.h>

namespace quenmar::ui {

std::vector<std::string> cups_printer_names() {
  cups_dest_t* dests = nullptr;
  const int count = cupsGetDests2(CUPS_HTTP_DEFAULT, &dests);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = dests[i].name ? dests[i].name : "";
    if (dests[i].instance) name += std::string("/") + dests[i].instance;
    names.push_back(std::move(name));
  }
  cupsFreeDests(count, dests);
  return names;
}

}  // namespace quenmar::ui
