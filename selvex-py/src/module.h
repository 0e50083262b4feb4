// The module pyselvex: its entry point PyInit_pyselvex (module.cpp), the
// module body that adds, in this order, init, make_ctx, version, the five
// exception types and Selvex (each also appended to __all__), the exception
// type accessors, and PySelvexError, the error value of the result-object
// interface.
//
// The exception types are process-wide: each is made on the first call of its
// accessor and kept until the process ends, so the raising code and the
// module namespace always hold the same type objects (also after a re-import).
// Everything here runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "frame.h"
#include "selvex/debug_text.h"

namespace pyselvex {

// ---- Parts of the module body that live with their classes ----
// Each adds its names through add_function()/add_class() and returns false
// with a Python error set on failure.
bool add_init_function(PyObject* module);  // pyselvex.cpp: `init`
bool add_selvex_class(PyObject* module);   // selvex.cpp: `Selvex`

// ---- Adding names: the name goes to __all__, then becomes an attribute ----
// false with a Python error set on failure (a failed append to __all__ sets
// the internal failure "could not append __name__ to __all__ ...").
bool add_object(PyObject* module, const char* name, PyObject* object);
// A built-in function bound to the module (self is the module, __module__ is
// "pyselvex"), added under its __name__. `def` must have static storage, as
// function<>() (frame.h) gives.
bool add_function(PyObject* module, PyMethodDef* def);
// A class's type object, added under its class name.
inline bool add_class(PyObject* module, const char* name, PyTypeObject* type) {
  return add_object(module, name, reinterpret_cast<PyObject*>(type));
}

// ---- Exception types (borrowed references, never null after success) ----
// Each makes its type on first call; failure throws InternalFailure
// ("Failed to initialize new exception type. ...").
PyObject* selvex_exception_type();               // SelvexException(Exception)
PyObject* selvex_init_exception_type();          // SelvexInitException(Exception)
PyObject* partial_load_exception_type();         // PartialLoadException(SelvexInitException)
PyObject* feature_not_found_exception_type();    // FeatureNotFoundException(SelvexException)
PyObject* value_type_mismatch_exception_type();  // ValueTypeMismatchException(SelvexException)

// ---- PySelvexError ----
// The error value stored (never raised) by the result-object interface and
// by PyContext. The holder owns the text; nothing changes it afterwards.
struct PySelvexError {
  enum class Kind : uint8_t { SelvexNotFound, GenericError, SelvexInitFailed };
  Kind kind = Kind::SelvexNotFound;
  std::string text;  // empty for SelvexNotFound

  static PySelvexError not_found() { return {Kind::SelvexNotFound, {}}; }
  static PySelvexError generic(std::string text) { return {Kind::GenericError, std::move(text)}; }
  static PySelvexError init_failed(std::string text) {
    return {Kind::SelvexInitFailed, std::move(text)};
  }
};

// "Selvex not found.", the text itself, or "Selvex initialization failed: "
// + text + ".".
std::string pyselvex_error_display(const PySelvexError& error);
// What err() returns: the display text, or nothing (None) when absent.
std::optional<std::string> pyselvex_error_display(const std::optional<PySelvexError>& error);
// SelvexNotFound, GenericError("..."), SelvexInitFailed("..."); the pretty
// layout puts the text on its own line, four blanks deeper. write_debug lets
// a PySelvexError (or an optional one) be a value inside any DebugWriter text.
void write_debug(selvex::DebugWriter& w, const PySelvexError& error);
std::string pyselvex_error_debug(const PySelvexError& error,
                                 selvex::DebugLayout layout = selvex::DebugLayout::Compact);
// None, or Some(<debug text>) (pretty: the error's lines four blanks deeper).
std::string pyselvex_error_debug(const std::optional<PySelvexError>& error,
                                 selvex::DebugLayout layout = selvex::DebugLayout::Compact);
}  // namespace pyselvex

// The module's only exported symbol.
PyMODINIT_FUNC PyInit_pyselvex(void);
