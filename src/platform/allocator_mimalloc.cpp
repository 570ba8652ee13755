// Built into the programs that take their malloc from mimalloc (see
// quenmar_use_allocator): memory freed in whole spans goes back to the system
// at once, not 25 ms later. Under a burst of large requests that are refused
// and freed while new ones arrive, the delay let freed and fresh buffers sit
// resident together, past the bound on held bytes; the cost per call is below
// what the HTTP benchmark can tell apart.
#include <mimalloc.h>

namespace {

const bool decommit_at_once = [] {
  mi_option_set(mi_option_decommit_delay, 0);
  return true;
}();

}  // namespace
