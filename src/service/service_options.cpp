/*
 * Turns the command line into one command, a silent flag and the first argument it did not
 * recognise. Parsing goes on past such an argument, so the caller has to look at it before acting
 * on the command.
 */
#include "platform/text.hpp"
#include "service/service_host.hpp"

namespace quenmar {

ServiceOptions parse_service_options(const std::vector<std::string>& args) {
  ServiceOptions o;
  bool install = false, uninstall = false, help = false;
  for (const std::string& arg : args) {
    std::string name;
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0)
      name = arg.substr(2);
    else if (arg.size() > 1 && (arg[0] == '/' || arg[0] == '-'))
      name = arg.substr(1);
    if (iequals(name, "INSTALL"))
      install = true;
    else if (iequals(name, "UNINSTALL"))
      uninstall = true;
    else if (iequals(name, "SILENT"))
      o.silent = true;
    else if (iequals(name, "HELP") || iequals(name, "H") || name == "?")
      help = true;
    else if (o.bad.empty())
      o.bad = arg;
  }
  // Help wins over install and install over uninstall, whatever their order: "/UNINSTALL /INSTALL"
  // gives install.
  o.command = help        ? ServiceCommand::help
              : install   ? ServiceCommand::install
              : uninstall ? ServiceCommand::uninstall
                          : ServiceCommand::run;
  return o;
}

}  // namespace quenmar
