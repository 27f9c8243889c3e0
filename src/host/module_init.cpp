// Runs the host check when the shared library is loaded. Kept apart from the
// binding so that test programs linking the add-on's code statically decide
// themselves when the binding is made.
#include "host/binding.h"

__attribute__((constructor)) static void zova_alac_load() {
  module_start();
}
