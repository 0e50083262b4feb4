// init and the class PySelvex: the result-object interface. A thin adaptor
// over the engine, like Selvex: each method converts its arguments (the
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
#include <type_traits>
#include <utility>

#include "config_dicts.h"
#include "frame.h"
#include "loading.h"
#include "module.h"
#include "py_context.h"
#include "results.h"
#include "selvex/engine.h"
#include "selvex/load.h"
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
std::string partial_load_message(const selvex::LoadedEngine& loaded) {
  std::string text = selvex::fmt_display_partial_load(loaded);
  text += ": { ";
  bool first = true;
  for (const auto& [member, message] : loaded.errors) {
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
  if (!loaded.ok()) {
    // For InvalidDecisionmaker the features that were read are dropped too.
    record.err = PySelvexError::init_failed(selvex::fmt_display_init_error(loaded.error()));
  } else {
    if (loaded->partial()) record.err = PySelvexError::init_failed(partial_load_message(*loaded));
    record.engine.emplace(std::move(loaded->engine));
  }
  return create(std::move(record));
}

// ---- Methods ----

std::optional<std::string> load_error(const PySelvexRecord& self) {
  return pyselvex_error_display(self.err);
}

Ref new_object(PyDecisionRecord record) { return new_pydecision_object(std::move(record)); }
Ref new_object(GetAllDecisionsResRecord record) {
  return new_get_all_decisions_res_object(std::move(record));
}
template <typename Record>
Ref new_object(Record record) {
  return new_result_object(std::move(record));
}

// Every method but err() answers the same way without an engine: its result
// object holds SelvexNotFound and the default value. With an engine, `fill`
// stores the engine's answer (or its error) into the record.
template <typename Record, typename Fill>
Ref answer(const PySelvexRecord& self, Fill&& fill) {
  Record record;
  if (self.engine) {
    fill(*self.engine, record);
  } else {
    record.err = PySelvexError::not_found();
  }
  if constexpr (std::is_same_v<Record, GetMapResRecord>) {
    // The default of a map is a new empty dict, never an absent one.
    if (!record.val) record.val = new_ref(PyDict_New());
  }
  return new_object(std::move(record));
}

// A typed getter's outcome: the value, converted, or the error's text.
template <typename Record, typename T, typename Convert>
void store(Record& record, selvex::Result<T, selvex::EngineError>&& result, Convert convert) {
  if (result.ok()) {
    record.val = convert(std::move(result).value());
  } else {
    record.err = engine_error(result.error());
  }
}

constexpr auto kAsIs = [](auto value) { return value; };

PyDecisionRecord decision_record(
    selvex::Result<selvex::DecisionView, selvex::EngineError>&& result) {
  PyDecisionRecord record;
  if (result.ok()) {
    record.decision.emplace(selvex::to_decision(std::move(result).value()));
  } else {
    record.err = engine_error(result.error());
  }
  return record;
}

Ref choose(const PySelvexRecord& self, std::string_view feature_name, const PyContextRecord& ctx,
           std::optional<std::string_view> identifier_type) {
  return answer<PyDecisionRecord>(
      self, [&](const selvex::Engine& engine, PyDecisionRecord& record) {
        record = decision_record(
            engine.choose_view(feature_name, ctx.context, identifier_field(identifier_type)));
      });
}

// A failed experiment stays in the result, as a record holding its error.
Ref choose_all(const PySelvexRecord& self, const PyContextRecord& ctx,
               std::optional<std::string_view> identifier_type) {
  return answer<GetAllDecisionsResRecord>(
      self, [&](const selvex::Engine& engine, GetAllDecisionsResRecord& record) {
        auto results = engine.choose_all(ctx.context, identifier_field(identifier_type));
        auto& entries = record.decisions.emplace();
        entries.reserve(results.size());
        for (auto& result : results) {
          entries.emplace_back(result.feature->metadata().name,
                               decision_record(std::move(result.decision)));
        }
      });
}

Ref get_experiment(const PySelvexRecord& self, std::string_view feature_name) {
  return answer<GetExperimentResRecord>(
      self, [&](const selvex::Engine& engine, GetExperimentResRecord& record) {
        auto feature = engine.find_feature(feature_name);
        if (!feature.ok()) {
          record.err = engine_error(feature.error());
        } else if (auto dict = feature_config_dict(*feature.value()); !dict.ok()) {
          record.err = PySelvexError::generic(std::move(dict).error());
        } else {
          record.val = std::move(dict).value();
        }
      });
}

Ref get_bool(const PySelvexRecord& self, std::string_view feature_name,
             const PyContextRecord& ctx) {
  return answer<GetBoolResRecord>(self, [&](const selvex::Engine& engine, auto& record) {
    store(record, engine.get_bool(feature_name, ctx.context), kAsIs);
  });
}

Ref get_int(const PySelvexRecord& self, std::string_view feature_name, const PyContextRecord& ctx) {
  return answer<GetIntegerResRecord>(self, [&](const selvex::Engine& engine, auto& record) {
    store(record, engine.get_int(feature_name, ctx.context), kAsIs);
  });
}

Ref get_float(const PySelvexRecord& self, std::string_view feature_name,
              const PyContextRecord& ctx) {
  return answer<GetFloatResRecord>(self, [&](const selvex::Engine& engine, auto& record) {
    store(record, engine.get_float(feature_name, ctx.context), kAsIs);
  });
}

Ref get_string(const PySelvexRecord& self, std::string_view feature_name,
               const PyContextRecord& ctx) {
  return answer<GetStringResRecord>(self, [&](const selvex::Engine& engine, auto& record) {
    store(record, engine.get_string(feature_name, ctx.context),
          [](std::string_view text) { return std::string(text); });
  });
}

// Integers stay int here (the writer of values), unlike Selvex.get_map. When
// the writer fails, the value is a new empty dict.
Ref get_map(const PySelvexRecord& self, std::string_view feature_name, const PyContextRecord& ctx) {
  return answer<GetMapResRecord>(self, [&](const selvex::Engine& engine, GetMapResRecord& record) {
    auto object = engine.get_map(feature_name, ctx.context);
    if (!object.ok()) {
      record.err = engine_error(object.error());
    } else if (auto dict = write_object(*object.value()); !dict.ok()) {
      record.err = PySelvexError::generic(std::move(dict).error());
    } else {
      record.val = std::move(dict).value();
    }
  });
}

Ref get_all_values(const PySelvexRecord& self, const PyContextRecord& ctx) {
  return answer<GetAllDecisionsResRecord>(
      self, [&](const selvex::Engine& engine, GetAllDecisionsResRecord& record) {
        auto values = engine.get_all_values(ctx.context);
        auto& entries = record.decisions.emplace();
        entries.reserve(values.size());
        for (auto& view : values) {
          const std::string& name = view.feature->name;
          PyDecisionRecord entry;
          entry.decision.emplace(selvex::to_decision(std::move(view)));
          entries.emplace_back(name, std::move(entry));
        }
      });
}

PyTypeObject* PySelvexRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] {
    return make_class<PySelvexRecord>({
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
    });
  });
}

}  // namespace

bool add_init_function(PyObject* module) {
  return add_function(module, function<&init, "init", "decisionmakers", "filename">());
}

}  // namespace pyselvex
