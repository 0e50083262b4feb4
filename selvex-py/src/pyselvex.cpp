// init and the class PySelvex: the result-object interface. A thin adaptor
// over engine_calls, like Selvex: each method converts its arguments (the
// frame), makes its engine call, and stores the outcome in a new result
// object (results.h) instead of raising. Only a wrong argument type raises
// (TypeError), and only a broken invariant the internal failure.
//
// A PySelvex owns an optional engine (absent when loading failed) and the
// optional load error; init fills both once and nothing changes them, so its
// methods only read it. A partially loaded engine answers every method; the
// stored load error shows only in err(). Every call holds the interpreter
// lock throughout.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "config_dicts.h"
#include "engine_calls.h"
#include "frame.h"
#include "module.h"
#include "py_context.h"
#include "results.h"
#include "to_python.h"

namespace pyselvex {

namespace {

struct PySelvexRecord {
  static constexpr char kClassName[] = "PySelvex";
  static PyTypeObject* type();

  std::optional<selvex::Engine> engine;
  std::optional<PySelvexError> err;  // always SelvexInitFailed when present
};

PySelvexError engine_error(const selvex::EngineError& error) {
  return PySelvexError::generic(selvex::fmt_display_engine_error(error));
}

// "Partially loaded Selvex: N features failed to load: { 'a': text, 'b': text }",
// one line per failed member, in the error map's order.
std::string partial_load_message(const selvex::InitError& error) {
  std::string text = selvex::fmt_display_init_error(error);
  text += ": { ";
  bool first = true;
  for (const auto& [member, message] : error.errors) {
    if (!first) text += ", ";
    first = false;
    text += '\'';
    text += member;
    text += "': ";
    text += message;
  }
  text += " }";
  return text;
}

// ---- init ----

Ref init(std::string_view decision_makers, std::string_view filename) {
  auto loaded = load_from_path(filename, decision_makers);
  PySelvexRecord record;
  if (loaded.ok()) {
    record.engine.emplace(std::move(loaded).value());
  } else {
    selvex::InitError& error = loaded.error();
    if (error.kind == selvex::InitError::Kind::PartialLoad && error.engine) {
      record.err = PySelvexError::init_failed(partial_load_message(error));
      record.engine.emplace(std::move(*error.engine));
    } else {
      // For InvalidDecisionmaker the features that were read are dropped too.
      record.err = PySelvexError::init_failed(selvex::fmt_display_init_error(error));
    }
  }
  return create(std::move(record));
}

// ---- Methods ----

std::optional<std::string> load_error(const PySelvexRecord& self) {
  if (!self.err) return std::nullopt;
  return pyselvex_error_display(*self.err);
}

Ref choose(const PySelvexRecord& self, std::string_view feature_name, const PyContextRecord& ctx,
           std::optional<std::string_view> identifier_type) {
  PyDecisionRecord record;
  if (!self.engine) {
    record.err = PySelvexError::not_found();
  } else {
    auto decision = pyselvex::choose(*self.engine, feature_name, ctx.context, identifier_type);
    if (decision.ok()) {
      record.decision.emplace(std::move(decision).value());
    } else {
      record.err = engine_error(decision.error());
    }
  }
  return new_pydecision_object(std::move(record));
}

// A failed experiment stays in the result, as a record holding its error.
Ref choose_all(const PySelvexRecord& self, const PyContextRecord& ctx,
               std::optional<std::string_view> identifier_type) {
  GetAllDecisionsResRecord record;
  if (!self.engine) {
    record.err = PySelvexError::not_found();
  } else {
    selvex::ChooseAllMap results = pyselvex::choose_all(*self.engine, ctx.context, identifier_type);
    auto& entries = record.decisions.emplace();
    entries.reserve(results.size());
    for (auto& [name, result] : results) {
      PyDecisionRecord entry;
      if (result.ok()) {
        entry.decision.emplace(std::move(result).value());
      } else {
        entry.err = engine_error(result.error());
      }
      entries.emplace_back(name, std::move(entry));
    }
  }
  return new_get_all_decisions_res_object(std::move(record));
}

Ref get_experiment(const PySelvexRecord& self, std::string_view feature_name) {
  GetExperimentResRecord record;
  if (!self.engine) {
    record.err = PySelvexError::not_found();
  } else if (auto feature = pyselvex::get_feature(*self.engine, feature_name); !feature.ok()) {
    record.err = engine_error(feature.error());
  } else if (auto dict = feature_config_dict(*feature.value()); !dict.ok()) {
    record.err = PySelvexError::generic(std::move(dict).error());
  } else {
    record.val = std::move(dict).value();
  }
  return new_result_object(std::move(record));
}

// The typed getters share one shape: no engine, the engine's answer or its
// error; the value stays at the record's default whenever err is set.
template <typename Record, typename Call, typename Store>
Ref typed_result(const PySelvexRecord& self, Call&& call, Store&& store) {
  Record record;
  if (!self.engine) {
    record.err = PySelvexError::not_found();
  } else if (auto result = call(*self.engine); result.ok()) {
    store(record, std::move(result).value());
  } else {
    record.err = engine_error(result.error());
  }
  return new_result_object(std::move(record));
}

template <typename Record>
auto store_value() {
  return [](Record& record, auto&& value) { record.val = std::move(value); };
}

Ref get_bool(const PySelvexRecord& self, std::string_view feature_name, const PyContextRecord& ctx) {
  return typed_result<GetBoolResRecord>(
      self, [&](const selvex::Engine& e) { return pyselvex::get_bool(e, feature_name, ctx.context); },
      store_value<GetBoolResRecord>());
}

Ref get_int(const PySelvexRecord& self, std::string_view feature_name, const PyContextRecord& ctx) {
  return typed_result<GetIntegerResRecord>(
      self, [&](const selvex::Engine& e) { return pyselvex::get_int(e, feature_name, ctx.context); },
      store_value<GetIntegerResRecord>());
}

Ref get_float(const PySelvexRecord& self, std::string_view feature_name,
              const PyContextRecord& ctx) {
  return typed_result<GetFloatResRecord>(
      self,
      [&](const selvex::Engine& e) { return pyselvex::get_float(e, feature_name, ctx.context); },
      store_value<GetFloatResRecord>());
}

Ref get_string(const PySelvexRecord& self, std::string_view feature_name,
               const PyContextRecord& ctx) {
  return typed_result<GetStringResRecord>(
      self,
      [&](const selvex::Engine& e) { return pyselvex::get_string(e, feature_name, ctx.context); },
      store_value<GetStringResRecord>());
}

// Integers stay int here (the writer of values), unlike Selvex.get_map. With
// an error, or when the writer fails, the value is a new empty dict.
Ref get_map(const PySelvexRecord& self, std::string_view feature_name, const PyContextRecord& ctx) {
  GetMapResRecord record;
  if (!self.engine) {
    record.err = PySelvexError::not_found();
  } else if (auto object = pyselvex::get_map(*self.engine, feature_name, ctx.context);
             !object.ok()) {
    record.err = engine_error(object.error());
  } else if (auto dict = write_value(selvex::JsonValue(std::move(object).value())); !dict.ok()) {
    record.err = PySelvexError::generic(std::move(dict).error());
  } else {
    record.val = std::move(dict).value();
  }
  if (!record.val) record.val = new_ref(PyDict_New());
  return new_result_object(std::move(record));
}

Ref get_all_values(const PySelvexRecord& self, const PyContextRecord& ctx) {
  GetAllDecisionsResRecord record;
  if (!self.engine) {
    record.err = PySelvexError::not_found();
  } else {
    selvex::DecisionMap values = pyselvex::all_values(*self.engine, ctx.context);
    auto& entries = record.decisions.emplace();
    entries.reserve(values.size());
    for (auto& [name, decision] : values) {
      PyDecisionRecord entry;
      entry.decision.emplace(std::move(decision));
      entries.emplace_back(name, std::move(entry));
    }
  }
  return new_get_all_decisions_res_object(std::move(record));
}

PyTypeObject* PySelvexRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] { return make_class<PySelvexRecord>({
      .methods = {method<&load_error, "err">(),
                  method<&choose, "choose", "feature_name", "ctx", "identifier_type">(),
                  method<&choose_all, "choose_all", "ctx", "identifier_type">(),
                  method<&get_experiment, "get_experiment", "feature_name">(),
                  method<&get_bool, "get_bool", "feature_name", "ctx">(),
                  method<&get_int, "get_int", "feature_name", "ctx">(),
                  method<&get_float, "get_float", "feature_name", "ctx">(),
                  method<&get_string, "get_string", "feature_name", "ctx">(),
                  method<&get_map, "get_map", "feature_name", "ctx">(),
                  method<&get_all_values, "get_all_values", "ctx">()},
  }); });
}

}  // namespace

bool add_init_function(PyObject* module) {
  return add_function(module, function<&init, "init", "decisionmakers", "filename">());
}

}  // namespace pyselvex
