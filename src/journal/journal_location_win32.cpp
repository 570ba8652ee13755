// Where the programs keep their journals on Windows: the shell's folders, so
// that a service whose environment names another ProgramData keeps its
// journal where the documentation says; the environment only when the shell
// does not tell.
#include <cstdlib>
#include <string>

#include "journal/job_journal.hpp"
#include "platform/paths.hpp"

namespace quenmar {
namespace {

std::string env(const char* name, const char* otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? v : otherwise;
}

std::string or_env(std::string folder, const char* name, const char* otherwise) {
  return folder.empty() ? env(name, otherwise) : folder;
}

}  // namespace

std::string service_journal_path() {
  return or_env(program_data_dir(), "ProgramData", "C:\\ProgramData") + "\\Quenmar\\journal.db";
}

std::string desktop_journal_path() {
  return or_env(local_app_data_dir(), "LOCALAPPDATA", "C:\\ProgramData") +
         "\\Quenmar\\journal.db";
}

}  // namespace quenmar
