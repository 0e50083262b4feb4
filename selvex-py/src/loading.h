// Loading from Python: both interfaces load through load_from_path, which
// reads the file with the interpreter lock held and lets Python's signal
// handlers run when the operating system interrupts the open or a read, as
// the interpreter's own file reading does. So Ctrl-C ends a load that blocks
// (a FIFO without a writer): a handler that raises ends the call with its
// exception (PyErrorPending is thrown, the file closed); otherwise the call
// is retried. Every other outcome is the engine's.
#pragma once

#include <string_view>

#include "selvex/load.h"

namespace pyselvex {

selvex::Result<selvex::LoadedEngine, selvex::InitError> load_from_path(
    std::string_view path, std::string_view decision_makers);

}  // namespace pyselvex
