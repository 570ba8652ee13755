#pragma once
// GET /quenmar/status: the configured printer's state, asked through the
// print queue, and the last job's outcome, as JSON. POST /quenmar/teste: the
// test receipt, through the print queue.
#include <functional>
#include <optional>
#include <string>

#include "printing/print_engine.hpp"
#include "settings/settings.hpp"

namespace quenmar {

// Receives the report's JSON, or nothing when the credentials were refused
// (on the caller's thread then, on the print worker otherwise).
using StatusJsonDone = std::function<void(std::optional<std::string>)>;

// Checks `user` and `password` as the remote methods do, then queues a status
// query of the printer the settings name.
void printer_status(const SettingsStore& settings, PrintEngine& engine, const std::string& user,
                    const std::string& password, StatusJsonDone done);

// Checks `user` and `password` as the remote methods do, then queues the
// test receipt; `done` gets {"resultado":<status text>,"sucesso":bool}, or
// nothing when the credentials were refused.
void test_receipt(const SettingsStore& settings, PrintEngine& engine, const std::string& user,
                  const std::string& password, StatusJsonDone done);

// The report as the service answers it:
// {"impressora":..., "modo":"termica"|"grafica", "modelo":..., "estado":...,
//  "motivo":... (only for "desconhecido"), "sensores":{...}|null,
//  "consultado_em":..., "verificar_status":bool,
//  "ultimo_trabalho":{"resultado":..., "sucesso":bool, "hora":...}|null}.
// Times are UTC, ISO 8601 to the second.
std::string status_json(const StatusReport& report);

// A time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_text(std::chrono::system_clock::time_point time);

}  // namespace quenmar
