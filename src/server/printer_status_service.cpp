/*
 * Answers the status and test-receipt requests as JSON. Both check the credentials against a
 * settings snapshot and then hand that same snapshot to the engine, so the check and the job use
 * the same settings. The answer comes through `done`, which gets nothing on a refusal and
 * otherwise the JSON built in the engine's callback.
 */
#include "server/printer_status_service.hpp"

#include <boost/json.hpp>
#include <cstdio>

#include "protocol/call_outcome.hpp"
#include "server/credentials.hpp"

namespace quenmar {

void printer_status(const SettingsStore& settings, PrintEngine& engine, const std::string& user,
                    const std::string& password, StatusJsonDone done) {
  auto snapshot = settings.snapshot();
  // On a refusal `done` runs before this function returns, and nothing is queued in the engine.
  if (!credentials_match(*snapshot, user, password)) return done(std::nullopt);
  engine.query_status(std::move(snapshot),
                      [done = std::move(done)](StatusReport report) { done(status_json(report)); });
}

void test_receipt(const SettingsStore& settings, PrintEngine& engine, const std::string& user,
                  const std::string& password, StatusJsonDone done) {
  auto snapshot = settings.snapshot();
  if (!credentials_match(*snapshot, user, password)) return done(std::nullopt);
  engine.submit_test_receipt(std::move(snapshot), [done = std::move(done)](std::string status) {
    const bool printed = outcome_of(status) == CallOutcome::ok;
    done(boost::json::serialize(boost::json::object{{"resultado", status}, {"sucesso", printed}}));
  });
}

std::string utc_text(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds towards the past also before 1970, so the time of day below stays between
  // 00:00:00 and 23:59:59; casts round towards zero and could make it negative.
  const auto seconds = floor<std::chrono::seconds>(time);
  // Splits the time into whole days and the rest: 90061 s is day 1 plus 3661 s, written
  // 1970-01-02T01:01:01Z.
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss clock{seconds - day};
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

std::string status_json(const StatusReport& report) {
  boost::json::object o;
  o["impressora"] = report.printer;
  o["modo"] = report.graphic ? "grafica" : "termica";
  o["modelo"] = report.model;
  o["estado"] = std::string(state_text(report.status.state));
  if (report.status.state == PrinterState::unknown) o["motivo"] = report.status.reason;
  if (const auto& bits = report.status.bits) {
    o["sensores"] = boost::json::object{{"online", bits->online},
                                        {"tampa_aberta", bits->cover_open},
                                        {"sem_papel", bits->paper_end},
                                        {"pouco_papel", bits->paper_near_end},
                                        {"erro", bits->error}};
  } else {
    // Written as null, not left out, so the key is there whether or not the report has sensor
    // bits; `ultimo_trabalho` does the same.
    o["sensores"] = nullptr;
  }
  o["consultado_em"] = utc_text(report.time);
  o["verificar_status"] = report.check_before_jobs;
  if (const auto& job = report.last_job) {
    o["ultimo_trabalho"] = boost::json::object{{"resultado", job->status},
                                               {"sucesso", outcome_of(job->status) == CallOutcome::ok},
                                               {"hora", utc_text(job->time)}};
  } else {
    o["ultimo_trabalho"] = nullptr;
  }
  return boost::json::serialize(o);
}

}  // namespace quenmar
