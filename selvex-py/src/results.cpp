#include "results.h"

#include <charconv>
#include <cstdint>
#include <string_view>

#include "selvex/feature.h"
#include "selvex/text.h"
#include "to_python.h"

namespace pyselvex {

namespace {

// ---- Pieces shared by every result class ----

template <typename R>
std::optional<std::string> result_err(const R& self) {
  return pyselvex_error_display(self.err);
}

// Py(0x7f...): the object's address in lower-case hex, no leading zeros.
std::string address_debug(PyObject* object) {
  char digits[2 * sizeof(uintptr_t)];
  auto end = std::to_chars(digits, digits + sizeof digits,
                           reinterpret_cast<uintptr_t>(object), 16).ptr;
  std::string text = "Py(0x";
  text.append(digits, end);
  text.push_back(')');
  return text;
}

std::string val_debug(const GetBoolResRecord& self) { return self.val ? "true" : "false"; }
std::string val_debug(const GetIntegerResRecord& self) { return std::to_string(self.val); }
std::string val_debug(const GetFloatResRecord& self) { return selvex::debug_text(self.val); }
std::string val_debug(const GetStringResRecord& self) { return selvex::text_debug(self.val); }
std::string val_debug(const GetMapResRecord& self) { return address_debug(self.val.get()); }
std::string val_debug(const GetExperimentResRecord& self) {
  if (!self.val) return "None";
  return "Some(" + address_debug(self.val.get()) + ")";
}

template <typename R>
std::string inspect(const R& self) {
  return "err: " + pyselvex_error_debug(self.err) + ", val: " + val_debug(self);
}

bool bool_val(const GetBoolResRecord& self) { return self.val; }
long long integer_val(const GetIntegerResRecord& self) { return self.val; }
double float_val(const GetFloatResRecord& self) { return self.val; }
std::string_view string_val(const GetStringResRecord& self) { return self.val; }
// The stored object itself, so a caller's change shows on the next call.
Ref map_val(const GetMapResRecord& self) { return self.val; }
Ref experiment_val(const GetExperimentResRecord& self) {
  return self.val ? self.val : Ref::borrow(Py_None);
}

// The three methods of a typed result class, in their table order.
template <typename R, auto Val>
PyTypeObject* make_result_class() {
  return make_class<R>({
      .methods = {method<&inspect<R>, "inspect">(), method<Val, "val">(),
                  method<&result_err<R>, "err">()},
  });
}

// ---- PyDecision ----

std::string decision_debug(const std::optional<selvex::Decision>& decision) {
  if (!decision) return "None";
  return "Some(" + selvex::fmt_debug_decision(*decision) + ")";
}

std::optional<std::string_view> decision_variant(const PyDecisionRecord& self) {
  if (!self.decision || !self.decision->variant_name) return std::nullopt;
  return std::string_view(*self.decision->variant_name);
}

void set_str(PyObject* dict, const char* key, std::string_view value) {
  Ref key_object = new_str(key);
  Ref value_object = new_str(value);
  dict_set_or_fail(dict, key_object.get(), value_object.get());
}

Ref decision_dict(const PyDecisionRecord& self) {
  Ref dict = new_ref(PyDict_New());
  if (!self.decision || !self.decision->variant_name) return dict;
  const selvex::Decision& d = *self.decision;
  set_str(dict.get(), "name", *d.variant_name);
  set_str(dict.get(), "id", std::to_string(d.feature_id));
  set_str(dict.get(), "version", std::to_string(d.feature_version));
  set_str(dict.get(), "experimentName", d.feature_name);
  return dict;
}

Ref value_dict(const PyDecisionRecord& self) {
  Ref dict = new_ref(PyDict_New());
  if (!self.decision) return dict;
  const selvex::Decision& d = *self.decision;
  set_str(dict.get(), "name", d.feature_name);
  set_str(dict.get(), "type",
          d.value_type ? selvex::fmt_display_value_type(*d.value_type) : std::string_view());
  // A writer failure (only a lack of memory) is shown as the empty str.
  auto written = write_value(d.value);
  Ref value = written.ok() ? std::move(written).value() : new_str("");
  Ref key = new_str("value");
  dict_set_or_fail(dict.get(), key.get(), value.get());
  return dict;
}

Ref events(const PyDecisionRecord& self) {
  if (!self.decision) return new_ref(PyList_New(0));
  return to_python(self.decision->event_data);
}

std::string pydecision_inspect_method(const PyDecisionRecord& self) {
  return pydecision_inspect(self);
}

// ---- GetAllDecisionsRes ----

Ref decisions_dict(const GetAllDecisionsResRecord& self) {
  if (!self.decisions) return Ref::borrow(Py_None);
  Ref dict = new_ref(PyDict_New());
  for (const auto& [name, record] : *self.decisions) {
    Ref key = new_str(name);
    Ref object = new_pydecision_object(record);  // a copy: the caller may not reach ours
    dict_set_or_fail(dict.get(), key.get(), object.get());
  }
  return dict;
}

std::string get_all_decisions_res_inspect_method(const GetAllDecisionsResRecord& self) {
  return get_all_decisions_res_inspect(self);
}

}  // namespace

PyTypeObject* GetBoolResRecord::type() {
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
  return type_once(type, [] { return make_result_class<GetExperimentResRecord, &experiment_val>(); });
}

PyTypeObject* PyDecisionRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] { return make_class<PyDecisionRecord>({
      .methods = {method<&pydecision_inspect_method, "inspect">(),
                  method<&decision_variant, "decision">(),
                  method<&decision_dict, "decision_dict">(),
                  method<&value_dict, "value_dict">(), method<&events, "events">(),
                  method<&result_err<PyDecisionRecord>, "err">()},
  }); });
}

PyTypeObject* GetAllDecisionsResRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] { return make_class<GetAllDecisionsResRecord>({
      .methods = {method<&get_all_decisions_res_inspect_method, "inspect">(),
                  method<&decisions_dict, "decisions">(),
                  method<&result_err<GetAllDecisionsResRecord>, "err">()},
  }); });
}

Ref new_result_object(GetBoolResRecord record) { return create(std::move(record)); }
Ref new_result_object(GetIntegerResRecord record) { return create(std::move(record)); }
Ref new_result_object(GetFloatResRecord record) { return create(std::move(record)); }
Ref new_result_object(GetStringResRecord record) { return create(std::move(record)); }
Ref new_result_object(GetMapResRecord record) {
  if (!record.val) throw InternalFailure("GetMapRes without a dict");
  return create(std::move(record));
}
Ref new_result_object(GetExperimentResRecord record) { return create(std::move(record)); }
Ref new_pydecision_object(PyDecisionRecord record) { return create(std::move(record)); }
Ref new_get_all_decisions_res_object(GetAllDecisionsResRecord record) {
  return create(std::move(record));
}

std::string pydecision_inspect(const PyDecisionRecord& record) {
  return "err: " + pyselvex_error_debug(record.err) + ", decision: " +
         decision_debug(record.decision);
}

std::string get_all_decisions_res_inspect(const GetAllDecisionsResRecord& record) {
  std::string text = "err: " + pyselvex_error_debug(record.err) + ", decisions: ";
  if (!record.decisions) return text + "None";
  text += "Some({";
  bool first = true;
  for (const auto& [name, entry] : *record.decisions) {
    if (!first) text += ", ";
    first = false;
    selvex::append_text_debug(text, name);
    // Unlike PyDecision.inspect(), each entry shows its decision first.
    text += ": PyDecision { decision: ";
    text += decision_debug(entry.decision);
    text += ", err: ";
    text += pyselvex_error_debug(entry.err);
    text += " }";
  }
  return text + "})";
}

}  // namespace pyselvex
