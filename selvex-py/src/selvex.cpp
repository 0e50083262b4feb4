// The class Selvex: the raising interface. A thin adaptor over the engine:
// each method converts its arguments (the frame), makes its engine call, and
// turns the outcome into a plain Python value, a Decision or Feature object,
// or one of the module's exceptions.
//
// A Selvex owns one engine, complete or partially loaded, and never changes;
// its methods only read it. Every call holds the interpreter lock throughout.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "decision_objects.h"
#include "frame.h"
#include "loading.h"
#include "module.h"
#include "py_context.h"
#include "selvex/engine.h"
#include "selvex/load.h"
#include "to_python.h"

namespace pyselvex {

namespace {

using selvex::EngineError;
using selvex::Events;

// The kinds a typed getter asks for, by the word its ValueTypeMismatchException
// message uses.
enum class ValueKind : uint8_t { Boolean, Integer, Float, String, Map };

constexpr std::string_view kKindWords[] = {"boolean", "integer", "float", "string", "map"};

// "Feature \"<name>\" not of <kind> type."
std::string wrong_kind_message(std::string_view feature_name, ValueKind kind) {
  std::string text = "Feature \"";
  text.append(feature_name);
  text.append("\" not of ");
  text.append(kKindWords[size_t(kind)]);
  text.append(" type.");
  return text;
}

// "Feature \"<name>\" not found." (the engine's own text has no final period).
std::string not_found_message(std::string_view feature_name) {
  std::string text = "Feature \"";
  text.append(feature_name);
  text.append("\" not found.");
  return text;
}

// The features that `choose` found, by the identity of the name str it was
// given: a service names its features with the same str objects (literals,
// constants) call after call, so the engine's lookup by text runs once per
// str. A kept str is held by a reference of its own, so its address stands
// for its text for as long as it is kept; only exact strs are kept (their
// text cannot change). A small direct-mapped table: a str that collides
// with another replaces it, so what it holds stays bounded.
class FeaturesByStr {
 public:
  const selvex::FeatureConfig* find(PyObject* name) const {
    const Slot& slot = slots_[slot_of(name)];
    return slot.name.get() == name ? slot.feature : nullptr;
  }
  void keep(PyObject* name, const selvex::FeatureConfig* feature) {
    if (!PyUnicode_CheckExact(name)) return;
    Slot& slot = slots_[slot_of(name)];
    slot.feature = feature;
    slot.name = Ref::borrow(name);
  }

 private:
  static constexpr int kSlotBits = 6;
  static size_t slot_of(PyObject* name) {
    return size_t(((reinterpret_cast<uintptr_t>(name) >> 4) * 0x9E3779B97F4A7C15ull) >>
                  (64 - kSlotBits));
  }
  struct Slot {
    Ref name;
    const selvex::FeatureConfig* feature = nullptr;
  };
  std::array<Slot, size_t{1} << kSlotBits> slots_;
};

struct SelvexRecord {
  static constexpr char kClassName[] = "Selvex";
  static PyTypeObject* type();

  selvex::Engine engine;
  // The strs of the engine's names, made as decisions need them. Declared
  // after the engine, so destroyed before it.
  mutable NameStrs names = {};
  mutable FeaturesByStr features_by_str = {};
};

// Raises `type` with one str argument; the text may hold any byte (a
// feature name from Python can carry a NUL), so it does not go through a C
// string.
[[noreturn]] void raise_with_text(PyObject* type, std::string_view text) {
  Ref message = to_python(text);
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
[[noreturn]] void raise_partial_load(selvex::LoadedEngine&& loaded) {
  Ref errors = new_ref(PyDict_New());
  for (const auto& [member, text] : loaded.errors) {
    Ref key = to_python(member);
    Ref value = to_python(text);
    dict_set_or_fail(errors.get(), key.get(), value.get());
  }
  Ref message = to_python(selvex::fmt_display_partial_load(loaded));
  Ref inner = create(SelvexRecord{std::move(loaded.engine)});
  Ref args = new_ref(PyTuple_Pack(3, message.get(), inner.get(), errors.get()));
  // A tuple value becomes the exception's arguments, item by item.
  PyErr_SetObject(partial_load_exception_type(), args.get());
  throw PyErrorPending{};
}

SelvexRecord construct(std::string_view path) {
  auto loaded = load_from_path(path, selvex::kDefaultDecisionMakers);
  if (!loaded.ok()) {
    raise_with_text(
        selvex_init_exception_type(),
        "Selvex initialization failed: " + selvex::fmt_display_init_error(loaded.error()));
  }
  if (loaded->partial()) raise_partial_load(std::move(loaded).value());
  return SelvexRecord{std::move(loaded->engine)};
}

// A Python Decision keeps no events, so none is built; its texts are copied
// once, straight from the engine into the object.
Ref choose(const SelvexRecord& self, const Str& feature_name, const PyContextRecord& ctx) {
  const selvex::FeatureConfig* feature = self.features_by_str.find(feature_name.object);
  if (feature == nullptr) {
    auto found = self.engine.find_feature(feature_name.text);
    if (!found.ok()) raise_engine_error(found.error(), feature_name.text);
    feature = found.value();
    self.features_by_str.keep(feature_name.object, feature);
  }
  auto decision = self.engine.decide(*feature, ctx.context, Events::Skip);
  if (!decision.ok()) raise_engine_error(decision.error(), feature_name.text);
  return new_decision_object(std::move(decision).value(), self.names);
}

// Experiments whose decision failed are left out, silently.
Ref choose_all(const SelvexRecord& self, const PyContextRecord& ctx,
               std::optional<std::string_view> identifier_type) {
  auto entries =
      self.engine.choose_all(ctx.context, identifier_field(identifier_type), Events::Skip);
  std::vector<selvex::DecisionView> decided;
  decided.reserve(entries.size());
  for (auto& entry : entries) {
    if (entry.decision.ok()) decided.push_back(std::move(entry.decision).value());
  }
  return decision_dict(decided, self.names);
}

bool get_bool(const SelvexRecord& self, std::string_view feature_name, const PyContextRecord& ctx) {
  return value_or_raise(self.engine.get_bool(feature_name, ctx.context), feature_name,
                        ValueKind::Boolean);
}

long long get_int(const SelvexRecord& self, std::string_view feature_name,
                  const PyContextRecord& ctx) {
  return value_or_raise(self.engine.get_int(feature_name, ctx.context), feature_name,
                        ValueKind::Integer);
}

double get_float(const SelvexRecord& self, std::string_view feature_name,
                 const PyContextRecord& ctx) {
  return value_or_raise(self.engine.get_float(feature_name, ctx.context), feature_name,
                        ValueKind::Float);
}

std::string_view get_string(const SelvexRecord& self, std::string_view feature_name,
                            const PyContextRecord& ctx) {
  return value_or_raise(self.engine.get_string(feature_name, ctx.context), feature_name,
                        ValueKind::String);
}

// Every number becomes a float here, at every depth (unlike PySelvex.get_map).
Ref get_map(const SelvexRecord& self, std::string_view feature_name, const PyContextRecord& ctx) {
  const selvex::JsonObject* object =
      value_or_raise(self.engine.get_map(feature_name, ctx.context), feature_name, ValueKind::Map);
  return json_value_to_py(*object);
}

Ref all_values(const SelvexRecord& self, const PyContextRecord& ctx) {
  auto values = self.engine.get_all_values(ctx.context, Events::Skip);
  return decision_dict(values, self.names);
}

Ref get_feature(const SelvexRecord& self, std::string_view feature_name) {
  auto feature = self.engine.find_feature(feature_name);
  if (!feature.ok()) raise_engine_error(feature.error(), feature_name);
  return new_feature_object(feature_record_of(*feature.value()));
}

PyTypeObject* SelvexRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] {
    return make_class<SelvexRecord>({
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
    });
  });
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
