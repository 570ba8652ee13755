#include "printing/device_status.hpp"

#include "platform/errors.hpp"
#include "platform/file.hpp"

namespace quenmar {

PrinterStatus query_device_status(const std::string& path, std::chrono::milliseconds timeout) {
  const auto unknown = [](std::string reason) {
    PrinterStatus s;
    s.reason = std::move(reason);
    return s;
  };
  try {
    File device(path, FileOpen::read | FileOpen::write | FileOpen::nonblocking);
    if (!device.is_character_device())
      return unknown("um arquivo ou uma FIFO não informa o estado da impressora");
    if (!device.try_lock()) return unknown("dispositivo ocupado por outro programa");
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[256];
    // Bytes left from an earlier answer would be taken for this one. A
    // device that never stops sending is read for a bounded amount only.
    for (int i = 0; i < 256; ++i) {
      const auto n = device.read_now(buffer, sizeof buffer);
      if (!n || *n == 0) break;
    }
    std::string_view request = kStatusRequest;
    while (!request.empty()) {
      const std::size_t n = device.write_some(request);
      if (n > 0)
        request.remove_prefix(n);
      else if (!device.wait_writable(deadline))
        return unknown("a impressora não aceitou a consulta de estado a tempo");
    }
    std::string answer;
    while (answer.size() < kStatusAnswerSize && device.wait_readable(deadline)) {
      const auto n = device.read_now(buffer, kStatusAnswerSize - answer.size());
      if (!n) continue;
      if (*n == 0) break;  // the other end went away
      answer.append(buffer, *n);
    }
    return decode_status(answer);
  } catch (const std::exception& e) {
    return unknown(failure_text(e));
  }
}

}  // namespace quenmar
