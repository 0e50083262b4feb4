// read_config_file: the one place where the system opens a file. It turns the
// path of the JSON configuration file into one JsonValue, or into the load
// error Io (the file could not be opened) or Json (the reader failed, a read
// error included), exactly as both Selvex(path) and init(...) need it.
//
// The path goes to the operating system unchanged (no expansion; relative to
// the current directory). A path holding a NUL byte opens nothing. The file
// is opened read-only and close-on-exec, read once front to back through the
// JSON reader's 8192-byte buffer, and closed on every path before the call
// returns. The caller holds the interpreter lock throughout; it is not
// released while reading. An open or read interrupted by a signal runs the
// Python signal handlers and is retried; when a handler raises (Ctrl-C's
// KeyboardInterrupt), the load ends with that exception instead: the file is
// closed and PyErrorPending is thrown with the exception still set, for the
// caller's call boundary to raise. That is not a load error, so Selvex(path)
// and init() alike raise it.
#pragma once

#include <string>
#include <string_view>

#include "selvex/json.h"
#include "selvex/loader.h"
#include "selvex/result.h"

namespace pyselvex {

// The text of an operating-system error: "<strerror(n)> (os error <n>)".
std::string os_error_text(int error_number);

// Io carries "data provided contains a nul byte" or os_error_text(errno) of
// the open; Json carries JsonError::to_string() ("<message> at line L column
// C", or a failing read's text alone, e.g. EISDIR for a directory). Throws
// PyErrorPending when a signal handler raised (see above).
selvex::Result<selvex::JsonValue, selvex::InitError> read_config_file(std::string_view path);

}  // namespace pyselvex
