/*
 * Converts between Python objects and C++ values. Argument checks raise TypeError naming the
 * offending object's type by its __qualname__. String arguments are read as UTF-8 views. to_python
 * builds new references and turns any allocation failure into InternalFailure.
 */
#include "frame_conversions.h"

namespace pyselvex {

std::string type_qualname(PyObject* object) {
  // This is used whenever __qualname__ is missing, is not a str, or cannot be encoded, so building
  // an error message never raises an error of its own.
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

void raise_conversion_error(PyObject* object, const char* target) {
  raise_type_error("'" + type_qualname(object) + "' object cannot be converted to '" + target +
                   "'");
}

std::string_view str_view(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_conversion_error(object, "PyString");
  Py_ssize_t size = 0;
  // Raw content, whatever a subclass's __str__ says; a lone surrogate raises
  // the interpreter's UnicodeEncodeError, which propagates unchanged.
  const char* text = PyUnicode_AsUTF8AndSize(object, &size);
  if (text == nullptr) throw_pending();
  // The view points into the UTF-8 buffer that the str object caches, so it stays valid only while
  // that object is alive.
  return std::string_view(text, size_t(size));
}

Arg<Dict>::Arg(PyObject* object) {
  if (!PyDict_Check(object)) raise_conversion_error(object, "PyDict");
  // Taking its own reference lets the Dict outlive the borrowed argument.
  value.ref = Ref::borrow(object);
}

Ref to_python(std::string_view value) {
  return new_ref(PyUnicode_FromStringAndSize(value.data(), Py_ssize_t(value.size())));
}
// PyBool_FromLong returns a new reference to one of the two bool singletons and does not fail, so
// no NULL check is needed.
Ref to_python(bool value) { return Ref::steal(PyBool_FromLong(value ? 1 : 0)); }
Ref to_python(long long value) { return new_ref(PyLong_FromLongLong(value)); }
Ref to_python(unsigned long long value) { return new_ref(PyLong_FromUnsignedLongLong(value)); }
Ref to_python(double value) { return new_ref(PyFloat_FromDouble(value)); }

Ref to_python(const std::vector<std::string>& texts) {
  // The list starts with empty slots, each of which is filled below before the list is returned.
  Ref list = new_ref(PyList_New(Py_ssize_t(texts.size())));
  for (size_t i = 0; i < texts.size(); ++i) {
    // PyList_SetItem steals the item, also when it fails.
    if (PyList_SetItem(list.get(), Py_ssize_t(i), to_python(texts[i]).release()) != 0) {
      PyErr_Clear();
      throw InternalFailure("Python API call failed");
    }
  }
  return list;
}

}  // namespace pyselvex
