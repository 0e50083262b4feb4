/*
 * Implements the methods behind every result class, each type's one-time construction, and the
 * functions that wrap a finished record in a new object. PySelvex fills a record and passes it to
 * a new_*_object function, which hands it to create. The type object is made by type_once on the
 * first call to type(), from make_class and a table of method pointers. Each method only reads its
 * record. The inspect texts all go through inspect_text, and the write_debug overloads below tell
 * the debug writer how to print addresses, decisions and decision maps.
 */
#include "results.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "selvex/debug_text.h"
#include "selvex/feature.h"
#include "to_python.h"

namespace pyselvex {

namespace {

// ---- Pieces shared by every result class ----

template <typename R>
std::optional<std::string> result_err(const R& self) {
  // Absent when the record holds no error, so err() returns None.
  return pyselvex_error_display(self.err);
}

// ---- inspect() texts ----
// Each is "err: <err>, <field>: <value>", both in the compact debug layout: a
// stored Python object shows as its address, a decision as the engine writes
// it.

// Py(0x7f...): the object's address in lower-case hex, no leading zeros.
struct Address {
  PyObject* object;
};
void write_debug(selvex::DebugWriter& w, Address address) {
  // A hex digit covers four bits, so two per byte of uintptr_t fits any address. to_chars in base
  // 16 writes lower-case digits with no leading zeros, so 0x7f10 becomes "7f10" and a null pointer
  // becomes "0".
  char digits[2 * sizeof(uintptr_t)];
  auto end =
      std::to_chars(digits, digits + sizeof digits, reinterpret_cast<uintptr_t>(address.object), 16)
          .ptr;
  std::string text = "Py(0x";
  text.append(digits, end);
  text.push_back(')');
  w.raw(text);
}

// Holds only a reference, so a view must not outlive the record it was taken from; each inspect
// call builds and uses it at once.
struct DecisionView {
  const selvex::Decision& decision;
};
void write_debug(selvex::DebugWriter& w, DecisionView view) {
  w.raw(selvex::fmt_debug_decision(view.decision));
}
std::optional<DecisionView> decision_view(const std::optional<selvex::Decision>& decision) {
  if (!decision) return std::nullopt;
  return DecisionView{*decision};
}

template <typename T>
std::string inspect_text(const std::optional<PySelvexError>& err, std::string_view field,
                         const T& value) {
  // The error and the value are written in the same compact debug layout, so one object's text is
  // "err: " + error debug + ", val: " + value debug.
  std::string text = "err: " + pyselvex_error_debug(err);
  text.append(", ").append(field).append(": ");
  return text + selvex::debug_text(value);
}

// What inspect() shows of val: the value itself, a stored object by address.
template <typename R>
const auto& shown_val(const R& self) {
  return self.val;
}
// No optional here because new_result_object refuses a GetMapRes without a dict, so the address is
// always shown; GetExperimentRes can have a null val, which shows as absent.
Address shown_val(const GetMapResRecord& self) { return {self.val.get()}; }
std::optional<Address> shown_val(const GetExperimentResRecord& self) {
  if (!self.val) return std::nullopt;
  return Address{self.val.get()};
}

template <typename R>
std::string inspect(const R& self) {
  return inspect_text(self.err, "val", shown_val(self));
}

bool bool_val(const GetBoolResRecord& self) { return self.val; }
long long integer_val(const GetIntegerResRecord& self) { return self.val; }
double float_val(const GetFloatResRecord& self) { return self.val; }
std::string_view string_val(const GetStringResRecord& self) { return self.val; }
// The stored object itself, so a caller's change shows on the next call.
Ref map_val(const GetMapResRecord& self) { return self.val; }
Ref experiment_val(const GetExperimentResRecord& self) {
  // A null val means no experiment config, which Python sees as None.
  return self.val ? self.val : Ref::borrow(Py_None);
}

// The three methods of a typed result class, in their table order.
template <typename R, auto Val>
PyTypeObject* make_result_class() {
  // The table order sets the order of the three methods: inspect, val, err.
  return make_class<R>({
      .methods = {method<&inspect<R>, "inspect">(), method<Val, "val">(),
                  method<&result_err<R>, "err">()},
  });
}

// ---- PyDecision ----

std::optional<std::string_view> decision_variant(const PyDecisionRecord& self) {
  // A missing decision and a decision with no variant both give None.
  if (!self.decision || !self.decision->variant_name) return std::nullopt;
  return std::string_view(*self.decision->variant_name);
}

void set_str(PyObject* dict, const char* key, std::string_view value) {
  Ref key_object = to_python(key);
  Ref value_object = to_python(value);
  dict_set_or_fail(dict, key_object.get(), value_object.get());
}

Ref decision_dict(const PyDecisionRecord& self) {
  Ref dict = new_ref(PyDict_New());
  // A decision without a variant gives an empty dict, just like no decision. The numbers are
  // stored as decimal text, so feature_id 42 becomes "42".
  if (!self.decision || !self.decision->variant_name) return dict;
  const selvex::Decision& d = *self.decision;
  set_str(dict.get(), "name", *d.variant_name);
  set_str(dict.get(), "id", std::to_string(d.feature_id));
  set_str(dict.get(), "version", std::to_string(d.feature_version));
  set_str(dict.get(), "experimentName", d.feature_name);
  return dict;
}

// All three keys are written whenever a decision exists, even with no variant. This differs from
// decision_dict.
Ref value_dict(const PyDecisionRecord& self) {
  Ref dict = new_ref(PyDict_New());
  if (!self.decision) return dict;
  const selvex::Decision& d = *self.decision;
  set_str(dict.get(), "name", d.feature_name);
  // A decision with no value type gets "" as its type.
  set_str(dict.get(), "type",
          d.value_type ? selvex::fmt_display_value_type(*d.value_type) : std::string_view());
  // A writer failure (only a lack of memory) is shown as the empty str.
  auto written = write_value(d.value);
  Ref value = written.ok() ? std::move(written).value() : to_python("");
  Ref key = to_python("value");
  dict_set_or_fail(dict.get(), key.get(), value.get());
  return dict;
}

Ref events(const PyDecisionRecord& self) {
  // With no decision the result is a new empty list rather than None.
  if (!self.decision) return new_ref(PyList_New(0));
  return to_python(self.decision->event_data);
}

std::string pydecision_inspect(const PyDecisionRecord& self) {
  return inspect_text(self.err, "decision", decision_view(self.decision));
}

// ---- GetAllDecisionsRes ----

Ref decisions_dict(const GetAllDecisionsResRecord& self) {
  // decisions is absent only when PySelvex stored no entries, for example when there is no engine;
  // that case returns None, not an empty dict.
  if (!self.decisions) return Ref::borrow(Py_None);
  Ref dict = new_ref(PyDict_New());
  for (const auto& [name, record] : *self.decisions) {
    Ref key = to_python(name);
    // Each call builds fresh PyDecision objects from copies of the entries. A caller can therefore
    // change what it gets without touching this record.
    Ref object = new_pydecision_object(record);  // a copy: the caller may not reach ours
    dict_set_or_fail(dict.get(), key.get(), object.get());
  }
  return dict;
}

// The entries as a map, in their stored order. Unlike PyDecision.inspect(),
// each entry shows its decision first.
struct EntriesView {
  const GetAllDecisionsResRecord::Entries& entries;
};
void write_debug(selvex::DebugWriter& w, EntriesView view) {
  w.begin_map();
  for (const auto& [name, entry] : view.entries) {
    w.key(name)
        .begin_record("PyDecision")
        .field("decision", decision_view(entry.decision))
        .field("err", entry.err)
        .end_record();
  }
  w.end_map();
}

std::string get_all_decisions_res_inspect(const GetAllDecisionsResRecord& self) {
  // No entries gives an absent value in the text. This is not the same as an empty map, which a
  // present but empty sequence would print.
  std::optional<EntriesView> entries;
  if (self.decisions) entries.emplace(EntriesView{*self.decisions});
  return inspect_text(self.err, "decisions", entries);
}

}  // namespace

PyTypeObject* GetBoolResRecord::type() {
  // The pointer is filled on the first call and returned from then on; each result class follows
  // the same pattern with its own static.
  static PyTypeObject* type = nullptr;
  return type_once(type, [] { return make_result_class<GetBoolResRecord, &bool_val>(); });
}
PyTypeObject* GetIntegerResRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] { return make_result_class<GetIntegerResRecord, &integer_val>(); });
}
PyTypeObject* GetFloatResRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] { return make_result_class<GetFloatResRecord, &float_val>(); });
}
PyTypeObject* GetStringResRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] { return make_result_class<GetStringResRecord, &string_val>(); });
}
PyTypeObject* GetMapResRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] { return make_result_class<GetMapResRecord, &map_val>(); });
}
PyTypeObject* GetExperimentResRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type,
                   [] { return make_result_class<GetExperimentResRecord, &experiment_val>(); });
}

// PyDecision has its own method table of six entries, not the three-method result shape.
PyTypeObject* PyDecisionRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] {
    return make_class<PyDecisionRecord>({
        .methods = {method<&pydecision_inspect, "inspect">(),
                    method<&decision_variant, "decision">(),
                    method<&decision_dict, "decision_dict">(), method<&value_dict, "value_dict">(),
                    method<&events, "events">(), method<&result_err<PyDecisionRecord>, "err">()},
    });
  });
}

PyTypeObject* GetAllDecisionsResRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] {
    return make_class<GetAllDecisionsResRecord>({
        .methods = {method<&get_all_decisions_res_inspect, "inspect">(),
                    method<&decisions_dict, "decisions">(),
                    method<&result_err<GetAllDecisionsResRecord>, "err">()},
    });
  });
}

Ref new_result_object(GetBoolResRecord record) { return create(std::move(record)); }
Ref new_result_object(GetIntegerResRecord record) { return create(std::move(record)); }
Ref new_result_object(GetFloatResRecord record) { return create(std::move(record)); }
Ref new_result_object(GetStringResRecord record) { return create(std::move(record)); }
Ref new_result_object(GetMapResRecord record) {
  // PySelvex's answer always puts a new empty dict in val when none was set. A null here means
  // that rule was broken, so it raises the internal failure instead of building an object whose
  // val() would have nothing to return.
  if (!record.val) throw InternalFailure("GetMapRes without a dict");
  return create(std::move(record));
}
Ref new_result_object(GetExperimentResRecord record) { return create(std::move(record)); }
Ref new_pydecision_object(PyDecisionRecord record) { return create(std::move(record)); }
Ref new_get_all_decisions_res_object(GetAllDecisionsResRecord record) {
  return create(std::move(record));
}

}  // namespace pyselvex
