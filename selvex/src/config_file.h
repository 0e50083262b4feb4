// Reading the configuration file: the one place where the engine opens a
// file. The path goes to the operating system unchanged (no expansion;
// relative to the current directory); a path holding a NUL byte opens
// nothing. The file is opened read-only and close-on-exec, read once front to
// back through the JSON reader's buffer, and closed on every path before the
// call returns.
#pragma once

#include <string>
#include <string_view>

#include "selvex/errors.h"
#include "selvex/json.h"
#include "selvex/load.h"
#include "selvex/result.h"

namespace selvex {

// The text of an operating-system error: "<strerror(n)> (os error <n>)".
std::string os_error_text(int error_number);

// The document, or Io ("data provided contains a nul byte", or
// os_error_text(errno) of the open), Json (JsonError::to_string(): "<message>
// at line L column C", or a failing read's text alone, e.g. EISDIR for a
// directory), or Interrupted when the hook asked to stop after a signal.
Result<JsonValue, InitError> read_config_file(std::string_view path,
                                              const InterruptionHook& interrupted);

}  // namespace selvex
