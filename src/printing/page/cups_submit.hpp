#pragma once
// Hands a PDF to a CUPS queue with libcups.
#include <string>
#include <string_view>
#include <vector>

namespace quenmar {

// The queue for `printer`: walking `queues` in alphabetical order, every name
// that contains `printer` (case-sensitive) becomes the choice, so the last
// match wins; an empty `printer` matches nothing. Empty when nothing matches.
std::string choose_queue(std::vector<std::string> queues, const std::string& printer);

// Submits `pdf` as one job titled `title` to the queue chosen for `printer`
// (CUPS's default queue when none matches) and returns the job id. Throws
// std::runtime_error with a Portuguese message followed by CUPS's; a job
// created before a failure is cancelled.
int submit_pdf(std::string_view pdf, const std::string& printer, const std::string& title);

}  // namespace quenmar
