// Placeholder until its class is built: adds nothing to the module.
#include "module.h"

namespace pyselvex {

bool add_init_function(PyObject*) { return true; }

}  // namespace pyselvex
