// Reading the configuration file: the one place where the engine opens a
// file. The path goes to the operating system unchanged (no expansion;
// relative to the current directory); a path holding a NUL byte opens
// nothing. The file is opened read-only and close-on-exec, read once front to
// back as the JSON reader needs more, and closed on every path before the
// call returns. Its text is kept whole, in one block of its own, with its
// top-level members located (json_members.h), so that a loader can parse
// them one at a time.
#pragma once

#include <string>
#include <string_view>

#include "json_members.h"
#include "selvex/errors.h"
#include "selvex/json.h"
#include "selvex/load.h"
#include "selvex/result.h"

namespace selvex {

// The text of an operating-system error: "<strerror(n)> (os error <n>)".
std::string os_error_text(int error_number);

// The checked document, or Io ("data provided contains a nul byte", or
// os_error_text(errno) of the open), Json (JsonError::to_string(): "<message>
// at line L column C", or a failing read's text alone, e.g. EISDIR for a
// directory), or Interrupted when the hook asked to stop after a signal.
Result<JsonMembers, InitError> read_config_file(std::string_view path,
                                                const InterruptionHook& interrupted);

// Builds an engine from a checked document, with the outcome load_engine
// gives for the same document as a JsonValue. Each member's value is parsed
// from its text only when its turn comes, and dropped before the next, so
// the members' values are never all in memory at once.
Result<LoadedEngine, InitError> load_engine(JsonMembers document, std::string_view decision_makers);

}  // namespace selvex
