#pragma once
// The one check of a client's user name and password against the server's.
#include <string_view>

#include "settings/settings.hpp"

namespace quenmar {

// True when both match the settings' `Usuario` and `Senha`. Both comparisons
// always run, in time that depends only on the lengths, so the time tells
// neither which one failed nor how much of either matched.
bool credentials_match(const Settings& settings, std::string_view user, std::string_view password);

// The same check against the settings in force at each call.
bool credentials_match(const SettingsStore& settings, std::string_view user,
                       std::string_view password);

// Compares two secrets in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace quenmar
