/*
 * Places the arguments of a Python call into one slot per parameter, and rewrites a failed
 * conversion's TypeError so that it names the parameter. place_arguments takes the positional
 * arguments first and then the keywords, from either the vectorcall name tuple or a tp_new dict.
 * It checks for missing required parameters last. The error texts follow the interpreter's own
 * wording.
 */
#include "frame_arguments.h"

namespace pyselvex {

namespace {

std::string callable_name(const Signature& sig) {
  std::string name;
  if (sig.class_name != nullptr) {
    name += sig.class_name;
    name += '.';
  }
  name += sig.name;
  name += "()";
  return name;
}

[[noreturn]] void raise_too_many_positional(const Signature& sig, Py_ssize_t given) {
  std::string text = callable_name(sig);
  // The word "from" is used only when some parameters are optional, for example "takes from 1 to 2
  // positional arguments".
  if (sig.required == sig.count) {
    text += " takes " + std::to_string(sig.count);
  } else {
    text += " takes from " + std::to_string(sig.required) + " to " + std::to_string(sig.count);
  }
  text += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
          " given";
  raise_type_error(text);
}

[[noreturn]] void raise_missing(const Signature& sig, const std::vector<const char*>& missing) {
  std::string text = callable_name(sig) + " missing " + std::to_string(missing.size()) +
                     " required positional " + (missing.size() == 1 ? "argument" : "arguments") +
                     ": ";
  // Two names are joined with " and ", and three or more use commas with ", and " before the last.
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2) {
        text += " and ";
      } else if (i + 1 == missing.size()) {
        text += ", and ";
      } else {
        text += ", ";
      }
    }
    text += '\'';
    text += missing[i];
    text += '\'';
  }
  raise_type_error(text);
}

int parameter_index(const Signature& sig, PyObject* keyword) {
  if (!PyUnicode_Check(keyword)) return -1;
  for (int i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, sig.params[i]) == 0) return i;
  }
  return -1;
}

// An unknown keyword raises TypeError. A keyword that names an already filled slot raises "got
// multiple values for argument".
void place_keyword(const Signature& sig, PyObject* keyword, PyObject* value, PyObject** slots) {
  int index = parameter_index(sig, keyword);
  if (index < 0) {
    std::string prefix = callable_name(sig);
    if (PyUnicode_Check(keyword)) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", prefix.c_str(),
                   keyword);
    } else {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", prefix.c_str(),
                   keyword);
    }
    throw_pending();
  }
  if (slots[index] != nullptr) {
    raise_type_error(callable_name(sig) + " got multiple values for argument '" +
                     sig.params[index] + "'");
  }
  slots[index] = value;
}

}  // namespace

namespace detail {

void place_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject* kwargs, PyObject** slots) {
  // The count is checked first, so that copying positional arguments never passes the slot array's
  // end.
  if (nargs > sig.count) raise_too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];

  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      // Each keyword value sits after the nargs positional values in args, in the order of
      // kwnames.
      place_keyword(sig, PyTuple_GetItem(kwnames, i), args[nargs + i], slots);
    }
  }
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* keyword = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &keyword, &value)) {
      place_keyword(sig, keyword, value, slots);
    }
  }

  // Once nargs reaches required, every required slot was filled by position; otherwise each
  // required slot is scanned, and all absent names are collected for a single error.
  if (nargs >= sig.required) return;  // the fast path: every required one is positional
  std::vector<const char*> missing;
  for (int i = 0; i < sig.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(sig.params[i]);
  }
  if (!missing.empty()) raise_missing(sig, missing);
}

void prefix_argument_error(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  Ref original = fetch_pending_exception();
  Ref text = Ref::steal(PyObject_Str(original.get()));
  if (!text) return;  // the error from str() is pending and propagates
  // The cause is read before PyErr_Format replaces the error, so that it can be moved onto the
  // prefixed exception.
  Ref cause = Ref::steal(PyException_GetCause(original.get()));
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
  if (cause) {
    Ref replacement = fetch_pending_exception();
    PyException_SetCause(replacement.get(), cause.release());
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(replacement.get())), replacement.get());
  }
}

}  // namespace detail

}  // namespace pyselvex
