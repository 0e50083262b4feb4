// The class Selvex: the raising interface. A thin adaptor over engine_calls:
// each method converts its arguments (the frame), makes its engine call, and
// turns the outcome into a plain Python value, a Decision or Feature object,
// or one of the module's exceptions.
//
// A Selvex owns one engine, complete or partially loaded, and never changes;
// its methods only read it. Every call holds the interpreter lock throughout.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "decision_objects.h"
#include "engine_calls.h"
#include "frame.h"
#include "module.h"
#include "py_context.h"
#include "to_python.h"

namespace pyselvex {

namespace {

using selvex::EngineError;

struct SelvexRecord {
  static constexpr char kClassName[] = "Selvex";
  static PyTypeObject* type();

  selvex::Engine engine;
};

// Raises `type` with one str argument; the text may hold any byte (a
// feature name from Python can carry a NUL), so it does not go through a C
// string.
[[noreturn]] void raise_with_text(PyObject* type, std::string_view text) {
  Ref message = new_str(text);
  PyErr_SetObject(type, message.get());
  throw PyErrorPending{};
}

// How an engine error reaches Python. A value of the wrong kind is reported
// with the kind the getter asked for (`kind` is set only by the getters).
[[noreturn]] void raise_engine_error(const EngineError& error, std::string_view feature_name,
                                     std::optional<ValueKind> kind = std::nullopt) {
  if (error.kind == EngineError::Kind::FeatureNotFoundWithName)
    raise_with_text(feature_not_found_exception_type(), not_found_message(error.name));
  if (kind && error.kind == EngineError::Kind::DcTypeMismatch)
    raise_with_text(value_type_mismatch_exception_type(), wrong_kind_message(feature_name, *kind));
  raise_with_text(selvex_exception_type(), selvex::fmt_display_engine_error(error));
}

template <typename T>
T value_or_raise(selvex::Result<T, EngineError>&& result, std::string_view feature_name,
                 ValueKind kind) {
  if (!result.ok()) raise_engine_error(result.error(), feature_name, kind);
  return std::move(result).value();
}

// PartialLoadException(message, Selvex over the partial engine, {member: error}).
// The dict is built first; the tuple and the inner Selvex are made as the
// exception is raised.
[[noreturn]] void raise_partial_load(selvex::InitError&& error) {
  Ref errors = new_ref(PyDict_New());
  for (const auto& [member, text] : error.errors) {
    Ref key = new_str(member);
    Ref value = new_str(text);
    dict_set_or_fail(errors.get(), key.get(), value.get());
  }
  Ref message = new_str(selvex::fmt_display_init_error(error));
  Ref inner = create(SelvexRecord{std::move(*error.engine)});
  Ref args = new_ref(PyTuple_Pack(3, message.get(), inner.get(), errors.get()));
  // A tuple value becomes the exception's arguments, item by item.
  PyErr_SetObject(partial_load_exception_type(), args.get());
  throw PyErrorPending{};
}

SelvexRecord construct(std::string_view path) {
  auto loaded = load_from_path(path, selvex::kDefaultDecisionMakers);
  if (loaded.ok()) return SelvexRecord{std::move(loaded).value()};
  selvex::InitError& error = loaded.error();
  if (error.kind == selvex::InitError::Kind::PartialLoad && error.engine)
    raise_partial_load(std::move(error));
  raise_with_text(selvex_init_exception_type(),
                  "Selvex initialization failed: " + selvex::fmt_display_init_error(error));
}

Ref choose(const SelvexRecord& self, std::string_view feature_name, const PyContextRecord& ctx) {
  // A Python Decision keeps no events, so none is built; its texts are
  // copied once, straight from the engine into the object.
  auto decision = choose_view(self.engine, feature_name, ctx.context);
  if (!decision.ok()) raise_engine_error(decision.error(), feature_name);
  return new_decision_object(std::move(decision).value());
}

Ref choose_all(const SelvexRecord& self, const PyContextRecord& ctx,
               std::optional<std::string_view> identifier_type) {
  selvex::ChooseAllMap results =
      pyselvex::choose_all(self.engine, ctx.context, identifier_type, /*with_events=*/false);
  // Experiments whose decision failed are left out, silently.
  selvex::DecisionMap decisions;
  decisions.reserve(results.size());
  for (auto& [name, result] : results) {
    if (result.ok()) decisions.emplace(name, std::move(result).value());
  }
  return decision_map_into_dict(std::move(decisions));
}

bool get_bool(const SelvexRecord& self, std::string_view feature_name, const PyContextRecord& ctx) {
  return value_or_raise(pyselvex::get_bool(self.engine, feature_name, ctx.context), feature_name,
                        ValueKind::Boolean);
}

long long get_int(const SelvexRecord& self, std::string_view feature_name,
                  const PyContextRecord& ctx) {
  return value_or_raise(pyselvex::get_int(self.engine, feature_name, ctx.context), feature_name,
                        ValueKind::Integer);
}

double get_float(const SelvexRecord& self, std::string_view feature_name,
                 const PyContextRecord& ctx) {
  return value_or_raise(pyselvex::get_float(self.engine, feature_name, ctx.context), feature_name,
                        ValueKind::Float);
}

std::string get_string(const SelvexRecord& self, std::string_view feature_name,
                       const PyContextRecord& ctx) {
  return value_or_raise(pyselvex::get_string(self.engine, feature_name, ctx.context),
                        feature_name, ValueKind::String);
}

Ref get_map(const SelvexRecord& self, std::string_view feature_name, const PyContextRecord& ctx) {
  selvex::JsonObject object = value_or_raise(
      pyselvex::get_map(self.engine, feature_name, ctx.context), feature_name, ValueKind::Map);
  return json_value_to_py(selvex::JsonValue(std::move(object)));
}

Ref all_values(const SelvexRecord& self, const PyContextRecord& ctx) {
  return decision_map_into_dict(pyselvex::all_values(self.engine, ctx.context));
}

Ref get_feature(const SelvexRecord& self, std::string_view feature_name) {
  auto feature = pyselvex::get_feature(self.engine, feature_name);
  if (!feature.ok()) raise_engine_error(feature.error(), feature_name);
  return new_feature_object(feature_record_of(*feature.value()));
}

PyTypeObject* SelvexRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] { return make_class<SelvexRecord>({
      .methods = {method<&choose, "choose", "feature_name", "ctx">(),
                  method<&choose_all, "choose_all", "ctx", "identifier_type">(),
                  method<&get_bool, "get_bool", "feature_name", "ctx">(),
                  method<&get_int, "get_int", "feature_name", "ctx">(),
                  method<&get_float, "get_float", "feature_name", "ctx">(),
                  method<&get_string, "get_string", "feature_name", "ctx">(),
                  method<&get_map, "get_map", "feature_name", "ctx">(),
                  method<&all_values, "all_values", "ctx">(),
                  method<&get_feature, "get_feature", "feature_name">()},
      .getters = {},
      .constructor = constructor<&construct, "path">(),
  }); });
}

}  // namespace

bool add_selvex_class(PyObject* module) {
  // The type is made here, during import; a failure to make it is reported
  // as the internal failure by make_class.
  PyTypeObject* type = nullptr;
  PyObject* failed = call_boundary([&]() -> PyObject* {
    type = SelvexRecord::type();
    return Py_NewRef(Py_None);
  });
  if (failed == nullptr) return false;
  Py_DECREF(failed);
  return add_class(module, SelvexRecord::kClassName, type);
}

}  // namespace pyselvex
