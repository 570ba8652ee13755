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

// Models whose commands are ESC/POS: EPSON, CONTROL_ID and FEASSO.
bool escpos_model(std::string_view model);

// The ESC/POS n of ESC t n that selects `code_page` as the character table,
// or -1 for a page outside the table.
int escpos_character_table(int code_page);

// The job's first bytes for the character table `code_page`: ESC t n for the
// ESC/POS models; nothing for the others, whose commands differ by maker,
// nor for no table (0).
void select_character_table(std::string_view model, PrinterOutput& out, int code_page);

}  // namespace quenmar
