#include "frame_classes.h"

#include <algorithm>

namespace pyselvex {

namespace {

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined");
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Borrows.

void SharedBorrow::raise_mutably_borrowed() { raise_runtime_error("Already mutably borrowed"); }

// ---------------------------------------------------------------------------
// Types.

namespace detail {

PyTypeObject* make_type(const char* class_name, ClassMembers members, int basic_size,
                        destructor dealloc, traverseproc traverse, inquiry clear) {
  // The type's name and its method and attribute tables stay referenced by the
  // type for the life of the process, so they are deliberately never freed.
  auto* name = new std::string(std::string("builtins.") + class_name);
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
    PyErr_Print();
    throw InternalFailure(std::string("An error occurred while initializing class ") + class_name);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace detail

}  // namespace pyselvex
