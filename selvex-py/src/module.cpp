/*
 * Builds the pyselvex extension module. PyInit_pyselvex creates the module object and runs
 * module_body inside run_step, which adds init, make_ctx, version, the exception types and Selvex
 * in turn and stops at the first failure. Every name goes through add_object, which appends it to
 * __all__ before setting the attribute. The exception types are made lazily by their accessors and
 * cached in process-wide globals that are never released. The PySelvexError helpers turn the
 * stored error into display text or DebugWriter text.
 */
#include "module.h"

#include <string>

#include "py_context.h"
#include "selvex/debug_text.h"

namespace pyselvex {

namespace {

// ---- Exception types ----

struct ExceptionSpec {
  const char* dotted_name;
  const char* doc;
};

// Makes the type on first use and keeps it for the life of the process, so a
// re-import hands out the same type objects.
PyObject* exception_type(PyObject*& slot, const ExceptionSpec& spec, PyObject* base) {
  // A filled slot is returned as is, so later calls never create a second type.
  if (slot != nullptr) return slot;
  PyObject* type = PyErr_NewExceptionWithDoc(spec.dotted_name, spec.doc, base, nullptr);
  if (type == nullptr) {
    throw InternalFailure(std::string("Failed to initialize new exception type. ") +
                          spec.dotted_name);
  }
  // If the slot was filled while the type was being made, the new type is dropped and the stored
  // one is returned.
  if (slot != nullptr) {
    Py_DECREF(type);  // the slot keeps the first type stored in it
  } else {
    slot = type;
  }
  return slot;
}

// Null until the matching accessor first succeeds; the reference is held until the process ends.
PyObject* g_selvex_exception = nullptr;
PyObject* g_selvex_init_exception = nullptr;
PyObject* g_partial_load_exception = nullptr;
PyObject* g_feature_not_found_exception = nullptr;
PyObject* g_value_type_mismatch_exception = nullptr;

// ---- Module functions ----

std::string version() { return PYSELVEX_VERSION; }

// Runs one step of the module body; a C++ failure becomes the internal
// failure, a Python error stays set. Returns whether it succeeded.
template <typename Step>
bool run_step(Step&& step) {
  // A step that returns false has already set a Python error, and throw_pending carries it out of
  // the boundary; None only marks success and is released at once.
  PyObject* result = call_boundary([&]() -> PyObject* {
    if (!step()) throw_pending();
    return Py_NewRef(Py_None);
  });
  if (result == nullptr) return false;
  Py_DECREF(result);
  return true;
}

using ExceptionAccessor = PyObject* (*)();
struct NamedException {
  const char* name;
  ExceptionAccessor accessor;
};
// The order in which the module body adds them (and __all__ lists them).
constexpr NamedException kExceptions[] = {
    {"SelvexException", &selvex_exception_type},
    {"SelvexInitException", &selvex_init_exception_type},
    {"PartialLoadException", &partial_load_exception_type},
    {"FeatureNotFoundException", &feature_not_found_exception_type},
    {"ValueTypeMismatchException", &value_type_mismatch_exception_type},
};

// Names are added in the order of __all__; on failure, names added before the failing step stay on
// the module.
bool module_body(PyObject* module) {
  if (!add_init_function(module)) return false;
  if (!add_function(module, make_ctx_function())) return false;
  if (!add_function(module, function<&version, "version">())) return false;
  for (const NamedException& exception : kExceptions) {
    // The accessor runs inside the step, so an InternalFailure from creating a type becomes a
    // Python error instead of unwinding further.
    bool ok = run_step([&] { return add_object(module, exception.name, exception.accessor()); });
    if (!ok) return false;
  }
  return add_selvex_class(module);
}

// No per-module state and no method table: every function is added by the module body.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "pyselvex",
    "",  // __doc__ is the empty str
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* selvex_exception_type() {
  return exception_type(g_selvex_exception, {"pyselvex.SelvexException", "Selvex API error."},
                        PyExc_Exception);
}
PyObject* selvex_init_exception_type() {
  return exception_type(g_selvex_init_exception,
                        {"pyselvex.SelvexInitException", "Selvex initialization failed."},
                        PyExc_Exception);
}
// Evaluating the base accessor first makes SelvexInitException exist before its subclass is
// created.
PyObject* partial_load_exception_type() {
  return exception_type(g_partial_load_exception,
                        {"pyselvex.PartialLoadException",
                         "Selvex partially loaded during initialization and contains errors."},
                        selvex_init_exception_type());
}
PyObject* feature_not_found_exception_type() {
  return exception_type(g_feature_not_found_exception,
                        {"pyselvex.FeatureNotFoundException", "Selvex feature not found error."},
                        selvex_exception_type());
}
PyObject* value_type_mismatch_exception_type() {
  return exception_type(g_value_type_mismatch_exception,
                        {"pyselvex.ValueTypeMismatchException", "Value type mismatch."},
                        selvex_exception_type());
}

// ---- Adding names ----

bool add_object(PyObject* module, const char* name, PyObject* object) {
  return run_step([&] {
    // Stealing a null result leaves the Ref empty, which signals a missing or failing attribute.
    Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
      // Only a missing __all__ starts a new empty list; any other lookup error is passed on.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
      PyErr_Clear();
      all = new_ref(PyList_New(0));
      if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
    } else if (!PyList_Check(all.get())) {
      raise_conversion_error(all.get(), "PyList");
    }
    Ref name_object = new_ref(PyUnicode_FromString(name));
    // The name is appended before the attribute is set, so a failing set leaves the name in
    // __all__.
    if (PyList_Append(all.get(), name_object.get()) < 0) {
      throw InternalFailure(std::string("could not append __name__ to __all__: ") + name);
    }
    return PyObject_SetAttrString(module, name, object) == 0;
  });
}

bool add_function(PyObject* module, PyMethodDef* def) {
  return run_step([&] {
    Ref module_name = new_ref_or_raise(PyModule_GetNameObject(module));
    Ref function = new_ref_or_raise(PyCFunction_NewEx(def, module, module_name.get()));
    Ref name = new_ref_or_raise(PyObject_GetAttrString(function.get(), "__name__"));
    // Copied into a std::string so that c_str() gives add_object a null-terminated name.
    std::string text(str_view(name.get()));
    return add_object(module, text.c_str(), function.get());
  });
}

// ---- PySelvexError ----

void write_debug(selvex::DebugWriter& w, const PySelvexError& error) {
  // SelvexNotFound writes a bare unit; the other two kinds write a variant that carries their
  // text.
  switch (error.kind) {
    case PySelvexError::Kind::SelvexNotFound:
      w.unit("SelvexNotFound");
      return;
    case PySelvexError::Kind::GenericError:
      w.begin_variant("GenericError").str(error.text).end_variant();
      return;
    case PySelvexError::Kind::SelvexInitFailed:
      w.begin_variant("SelvexInitFailed").str(error.text).end_variant();
      return;
  }
}

// For example, init_failed("bad file") displays as "Selvex initialization failed: bad file.".
std::string pyselvex_error_display(const PySelvexError& error) {
  switch (error.kind) {
    case PySelvexError::Kind::SelvexNotFound:
      return "Selvex not found.";
    case PySelvexError::Kind::GenericError:
      return error.text;
    case PySelvexError::Kind::SelvexInitFailed:
      return "Selvex initialization failed: " + error.text + ".";
  }
  // Reached only when kind holds a value outside the three enumerators.
  return error.text;
}

std::optional<std::string> pyselvex_error_display(const std::optional<PySelvexError>& error) {
  if (!error) return std::nullopt;
  return pyselvex_error_display(*error);
}

std::string pyselvex_error_debug(const PySelvexError& error, selvex::DebugLayout layout) {
  // debug_text finds write_debug above to format the error value.
  return selvex::debug_text(error, layout);
}

std::string pyselvex_error_debug(const std::optional<PySelvexError>& error,
                                 selvex::DebugLayout layout) {
  return selvex::debug_text(error, layout);
}

}  // namespace pyselvex

PyMODINIT_FUNC PyInit_pyselvex(void) {
  using namespace pyselvex;
  PyObject* module = PyModule_Create(&g_module_def);
  if (module == nullptr) {
    // Import requires an exception to be set whenever null is returned.
    ensure_pending_error();
    return nullptr;
  }
  // The body runs inside a call boundary of its own as well, so that no C++
  // exception of a step can unwind into the interpreter's import machinery.
  if (!run_step([&] { return module_body(module); })) {
    ensure_pending_error();
    // Only the module is released; exception types already made stay in their globals.
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
