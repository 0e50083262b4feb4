#include "loading.h"

#include "frame.h"

namespace pyselvex {

selvex::Result<selvex::LoadedEngine, selvex::InitError> load_from_path(
    std::string_view path, std::string_view decision_makers) {
  auto run_signal_handlers = [] { return PyErr_CheckSignals() != 0; };
  auto loaded = selvex::load_engine_file(path, decision_makers, run_signal_handlers);
  // Not a load error: the handler's exception, still pending, ends the call.
  if (!loaded && loaded.error().kind == selvex::InitError::Kind::Interrupted) {
    throw PyErrorPending{};
  }
  return loaded;
}

}  // namespace pyselvex
