// Where the programs keep their journals on Linux.
#include <cstdlib>
#include <string>

#include "journal/job_journal.hpp"

namespace quenmar {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::string service_journal_path() {
  // systemd's StateDirectory= names the folder (the first one when several).
  std::string dir = env("STATE_DIRECTORY");
  if (const auto colon = dir.find(':'); colon != std::string::npos) dir.resize(colon);
  if (dir.empty()) dir = "/var/lib/quenmar-print-server";
  return dir + "/journal.db";
}

std::string desktop_journal_path() {
  std::string dir = env("XDG_DATA_HOME");
  if (dir.empty()) dir = env("HOME") + "/.local/share";
  return dir + "/quenmar/journal.db";
}

}  // namespace quenmar
