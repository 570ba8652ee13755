// Placeholder until the page renderer lands.
#include <cstring>

#include "printing/page_module_abi.hpp"

extern "C" int quenmar_page_print(const QuenmarPageJob*, char* error, std::size_t error_size) {
  std::strncpy(error, "Impressão gráfica ainda não disponível", error_size - 1);
  return 0;
}
extern "C" void quenmar_page_shutdown(void) {}
