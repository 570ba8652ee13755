/*
 * Answers requests about the print journal: a JSON list of recent jobs, and reprints handed to the
 * print engine. Answers go to a `done` callback, not a return value, and a null journal pointer
 * means the journal is off and yields an error text. Both functions that read recent jobs flush
 * the journal first, so that rows still queued can appear.
 */
#include "server/journal_service.hpp"

#include <boost/json.hpp>

#include "platform/text.hpp"
#include "protocol/call_outcome.hpp"
#include "server/credentials.hpp"
#include "server/server_methods.hpp"

namespace quenmar {
namespace {

std::string error_json(const std::string& text) {
  return boost::json::serialize(boost::json::object{{"erro", text}});
}

// The caller does not pass `sucesso`: outcome_of() derives it from the status text, so rewording a
// status can change the flag.
std::string result_json(const std::string& status) {
  return boost::json::serialize(
      boost::json::object{{"resultado", status}, {"sucesso", outcome_of(status) == CallOutcome::ok}});
}

// `ms` counts from the system clock's epoch: 1000 is one second after it.
std::string time_text(std::int64_t ms) {
  return utc_text(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// How long a read waits for the rows still queued.
constexpr std::chrono::milliseconds kReadWait{250};

constexpr const char* kNoJournal = "Diário de trabalhos desligado neste servidor.";

}  // namespace

std::string jobs_json(const std::vector<JobRecord>& rows) {
  boost::json::array list;
  list.reserve(rows.size());
  for (const JobRecord& r : rows) {
    boost::json::object o;
    o["id"] = r.id;
    o["recebido"] = time_text(r.received_ms);
    o["concluido"] = time_text(r.finished_ms);
    o["endereco"] = r.address;
    o["transporte"] = r.transport;
    o["metodo"] = r.method;
    // JSON must be UTF-8, so the user, printer and status texts are sanitized before they enter
    // the document.
    o["usuario"] = sanitize_utf8(r.user);
    o["modo"] = r.mode;
    o["impressora"] = sanitize_utf8(r.printer);
    o["bytes"] = r.bytes;
    o["sucesso"] = r.success;
    o["resultado"] = sanitize_utf8(r.status);
    o["duracao_ms"] = r.duration_ms;
    // Written as null rather than left out, so every row has the same keys.
    if (r.original)
      o["original"] = *r.original;
    else
      o["original"] = nullptr;
    o["conteudo"] = r.has_content;
    list.push_back(std::move(o));
  }
  return boost::json::serialize(boost::json::object{{"trabalhos", std::move(list)}});
}

void journal_jobs(JobJournal* journal, const std::string& limit, StatusJsonDone done) {
  if (!journal) return done(error_json(kNoJournal));
  std::size_t n = kDefaultJobList;
  if (!limit.empty()) {
    // Parsed as signed so that "0" or "-5" fails the range check instead of wrapping to a huge
    // std::size_t.
    const auto asked = parse_int<long long>(limit);
    if (!asked || *asked < 1 || *asked > static_cast<long long>(kMaxJobList))
      return done(error_json("O limite deve ser um número de 1 a " + std::to_string(kMaxJobList) +
                             "."));
    n = static_cast<std::size_t>(*asked);
  }
  try {
    // Jobs already answered are listed, even when their rows still wait; a
    // network thread waits no longer than a moment for a slow disk.
    journal->flush(kReadWait);
    done(jobs_json(journal->latest(n)));
  } catch (const std::exception& e) {
    done(error_json("Diário de trabalhos ilegível: " + std::string(e.what())));
  }
}

void journal_reprint(const SettingsStore& settings, PrintEngine& engine, JobJournal* journal,
                     const std::string& user, const std::string& password, const std::string& id,
                     const JobOrigin& origin, StatusJsonDone done) {
  auto snapshot = settings.snapshot();
  // Checked before the journal and the id, so a refused caller learns nothing about either;
  // nullopt is what marks the refusal.
  if (!credentials_match(*snapshot, user, password)) return done(std::nullopt);
  if (!journal) return done(result_json(std::string("Erro: ") + kNoJournal));
  const auto n = parse_int<std::int64_t>(id);
  if (!n) return done(result_json("Erro: Trabalho " + id + " não consta do diário."));
  // The snapshot is moved away here, so nothing after this call may use it.
  reprint_job(*journal, engine, std::move(snapshot), *n, origin, user,
              [done = std::move(done)](std::string status) { done(result_json(status)); });
}

// Takes no credentials and passes on plain status text, not JSON; the job gets the origin "local"
// and an empty user.
void reprint_last_job(const SettingsStore& settings, PrintEngine& engine, JobJournal* journal,
                      std::function<void(std::string)> done) {
  if (!journal) return done(std::string("Erro: ") + kNoJournal);
  std::vector<JobRecord> last;
  try {
    journal->flush(kReadWait);
    last = journal->latest(1);
  } catch (const std::exception& e) {
    return done("Erro: Diário de trabalhos ilegível: " + std::string(e.what()));
  }
  if (last.empty()) return done("Erro: Nenhum trabalho no diário ainda.");
  reprint_job(*journal, engine, settings.snapshot(), last[0].id, {"local", ""}, "",
              std::move(done));
}

}  // namespace quenmar
