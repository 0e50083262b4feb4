/*
 * Turns pending Python errors and C++ failures into exceptions CPython can report.
 * fetch_pending_exception takes the pending error as one object. set_internal_failure wraps a
 * message in the internal-failure type, which is made once, and makes that error its __cause__.
 * The remaining helpers either throw InternalFailure on NULL or set a Python error and throw
 * PyErrorPending, and call_boundary turns both into a NULL return.
 */
#include "frame_boundary.h"

namespace pyselvex {

namespace {

// The process-wide slot of the internal-failure type; never released.
PyObject* g_internal_failure = nullptr;

}  // namespace

Ref fetch_pending_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return Ref();
  // Normalizing turns an error set as a bare type or raw value into a real exception instance, so
  // the caller always gets one object.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref type_ref = Ref::steal(type);
  Ref value_ref = Ref::steal(value);
  Ref traceback_ref = Ref::steal(traceback);
  // The traceback goes onto the value, since only the value is returned and the traceback would
  // otherwise be lost.
  if (value_ref && traceback_ref) PyException_SetTraceback(value_ref.get(), traceback_ref.get());
  return value_ref;
}

PyObject* internal_failure_type() {
  if (g_internal_failure == nullptr) {
    PyObject* type = PyErr_NewExceptionWithDoc("pyselvex.InternalFailure", nullptr,
                                               PyExc_BaseException, nullptr);
    // A failed creation leaves the slot null, so a later call tries again.
    if (type == nullptr) return nullptr;
    g_internal_failure = type;
  }
  return g_internal_failure;
}

void set_internal_failure(std::string_view message) {
  // The pending error must be taken out before the new exception is set, or PyErr_SetObject would
  // replace it; kept, it becomes the cause.
  Ref cause = fetch_pending_exception();
  PyObject* type = internal_failure_type();
  if (type == nullptr) {
    // The error from making the type is discarded so that SystemError reports the original
    // message.
    PyErr_Clear();
    type = PyExc_SystemError;
  }
  // Messages may come from anywhere (std::exception::what()); never let a
  // stray byte stop the failure from being reported.
  Ref text =
      Ref::steal(PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace"));
  Ref exception;
  if (text) exception = Ref::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
  if (!exception) {
    // Out of memory while reporting: the interpreter's own error stays set.
    if (!PyErr_Occurred()) PyErr_SetString(type, "internal failure");
    return;
  }
  // PyException_SetCause takes over the reference, hence release() rather than get().
  if (cause) PyException_SetCause(exception.get(), cause.release());
  PyErr_SetObject(type, exception.get());
}

namespace detail {
void set_boundary_failure(const char* message) { set_internal_failure(message); }
}  // namespace detail

Ref new_ref(PyObject* result) {
  if (result == nullptr) throw InternalFailure("Python API call failed");
  return Ref::steal(result);
}

Ref new_ref_or_raise(PyObject* result) {
  if (result == nullptr) throw_pending();
  return Ref::steal(result);
}

void raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  throw PyErrorPending{};
}

void raise_runtime_error(const std::string& message) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  throw PyErrorPending{};
}

void ensure_pending_error() {
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
}

void throw_pending() {
  ensure_pending_error();
  throw PyErrorPending{};
}

}  // namespace pyselvex
