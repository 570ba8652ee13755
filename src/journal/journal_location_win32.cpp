// Where the programs keep their journals on Windows.
#include <cstdlib>
#include <string>

#include "journal/job_journal.hpp"

namespace quenmar {
namespace {

std::string env(const char* name, const char* otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? v : otherwise;
}

}  // namespace

std::string service_journal_path() {
  return env("ProgramData", "C:\\ProgramData") + "\\Quenmar\\journal.db";
}

std::string desktop_journal_path() {
  return env("LOCALAPPDATA", "C:\\ProgramData") + "\\Quenmar\\journal.db";
}

}  // namespace quenmar
