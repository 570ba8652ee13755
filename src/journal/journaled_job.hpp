#pragma once
// A print's journal row, filled as the print goes through the engine, and the
// reprint of a journaled job.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "journal/job_journal.hpp"
#include "printing/print_engine.hpp"
#include "protocol/remote_methods.hpp"
#include "settings/settings.hpp"

namespace quenmar {

// Who asked for a print.
using JobOrigin = CallOrigin;

// What a print hands to the engine so that its row gets the job's bytes
// (`tap`) and, when the status text comes (`done`), is queued for the writer
// before the caller's own `done` runs.
struct JournaledJob {
  PrintEngine::Tap tap;
  PrintQueue::Done done;
  std::int64_t id = 0;
};

// Starts the row of a print that passed its credentials, received now.
JournaledJob journal_job(JobJournal& journal, const Settings& s, const JobOrigin& origin,
                         std::string method, std::string user, PrintQueue::Done done,
                         std::optional<std::int64_t> original = std::nullopt);

// Prints again the bytes journaled for job `id` through the engine's queue,
// journaled as a new job naming `id`; `done` gets the status text: the
// print's, or an "Erro: " text when the job is unknown, was kept without its
// content, or was printed in the other mode than the one configured now.
void reprint_job(JobJournal& journal, PrintEngine& engine, std::shared_ptr<const Settings> s,
                 std::int64_t id, const JobOrigin& origin, std::string user,
                 PrintQueue::Done done);

// "termica" or "grafica", as rows name the settings' mode.
const char* journal_mode(const Settings& s);

}  // namespace quenmar
