// Configured JSON values as Python objects, in the two forms the module uses.
//
//   write_value       the writer of values into Python objects: null None,
//                     booleans bool, integers held as uint64 or int64 int,
//                     every other number float, strings str, arrays list,
//                     objects dict with keys inserted in ascending byte order.
//                     Serves Decision.value, PyDecision.value_dict(),
//                     PySelvex.get_map and PySelvex.get_experiment.
//   json_value_to_py  the same shapes, but every number becomes a float at
//                     every depth. Serves Selvex.get_map only, so it takes
//                     the object the map getter finds.
//
// Failures. A failed dict insertion is an error value for write_value (its
// display text, beginning "Failed to set_item on dict", is returned and the
// partly built object is dropped); each caller decides what it means (None,
// the empty text, a GenericError). json_value_to_py has no error value: a
// failed insertion ends the call with the internal failure carrying that
// text. In both, a failure to create an object (which only a lack of memory
// causes) throws InternalFailure "Python API call failed".
//
// Everything here runs with the interpreter lock held and returns new
// references owned by the caller. Recursion follows the value's nesting,
// which the JSON reader limits to 127 levels.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "frame.h"
#include "selvex/json.h"
#include "selvex/result.h"

namespace pyselvex {

selvex::Result<Ref, std::string> write_value(const selvex::JsonValue& value);
// write_value of an object in hand (PySelvex.get_map).
selvex::Result<Ref, std::string> write_object(const selvex::JsonObject& object);

Ref json_value_to_py(const selvex::JsonObject& object);

// dict[key] = value. A failure clears the Python error and returns its
// display text "Failed to set_item on dict: <error>".
selvex::Result<std::monostate, std::string> dict_set(PyObject* dict, PyObject* key,
                                                     PyObject* value);
// The same, a failure ending the call with the internal failure.
void dict_set_or_fail(PyObject* dict, PyObject* key, PyObject* value);

}  // namespace pyselvex
