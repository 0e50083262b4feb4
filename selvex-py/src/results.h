// The result objects of the result-object interface (PySelvex): each carries
// the outcome of one call, a value or an error, and never raises for it.
//
//   GetBoolRes GetIntegerRes GetFloatRes GetStringRes GetMapRes
//   GetExperimentRes      val(), err(), inspect()
//   PyDecision            one engine decision (whole, events included)
//   GetAllDecisionsRes    feature name -> PyDecision record
//
// Every record is filled once by PySelvex and moved into its object; nothing
// changes it afterwards, so any number of calls may borrow it shared. When
// `err` is present the value holds the default of its class (False, 0, 0.0,
// "", a new empty dict, no value, no decision, no decisions). The methods hand
// out copies, except GetMapRes.val() and GetExperimentRes.val(), which return
// the stored object itself (so these two classes take part in cycle
// collection). No class has a constructor or a namespace entry;
// each type is made on first use. Everything runs with the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "frame.h"
#include "module.h"
#include "selvex/engine.h"

namespace pyselvex {

struct GetBoolResRecord {
  static constexpr char kClassName[] = "GetBoolRes";
  static PyTypeObject* type();
  bool val = false;
  std::optional<PySelvexError> err;
};

struct GetIntegerResRecord {
  static constexpr char kClassName[] = "GetIntegerRes";
  static PyTypeObject* type();
  int64_t val = 0;
  std::optional<PySelvexError> err;
};

struct GetFloatResRecord {
  static constexpr char kClassName[] = "GetFloatRes";
  static PyTypeObject* type();
  double val = 0.0;
  std::optional<PySelvexError> err;
};

struct GetStringResRecord {
  static constexpr char kClassName[] = "GetStringRes";
  static PyTypeObject* type();
  std::string val;
  std::optional<PySelvexError> err;
};

struct GetMapResRecord {
  static constexpr char kClassName[] = "GetMapRes";
  static PyTypeObject* type();
  Ref val;  // a dict, never null once built (None once cleared)
  std::optional<PySelvexError> err;

  // val() hands out the stored dict, which the caller may make hold this
  // object: the class takes part in cycle collection.
  int traverse(visitproc visit, void* arg) const { return val.traverse(visit, arg); }
  void clear() { val = Ref::borrow(Py_None); }
};

struct GetExperimentResRecord {
  static constexpr char kClassName[] = "GetExperimentRes";
  static PyTypeObject* type();
  Ref val;  // null: no value
  std::optional<PySelvexError> err;

  // As for GetMapRes; a cleared object has no value.
  int traverse(visitproc visit, void* arg) const { return val.traverse(visit, arg); }
  void clear() { val = Ref(); }
};

struct PyDecisionRecord {
  static constexpr char kClassName[] = "PyDecision";
  static PyTypeObject* type();
  std::optional<selvex::Decision> decision;
  std::optional<PySelvexError> err;
};

struct GetAllDecisionsResRecord {
  static constexpr char kClassName[] = "GetAllDecisionsRes";
  static PyTypeObject* type();
  // One stored sequence, so that decisions() and inspect() of one object
  // always list the entries in the same order (built from a hash map, whose
  // order is otherwise not defined).
  using Entries = std::vector<std::pair<std::string, PyDecisionRecord>>;
  std::optional<Entries> decisions;
  std::optional<PySelvexError> err;
};

// A new object around each record (the type is made on first use).
Ref new_result_object(GetBoolResRecord record);
Ref new_result_object(GetIntegerResRecord record);
Ref new_result_object(GetFloatResRecord record);
Ref new_result_object(GetStringResRecord record);
Ref new_result_object(GetMapResRecord record);  // val must be set
Ref new_result_object(GetExperimentResRecord record);
Ref new_pydecision_object(PyDecisionRecord record);
Ref new_get_all_decisions_res_object(GetAllDecisionsResRecord record);

}  // namespace pyselvex
