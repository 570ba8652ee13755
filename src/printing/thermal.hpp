#pragma once
// Command sequences of the thermal printer models: condensed print on and off,
// paper cut. Models are compared whole and case-sensitively; any other text
// gets the generic sequences.
#include <string_view>

#include "printing/output.hpp"

namespace quenmar {

void ligaCondensado(std::string_view model, PrinterOutput& out);
void desligaCondensado(std::string_view model, PrinterOutput& out);
// kind "T" is the cut the print methods ask for; any other kind the alternative.
void cortaPapel(std::string_view model, PrinterOutput& out, std::string_view kind);

}  // namespace quenmar
