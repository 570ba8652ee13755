// QuenmarDatasnapPrinterService: the print server without a user interface,
// run by the system's service manager (see service/service_host.hpp).
#include <iostream>

#include "platform/process.hpp"
#include "service/service_host.hpp"

using namespace quenmar;

int main(int argc, char** argv) {
  std::vector<std::string> args = utf8_arguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  const ServiceOptions options = parse_service_options(args);
  if (!options.bad.empty()) {
    std::cerr << "QuenmarDatasnapPrinterService: unknown argument: " << options.bad << "\n\n"
              << service_usage();
    return 2;
  }
  switch (options.command) {
    case ServiceCommand::help:
      std::cout << service_usage();
      return 0;
    case ServiceCommand::install:
      return install_service(options.silent);
    case ServiceCommand::uninstall:
      return uninstall_service(options.silent);
    case ServiceCommand::run:
      break;
  }
  return run_service();
}
