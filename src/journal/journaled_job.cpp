/*
 * Fills one journal row per print and prints journaled jobs again. journal_job makes a shared row
 * that two callbacks hold: `tap` puts the job's bytes in it, and `done` closes it, queues it in
 * the journal and passes the status on. reprint_job looks a row up, answers with an "Erro: " text
 * when it cannot be used, and otherwise sends its content through the same pair of callbacks as a
 * new job.
 */
#include "journal/journaled_job.hpp"

#include <chrono>

#include "protocol/call_outcome.hpp"

namespace quenmar {
namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* journal_mode(const Settings& s) { return s.graphic() ? "grafica" : "termica"; }

JournaledJob journal_job(JobJournal& journal, const Settings& s, const JobOrigin& origin,
                         std::string method, std::string user, PrintQueue::Done done,
                         std::optional<std::int64_t> original) {
  // Shared because both callbacks write to it and outlive this call. The journal is held by
  // reference only, so it must outlive `done`.
  auto row = std::make_shared<JobRecord>();
  row->id = journal.next_id();
  row->received_ms = now_ms();
  row->address = origin.address;
  row->transport = origin.transport;
  row->method = std::move(method);
  row->user = std::move(user);
  row->mode = journal_mode(s);
  row->printer = s.vimpressora;
  row->original = original;
  JournaledJob job;
  job.id = row->id;
  job.tap = [row, keep = journal.keeps_content()](std::string_view bytes) {
    row->bytes = static_cast<std::int64_t>(bytes.size());
    if (keep) row->content.emplace(bytes);
  };
  // The duration comes from the steady clock, so a change of the system's clock in mid-print
  // cannot distort it.
  job.done = [row, &journal, started = std::chrono::steady_clock::now(),
              done = std::move(done)](std::string status) {
    row->finished_ms = now_ms();
    row->duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - started)
                           .count();
    row->success = outcome_of(status) == CallOutcome::ok;
    row->status = status;
    // The row is moved out here, so `done` serves one call, and `tap` must have run before it.
    journal.record(std::move(*row));
    if (done) done(std::move(status));
  };
  return job;
}

void reprint_job(JobJournal& journal, PrintEngine& engine, std::shared_ptr<const Settings> s,
                 std::int64_t id, const JobOrigin& origin, std::string user,
                 PrintQueue::Done done) {
  // A job answered a moment ago may still wait for the writer (called on a
  // network thread: a moment at most).
  journal.flush(std::chrono::milliseconds(250));
  std::optional<JobRecord> original;
  try {
    original = journal.find(id, true);
  } catch (const std::exception& e) {
    return done("Erro: Diário de trabalhos ilegível: " + std::string(e.what()));
  }
  const std::string n = std::to_string(id);
  if (!original) return done("Erro: Trabalho " + n + " não consta do diário.");
  if (!original->content)
    return done("Erro: O trabalho " + n +
                " não tem o conteúdo guardado (o diário só guarda o conteúdo com"
                " [journal] guardar_conteudo=S em implantacao.ini).");
  // A row in "termica" is refused while the settings are graphic, and the reverse.
  if (original->mode != journal_mode(*s))
    return done("Erro: O trabalho " + n + " foi impresso em modo " +
                (original->mode == "grafica" ? "gráfico" : "térmico") +
                " e o servidor está agora em modo " + (s->graphic() ? "gráfico" : "térmico") +
                ".");
  JournaledJob job =
      journal_job(journal, *s, origin, "reimprimir", std::move(user), std::move(done), id);
  // The engine gets no tap here, so the row is filled by hand, before the next line moves the
  // content away.
  job.tap(*original->content);
  engine.submit_bytes(std::move(s), std::move(*original->content), std::move(job.done));
}

}  // namespace quenmar
