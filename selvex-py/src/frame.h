// The class frame: the one mechanism through which every class, method,
// attribute getter, constructor and module function of pyselvex meets
// CPython (stable ABI, 3.10 and later). It has four parts:
//
//   frame_boundary.h     Ref, the failures of call logic, call_boundary()
//   frame_classes.h      object layout, borrow flag, heap types, create()
//   frame_conversions.h  Python arguments to C++ values, results to Python
//   frame_arguments.h    entry points: argument placement, the calls
//
// Everything is in namespace pyselvex and runs with the interpreter lock
// held. Declaring a class: the record is a plain C++ struct that names its
// class and its type accessor; the accessor is defined once with make_class:
//
//   struct PyContextRecord {
//     static constexpr char kClassName[] = "PyContext";
//     static PyTypeObject* type();          // made on first call, then kept
//     selvex::Context context;
//   };
//
//   static std::string inspect(const PyContextRecord& self) { ... }
//   static Ref lookup(const PyContextRecord& self, std::string_view key,
//                     std::optional<std::string_view> fallback) { ... }
//
//   PyTypeObject* PyContextRecord::type() {
//     static PyTypeObject* type = nullptr;
//     return type_once(type, [] {
//       return make_class<PyContextRecord>({
//           .methods = {method<&inspect, "inspect">(),
//                       method<&lookup, "lookup", "key", "fallback">()},
//       });
//     });
//   }
//   ... create(PyContextRecord{...}) returns a Ref to a new object.
//
// Inside call logic, fail by throwing: PyErrorPending after setting a Python
// exception (raise_type_error() etc. do both), InternalFailure for a broken
// invariant. Python calls that return a new reference are wrapped with
// new_ref() (NULL -> internal failure "Python API call failed") or
// new_ref_or_raise() (NULL -> the pending Python error propagates).
#pragma once

#include "frame_arguments.h"
#include "frame_boundary.h"
#include "frame_classes.h"
#include "frame_conversions.h"
