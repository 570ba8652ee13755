#pragma once
// The settings a suite's server runs with: the field table's defaults, the
// user USER with the password PASS, and raw or page printing to a printer.
#include <functional>
#include <string>

#include "settings/settings.hpp"

namespace quenmar::test {

inline constexpr const char* kUser = "USER";
inline constexpr const char* kPassword = "PASS";

// Raw printing to `printer` (a path or tcp://HOST:PORT) for the thermal
// `model`, with condensed print around the text and a cut at the end only
// when asked.
inline Settings raw_settings(std::string printer, std::string model = "EPSON",
                             bool condensed = false, bool cut = false) {
  Settings s = default_settings();
  s.Usuario = kUser;
  s.Senha = kPassword;
  s.op_impr = kThermalMode;
  s.vimpressora = std::move(printer);
  s.vtipo_impressora = std::move(model);
  s.condensa = condensed ? kFlagOn : kFlagOff;
  s.corta = cut ? kFlagOn : kFlagOff;
  return s;
}

// Page printing to the CUPS queue whose name holds `printer` ("" the default
// queue), with the default font and margins.
inline Settings page_settings(std::string printer = {}) {
  Settings s = raw_settings(std::move(printer), {});
  s.op_impr = kGraphicMode;
  return s;
}

// Publishes the store's current settings with `change` applied.
inline void update_settings(SettingsStore& store, const std::function<void(Settings&)>& change) {
  Settings s = *store.snapshot();
  change(s);
  store.publish(std::move(s));
}

}  // namespace quenmar::test
