/*
 * Implements the failure reporting, argument placement, type creation and value conversions that
 * the frame's headers declare. Call logic fails by throwing: raise_type_error, raise_runtime_error
 * and throw_pending leave a Python exception set and throw PyErrorPending. new_ref throws
 * InternalFailure instead, and set_internal_failure reports a failure as a
 * pyselvex.InternalFailure exception whose cause is whatever error was pending. make_type builds a
 * heap type from a ClassMembers table. place_arguments fills one slot per parameter before the
 * converters run, using the interpreter's own TypeError texts for bad calls.
 */
#include "frame.h"

#include <cstring>

namespace pyselvex {

namespace {

// The process-wide slot of the internal-failure type; never released.
PyObject* g_internal_failure = nullptr;

// Fetches the pending error (if any) as one normalized exception object.
Ref fetch_pending_exception() {
  // PyErr_Fetch clears the error indicator and hands over owned references, so after this call
  // nothing is pending and the three Refs below are the only owners.
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return Ref();
  // Normalizing turns a lazily set error, such as a type with a plain string, into a real
  // instance, so the returned Ref always holds an exception object; the type reference is dropped
  // when type_ref leaves scope.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref type_ref = Ref::steal(type);
  Ref value_ref = Ref::steal(value);
  Ref traceback_ref = Ref::steal(traceback);
  // PyErr_Fetch returns the traceback separately, so it is reattached to the instance before the
  // instance is handed on alone.
  if (value_ref && traceback_ref) PyException_SetTraceback(value_ref.get(), traceback_ref.get());
  return value_ref;
}

// Builds the prefix of every argument error, for example class "PyContext" and name "lookup" give
// "PyContext.lookup()", and a module function "make_ctx" gives "make_ctx()".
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
  // With count 3, required 2 and 4 given, the text is "takes from 2 to 3 positional arguments but
  // 4 were given"; with count 2, required 2 and 3 given, it is "takes 2 positional arguments but 3
  // were given".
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
  // Joins the names: one gives 'a', two give 'a' and 'b', three give 'a', 'b', and 'c'.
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

// Returns the parameter's position in declaration order, or -1 for an unknown name or a keyword
// that is not a str, which the dict form of tp_new can pass.
int parameter_index(const Signature& sig, PyObject* keyword) {
  if (!PyUnicode_Check(keyword)) return -1;
  for (int i = 0; i < sig.count; ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, sig.params[i]) == 0) return i;
  }
  return -1;
}

void place_keyword(const Signature& sig, PyObject* keyword, PyObject* value, PyObject** slots) {
  int index = parameter_index(sig, keyword);
  if (index < 0) {
    std::string prefix = callable_name(sig);
    // %U accepts only a str object, so a non-string keyword is formatted with %S, its str().
    if (PyUnicode_Check(keyword)) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", prefix.c_str(),
                   keyword);
    } else {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", prefix.c_str(),
                   keyword);
    }
    throw_pending();
  }
  // A filled slot means the parameter was already given by position or by an earlier keyword; the
  // slots hold the caller's references without adding any.
  if (slots[index] != nullptr) {
    raise_type_error(callable_name(sig) + " got multiple values for argument '" +
                     sig.params[index] + "'");
  }
  slots[index] = value;
}

// Installed as tp_new for classes that declare no constructor, so calling such a class from Python
// raises TypeError.
PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Failures.

PyObject* internal_failure_type() {
  // The type is made on first use and cached. A failed creation caches nothing, so the next call
  // tries again.
  if (g_internal_failure == nullptr) {
    PyObject* type = PyErr_NewExceptionWithDoc("pyselvex.InternalFailure", nullptr,
                                               PyExc_BaseException, nullptr);
    if (type == nullptr) return nullptr;
    g_internal_failure = type;
  }
  return g_internal_failure;
}

void set_internal_failure(std::string_view message) {
  // The pending error is taken out first, so that building the new exception starts with no error
  // set; it becomes the new exception's __cause__.
  Ref cause = fetch_pending_exception();
  PyObject* type = internal_failure_type();
  // If the type cannot be made, its creation error is dropped and SystemError carries the message.
  if (type == nullptr) {
    PyErr_Clear();
    type = PyExc_SystemError;
  }
  // Messages may come from anywhere (std::exception::what()); never let a
  // stray byte stop the failure from being reported.
  Ref text = Ref::steal(
      PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "replace"));
  Ref exception;
  // Calling the exception type with the decoded text builds the instance that is raised below.
  if (text) exception = Ref::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
  if (!exception) {
    // Out of memory while reporting: the interpreter's own error stays set.
    if (!PyErr_Occurred()) PyErr_SetString(type, "internal failure");
    return;
  }
  // PyException_SetCause takes over the reference it is given, hence release() rather than get().
  if (cause) PyException_SetCause(exception.get(), cause.release());
  PyErr_SetObject(type, exception.get());
}

namespace detail {
void set_boundary_failure(const char* message) { set_internal_failure(message); }
}  // namespace detail

Ref new_ref(PyObject* result) {
  // Unlike new_ref_or_raise, this ignores any pending Python error and reports the NULL as an
  // internal failure.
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

void throw_pending() {
  // This guarantees that a PyErrorPending thrown from here always has an exception set behind it.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  throw PyErrorPending{};
}

// Gives the qualified name of the object's type, for example "dict". Any lookup or encoding error
// is cleared and yields the fallback, so only the caller's TypeError is left set.
std::string type_qualname(PyObject* object) {
  static constexpr char kFallback[] = "<failed to extract type name>";
  Ref name = Ref::steal(
      PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__qualname__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return kFallback;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (text == nullptr) {
    PyErr_Clear();
    return kFallback;
  }
  return std::string(text, size_t(size));
}

// Passing the int 5 where a string is expected gives "'int' object cannot be converted to
// 'PyString'".
void raise_conversion_error(PyObject* object, const char* target) {
  raise_type_error("'" + type_qualname(object) + "' object cannot be converted to '" + target +
                   "'");
}

// ---------------------------------------------------------------------------
// Borrows.

void SharedBorrow::raise_mutably_borrowed() { raise_runtime_error("Already mutably borrowed"); }

// A nonzero flag means a borrow is already held; -1 marks this exclusive one.
ExclusiveBorrow::ExclusiveBorrow(Py_ssize_t& flag) : flag_(&flag) {
  if (flag != 0) raise_runtime_error("Already borrowed");
  flag = -1;
}

// ---------------------------------------------------------------------------
// Types.

namespace detail {

PyTypeObject* make_type(const char* class_name, ClassMembers members, int basic_size,
                        destructor dealloc, traverseproc traverse, inquiry clear) {
  // The type's name and its method and attribute tables stay referenced by the
  // type for the life of the process, so they are deliberately never freed.
  auto* name = new std::string(std::string("builtins.") + class_name);
  // The list ends with the {0, nullptr} sentinel that PyType_FromSpec needs to find its end.
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_base, &PyBaseObject_Type});
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (traverse != nullptr) {
    // The free slot is left to the interpreter, which gives a collected
    // type the collector's own (PyObject_GC_Del).
    flags |= Py_TPFLAGS_HAVE_GC;
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(clear)});
  }
  if (!members.methods.empty()) {
    // The extra value-initialized entry is the all-null sentinel that ends a CPython method or
    // getset table.
    auto* table = new PyMethodDef[members.methods.size() + 1]();
    std::copy(members.methods.begin(), members.methods.end(), table);
    slots.push_back({Py_tp_methods, table});
  }
  if (!members.getters.empty()) {
    auto* table = new PyGetSetDef[members.getters.size() + 1]();
    std::copy(members.getters.begin(), members.getters.end(), table);
    slots.push_back({Py_tp_getset, table});
  }
  newfunc constructor = members.constructor != nullptr ? members.constructor : &no_constructor;
  slots.push_back({Py_tp_new, reinterpret_cast<void*>(constructor)});
  slots.push_back({0, nullptr});

  PyType_Spec spec{name->c_str(), basic_size, 0, flags, slots.data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (type == nullptr) {
    // The Python error is printed and cleared here, so that the thrown InternalFailure does not
    // leave it pending.
    PyErr_Print();
    throw InternalFailure(std::string("An error occurred while initializing class ") + class_name);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

void place_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames, PyObject* kwargs, PyObject** slots) {
  // This is checked before the copy below, so a slots array of count + 1 entries is never written
  // past its end.
  if (nargs > sig.count) raise_too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];

  if (kwnames != nullptr) {
    Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      // In vectorcall form the keyword values follow the positional ones, so the value for name i
      // is args[nargs + i].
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

  // Keyword errors are raised before this point, so an unexpected or duplicated keyword is
  // reported ahead of a missing argument.
  if (nargs >= sig.required) return;  // the fast path: every required one is positional
  std::vector<const char*> missing;
  for (int i = 0; i < sig.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(sig.params[i]);
  }
  if (!missing.empty()) raise_missing(sig, missing);
}

void prefix_argument_error(const char* name) {
  // Only a TypeError is reworded. A UnicodeEncodeError from a lone surrogate, for example,
  // propagates as it was raised.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  Ref original = fetch_pending_exception();
  Ref text = Ref::steal(PyObject_Str(original.get()));
  if (!text) return;  // the error from str() is pending and propagates
  // PyErr_Format creates a fresh exception, so the original cause is read now and moved onto it
  // below. A result looks like "argument 'ctx': 'int' object cannot be converted to 'PyDict'".
  Ref cause = Ref::steal(PyException_GetCause(original.get()));
  PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
  if (cause) {
    Ref replacement = fetch_pending_exception();
    PyException_SetCause(replacement.get(), cause.release());
    // The replacement is raised again with its own type, now carrying the original cause.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(replacement.get())), replacement.get());
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Conversions.

std::string_view str_view(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_conversion_error(object, "PyString");
  Py_ssize_t size = 0;
  // Raw content, whatever a subclass's __str__ says; a lone surrogate raises
  // the interpreter's UnicodeEncodeError, which propagates unchanged.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  // A NULL here means the interpreter has already set the error, which throw_pending carries to
  // the boundary.
  if (text == nullptr) throw_pending();
  return std::string_view(text, size_t(size));
}

Arg<Dict>::Arg(PyObject* object) {
  if (!PyDict_Check(object)) raise_conversion_error(object, "PyDict");
  value.ref = Ref::borrow(object);
}

PyObject* to_python(const std::string& value) {
  return new_ref(PyUnicode_FromStringAndSize(value.data(), Py_ssize_t(value.size()))).release();
}
PyObject* to_python(std::string_view value) {
  return new_ref(PyUnicode_FromStringAndSize(value.data(), Py_ssize_t(value.size()))).release();
}
// PyBool_FromLong returns the True or False singleton and cannot fail, so it needs no new_ref
// check.
PyObject* to_python(bool value) { return PyBool_FromLong(value ? 1 : 0); }
PyObject* to_python(long long value) { return new_ref(PyLong_FromLongLong(value)).release(); }
PyObject* to_python(unsigned long long value) {
  return new_ref(PyLong_FromUnsignedLongLong(value)).release();
}
PyObject* to_python(double value) { return new_ref(PyFloat_FromDouble(value)).release(); }

}  // namespace pyselvex
