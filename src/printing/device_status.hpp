#pragma once
// The status query of a thermal printer at a device path.
#include <chrono>
#include <string>

#include "printing/printer_status.hpp"

namespace quenmar {

// Opens `path` read-write for the query only (never creating it), sends the
// status requests and reads the answer within `timeout`. Only a character
// device (a port, a USB printer, a terminal) is asked: a plain file or a FIFO
// answers nothing, and neither does a path that cannot be opened or is held
// by another writer; each gives "desconhecido" with the reason. Never throws.
PrinterStatus query_device_status(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace quenmar
