// PyContext: a request context built from a Python dict by make_ctx.
//
// The record holds a copy of everything it read (no reference to the dict or
// to any object in it) and never changes after make_ctx, so any number of
// calls may borrow it shared at once. A value of the wrong kind leaves its
// field absent and adds one line to `err`; decisions never read `err`.
// A method that takes a context declares the parameter `const PyContextRecord&`
// (frame.h): the frame type-tests it ("PyContext") and borrows it shared.
#pragma once

#include <optional>
#include <string_view>

#include "frame.h"
#include "module.h"
#include "selvex/context.h"

namespace pyselvex {

struct PyContextRecord {
  static constexpr char kClassName[] = "PyContext";
  static PyTypeObject* type();  // downcast_pycontext: made on first need

  selvex::Context context;
  // Absent when every key read cleanly; otherwise GenericError holding the
  // error lines joined by line feeds, in reading order.
  std::optional<PySelvexError> err;
};

// Fills a fresh (default) record from a dict (or dict subclass), as make_ctx
// does; never raises.
void fill_context_from_dict(PyObject* dict, PyContextRecord& record);

// The identifier type of choose and choose_all: none stays none, any text
// names a field (a text that names no field names an extra field).
inline std::optional<selvex::ContextField> identifier_field(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return selvex::context_field_from_name(*text);
}

// The module function make_ctx(ctx_dict), for the module body.
PyMethodDef* make_ctx_function();

}  // namespace pyselvex
