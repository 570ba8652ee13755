/*
 * Sends a PDF to a CUPS queue as one job and returns the job's number. submit_pdf lists the queues
 * over its own connection, lets choose_queue match the printer text or falls back to the default
 * destination, then creates the job, starts the document, writes it in chunks and finishes it.
 * Failures throw std::runtime_error; once the job exists, cancel_job runs first.
 */
#include "printing/page/cups_submit.hpp"

#include <cups/cups.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace quenmar {
namespace {

std::string cups_error() {
  const char* text = cupsLastErrorString();
  return text && *text ? text : "erro desconhecido do CUPS";
}

// Successful codes lie below 0x0300, where the redirections start; client and server errors follow
// from 0x0400.
bool ipp_failed(ipp_status_t status) {
  return status >= IPP_STATUS_REDIRECTION_OTHER_SITE;
}

struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using Connection = std::unique_ptr<http_t, HttpCloser>;

// A connection of our own for one job, so a failed transfer leaves no state
// behind in libcups's shared per-thread connection.
Connection connect_scheduler() {
  http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              30000, nullptr);
  // libcups leaves no dependable reason (errno is clobbered by its clean-up).
  if (!http)
    throw std::runtime_error(std::string("Servidor de impressão (CUPS) indisponível em ") +
                             cupsServer() + ": a conexão falhou");
  return Connection(http);
}

// Owns the array cupsGetDests2 allocates; names are copied out as strings because the destructor
// frees them.
struct Dests {
  int count = 0;
  cups_dest_t* list = nullptr;
  ~Dests() { cupsFreeDests(count, list); }
};

// Best effort: a failed connection or cancellation is ignored, so the caller's own error is the
// one reported.
void cancel_job(const std::string& queue, int job) {
  // A fresh connection: the one the transfer failed on may be mid-request.
  if (http_t* http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                  30000, nullptr)) {
    cupsCancelJob2(http, queue.c_str(), job, 0);
    httpClose(http);
  }
}

}  // namespace

std::string choose_queue(std::vector<std::string> queues, const std::string& printer) {
  // Alphabetical as people read it, ties broken byte-wise so the order is total.
  std::sort(queues.begin(), queues.end(), [](const std::string& a, const std::string& b) {
    const int c = ::strcasecmp(a.c_str(), b.c_str());
    return c != 0 ? c < 0 : a < b;
  });
  std::string chosen;
  // An empty text is found in every name and would pick the last queue instead of the default.
  if (printer.empty()) return chosen;
  // The last match wins, and the search minds case though the sort does not: "EPSON" among EPSON1,
  // EPSON2 and epson3 gives EPSON2.
  for (const auto& name : queues)
    if (name.find(printer) != std::string::npos) chosen = name;
  return chosen;
}

int submit_pdf(std::string_view pdf, const std::string& printer, const std::string& title) {
  Connection http = connect_scheduler();

  Dests dests;
  dests.count = cupsGetDests2(http.get(), &dests.list);
  if (dests.count <= 0) {
    // "Not found" means an empty list, not a failed query, so it gets the message below.
    if (ipp_failed(cupsLastError()) && cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND)
      throw std::runtime_error("Não foi possível listar as impressoras do CUPS: " + cups_error());
    throw std::runtime_error("Nenhuma impressora instalada.");
  }
  std::vector<std::string> queues;
  // An instance is a saved set of options under the same queue name, so it would only repeat the
  // queue.
  for (int i = 0; i < dests.count; ++i)
    if (!dests.list[i].instance) queues.emplace_back(dests.list[i].name);
  std::string queue = choose_queue(std::move(queues), printer);
  if (queue.empty()) {
    const cups_dest_t* def = cupsGetDest(nullptr, nullptr, dests.count, dests.list);
    if (!def)
      throw std::runtime_error(printer.empty()
                                   ? std::string("Nenhuma impressora padrão definida no CUPS.")
                                   : "Nenhuma impressora contém \"" + printer +
                                         "\" no nome e não há impressora padrão definida no CUPS.");
    queue = def->name;
  }

  const int job = cupsCreateJob(http.get(), queue.c_str(), title.c_str(), 0, nullptr);
  if (job <= 0)
    throw std::runtime_error("A impressora \"" + queue +
                             "\" não aceitou o trabalho: " + cups_error());
  // Always throws. Callers pass cups_error() as the argument, so the text is copied before the
  // cancellation can replace libcups's last error.
  const auto fail = [&](const std::string& message) {
    cancel_job(queue, job);
    throw std::runtime_error("Falha ao enviar o documento à impressora \"" + queue +
                             "\": " + message);
  };
  // The final 1 marks this as the job's last document.
  if (cupsStartDocument(http.get(), queue.c_str(), job, title.c_str(), CUPS_FORMAT_PDF, 1) !=
      HTTP_STATUS_CONTINUE)
    fail(cups_error());
  constexpr std::size_t kChunk = 64 * 1024;
  // For example, 150000 bytes go as 65536, 65536 and 18928.
  for (std::size_t at = 0; at < pdf.size(); at += kChunk) {
    const std::size_t n = std::min(kChunk, pdf.size() - at);
    if (cupsWriteRequestData(http.get(), pdf.data() + at, n) != HTTP_STATUS_CONTINUE) {
      // Let libcups read the scheduler's answer so its message is reported.
      cupsFinishDocument(http.get(), queue.c_str());
      fail(cups_error());
    }
  }
  if (ipp_failed(cupsFinishDocument(http.get(), queue.c_str()))) fail(cups_error());
  return job;
}

}  // namespace quenmar
