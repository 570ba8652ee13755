#pragma once
// The system log of the service: start failures and the notices that the
// desktop program shows in message boxes.
#include <string>

#include "settings/settings_holder.hpp"

namespace quenmar {

// Opens the log under the service's name and makes it the process's log
// (platform/log). The messages are copied to standard error unless standard
// error already goes to the journal.
void open_system_log();

// One message at error or notice level.
void log_error(const std::string& message);
void log_notice(const std::string& message);

// SettingsHolder's notices (database location) go to the log; nothing waits.
class SyslogReporter final : public Reporter {
 public:
  void report(const std::string& message) override;
};

}  // namespace quenmar
