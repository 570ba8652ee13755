#pragma once
// GET /quenmar/trabalhos: the journal's latest jobs as JSON. POST
// /quenmar/trabalhos/ID/reimprimir: job ID printed again, with the server's
// own user and password.
#include <string>
#include <vector>

#include "journal/journaled_job.hpp"
#include "server/printer_status_service.hpp"

namespace quenmar {

// The jobs listed when no limit is asked, and the most one list gives.
inline constexpr std::size_t kDefaultJobList = 50;
inline constexpr std::size_t kMaxJobList = 10000;

// Answers {"trabalhos":[...]} with the newest `limit` jobs (digits; empty:
// 50), or {"erro":...} when there is no journal or the limit is not 1 to
// 10000. The caller has checked the credentials (the server's login or the
// monitoring login).
void journal_jobs(JobJournal* journal, const std::string& limit, StatusJsonDone done);

// Checks the credentials, then reprints job `id` (digits);
// `done` gets {"resultado":<status text>,"sucesso":bool}.
void journal_reprint(const SettingsStore& settings, PrintEngine& engine, JobJournal* journal,
                     const std::string& user, const std::string& password, const std::string& id,
                     const JobOrigin& origin, StatusJsonDone done);

// Reprints the journal's newest job for the desktop program's tray menu
// (journaled from transport "local"); `done` gets the status text, an
// "Erro: " text when there is no journal or no job yet.
void reprint_last_job(const SettingsStore& settings, PrintEngine& engine, JobJournal* journal,
                      std::function<void(std::string)> done);

// {"trabalhos":[{"id":..,"recebido":..,"concluido":..,"endereco":..,
//  "transporte":..,"metodo":..,"usuario":..,"modo":..,"impressora":..,
//  "bytes":..,"sucesso":..,"resultado":..,"duracao_ms":..,"original":id|null,
//  "conteudo":bool}, ...]}; times as utc_text gives them.
std::string jobs_json(const std::vector<JobRecord>& rows);

}  // namespace quenmar
