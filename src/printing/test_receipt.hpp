#pragma once
// The test receipt: what a shop prints to see at once whether the accents and
// the paper's width come out right.
#include <ctime>
#include <string>

#include "printing/printer_status.hpp"
#include "settings/settings.hpp"

namespace quenmar {

// The receipt's columns, and the width of its ruler.
inline constexpr std::size_t kTestReceiptColumns = 48;

// What the receipt shows besides the settings.
struct TestReceiptFacts {
  std::string server_name;  // the machine's name
  std::string address;      // its IPv4 address; empty when it has none
  std::tm time{};           // local time
  PrinterStatus status;     // the printer's state, when it was asked
};

// This machine's name and address, and the time now.
TestReceiptFacts local_test_receipt_facts();

// The receipt's text in Portuguese, lines ended by LF: the server, the time,
// the printer and its state when known, the character table in use, every
// accented letter of Portuguese in both cases and a ruler of 48 columns.
std::string test_receipt_text(const Settings& settings, const TestReceiptFacts& facts);

}  // namespace quenmar
