#pragma once
// Where the bytes of a raw print job go.
#include <string>
#include <string_view>

namespace quenmar {

class PrinterOutput {
 public:
  virtual ~PrinterOutput() = default;
  // Writes every byte or throws std::system_error.
  virtual void write(std::string_view bytes) = 0;
};

// Collects the bytes in memory (tests, benchmarks).
class StringOutput final : public PrinterOutput {
 public:
  void write(std::string_view bytes) override { data.append(bytes); }
  std::string data;
};

}  // namespace quenmar
