/*
 * Converts one loaded feature's configuration into a tree of Python dicts, lists and scalars.
 * write_feature fills the top-level dict and hands each nested record to its own writer: metadata,
 * variant set, variants, parents, targeting and overrides. Each writer fills a DictWriter and
 * returns the finished Ref. Targeting recurses through write_targeting, and parents recurse
 * through write_optional_feature and write_variant_set in turn. A failed dict insertion or value
 * write throws WriterFailure from where it happened, and only feature_config_dict catches it.
 */
#include "config_dicts.h"

#include <string_view>
#include <utility>
#include <variant>

#include "selvex/context.h"
#include "selvex/targeting.h"
#include "to_python.h"

namespace pyselvex {

namespace {

using selvex::ContextField;
using selvex::FeatureConfig;
using selvex::FeatureMetadata;
using selvex::JsonValue;
using selvex::TargetingExpr;
using selvex::VariantSet;

// A failed insertion anywhere in the tree. Thrown from the leaf that failed
// and caught once, at feature_config_dict, so that every writer passes the
// first failure up unchanged without checking at each level.
struct WriterFailure {
  std::string text;
};

// Unwraps a result from the writer of values and turns its error into a WriterFailure, so callers
// can use the Ref directly inside a set chain.
Ref value_or_fail(selvex::Result<Ref, std::string>&& written) {
  if (!written.ok()) throw WriterFailure{std::move(written).error()};
  return std::move(written).value();
}

// One dict being filled, key by key, in the order of the calls.
class DictWriter {
 public:
  DictWriter() : dict_(new_ref(PyDict_New())) {}

  // Makes a fresh str key for each call. A failed insertion throws at once, so in a chain the keys
  // after the failing one are never set. Returning *this lets the record writers chain calls and
  // end with take.
  DictWriter& set(std::string_view key, Ref value) {
    Ref key_object = to_python(key);
    auto inserted = dict_set(dict_.get(), key_object.get(), value.get());
    if (!inserted.ok()) throw WriterFailure{std::move(inserted).error()};
    return *this;
  }
  // Moves the dict out; the writer holds no dict afterwards, so take ends each chain.
  Ref take() { return std::move(dict_); }

 private:
  Ref dict_;
};

// Python's None, used for every absent optional field and for fields that do not apply to the
// feature's kind.
Ref none() { return Ref::borrow(Py_None); }

Ref new_list() { return new_ref(PyList_New(0)); }
// Unlike dict insertion, a failed append does not become an error result: the pending Python
// exception is cleared and InternalFailure passes through feature_config_dict uncaught.
void append(PyObject* list, Ref item) {
  if (PyList_Append(list, item.get()) != 0) {
    PyErr_Clear();
    throw InternalFailure("Python API call failed");
  }
}

// Routes the value writer's failure into WriterFailure, so one bad value ends the whole
// conversion.
Ref write_value_json(const JsonValue& value) { return value_or_fail(write_value(value)); }

Ref write_value_type(selvex::ValueType type) {
  return to_python(selvex::fmt_debug_value_type(type));
}

Ref write_context_field(const ContextField& field) {
  return to_python(selvex::context_field_name(field));
}

// A stored bound (thousandths) back as a fraction, computed in single
// precision as it was read: 100 gives 0.10000000149011612, not 0.1.
double bound_fraction(uint16_t thousandths) {
  // The division happens in float, so 1000 gives exactly 1.0 and 0 gives 0.0, while other bounds
  // keep float rounding after widening.
  float quotient = static_cast<float>(thousandths) / 1000.0f;
  return static_cast<double>(quotient);
}

// ---- Targeting expressions ----

Ref write_targeting(const TargetingExpr& expr);

// Keeps the items' order; an empty item list gives an empty Python list.
Ref write_targeting_list(const selvex::ExprList& items) {
  Ref list = new_list();
  for (const TargetingExpr& item : items) append(list.get(), write_targeting(item));
  return list;
}

// The shared payload shape of the comparison nodes; value_key is "value" for one value and
// "values" for a list.
Ref write_field_value(const ContextField& field, const char* value_key, Ref value) {
  return DictWriter()
      .set("field", write_context_field(field))
      .set(value_key, std::move(value))
      .take();
}

Ref write_targeting(const TargetingExpr& expr) {
  // The op name becomes the single key of the returned dict, and the node's kind decides the
  // payload beneath it.
  std::string_view op = selvex::targeting_op_name(expr.op());
  Ref payload = std::visit(
      [](const auto& node) -> Ref {
        using Node = std::decay_t<decltype(node)>;
        // All and Any have the same shape, a list of child expressions, so one branch serves both.
        if constexpr (std::is_same_v<Node, TargetingExpr::All> ||
                      std::is_same_v<Node, TargetingExpr::Any>) {
          return write_targeting_list(node.items);
        } else if constexpr (std::is_same_v<Node, TargetingExpr::Not>) {
          // Not's payload is its child's own one-key dict, not a one-element list.
          return write_targeting(*node.item);
        } else if constexpr (std::is_same_v<Node, TargetingExpr::Eq>) {
          // Eq holds either one value or many. Many values become a "values" list in configured
          // order, each written through the writer of values.
          if (const auto* one = std::get_if<selvex::EqOne>(&node.eq))
            return write_field_value(one->field, "value", write_value_json(one->value));
          const auto& many = std::get<selvex::EqMany>(node.eq);
          Ref values = new_list();
          for (const JsonValue& value : many.values) append(values.get(), write_value_json(value));
          return write_field_value(many.field, "values", std::move(values));
        } else if constexpr (std::is_same_v<Node, TargetingExpr::Ne>) {
          return write_field_value(node.field, "value", write_value_json(node.value));
        } else {
          // GT, LT, GE, LE: the threshold is a double, so 10 is written 10.0.
          return write_field_value(node.field, "value", to_python(node.value));
        }
      },
      expr.node);
  // For example, All over two Eq nodes becomes {all-op: [{eq-op: {"field": ..., "value": ...}},
  // {eq-op: {...}}]}.
  return DictWriter().set(op, std::move(payload)).take();
}

Ref write_optional_targeting(const std::optional<TargetingExpr>& expr) {
  return expr ? write_targeting(*expr) : none();
}

// One dict per rule, in rule order; each maps variant name to expression.
Ref write_overrides(const std::optional<std::vector<selvex::OverrideRule>>& overrides) {
  // Absent overrides give None, while a present but empty rule list gives [].
  if (!overrides) return none();
  Ref list = new_list();
  for (const selvex::OverrideRule& rule : *overrides) {
    DictWriter entries;
    // Each entry's variant name becomes a key of the rule's dict.
    for (const selvex::OverrideEntry& entry : rule)
      entries.set(entry.variant, write_targeting(entry.expr));
    append(list.get(), entries.take());
  }
  return list;
}

// ---- Records ----

Ref write_metadata(const FeatureMetadata& metadata) {
  // Only these five metadata fields are written, in this order.
  return DictWriter()
      .set("id", to_python(metadata.id))
      .set("name", to_python(metadata.name))
      .set("enabled", to_python(metadata.enabled))
      .set("version", to_python(metadata.version))
      .set("owner", to_python(metadata.owner))
      .take();
}

Ref write_variants(const std::vector<selvex::Variant>& variants) {
  Ref list = new_list();
  for (const selvex::Variant& variant : variants) {
    append(list.get(), DictWriter()
                           .set("name", to_python(variant.name))
                           .set("range_start", to_python(bound_fraction(variant.range_start)))
                           .set("range_end", to_python(bound_fraction(variant.range_end)))
                           .take());
  }
  return list;
}

// Declared ahead because write_optional_feature and write_variant_set call each other through
// holdout and mutex_group.
Ref write_variant_set(const VariantSet& set);

// A parent as {"RangeVariant": {...}} or {"DynamicConfig": {...}}.
Ref write_optional_feature(const selvex::FeaturePtr& parent) {
  if (!parent) return none();
  // An experiment parent carries its whole record. Any other parent is read as a dynamic
  // configuration.
  if (const selvex::RangeVariant* experiment = parent->as_experiment()) {
    Ref inner = DictWriter()
                    .set("metadata", write_metadata(experiment->metadata))
                    .set("emit_event", to_python(experiment->emit_event))
                    .set("variant_set", write_variant_set(experiment->variant_set))
                    .set("enabled", to_python(experiment->enabled))
                    .set("targeting", write_optional_targeting(experiment->targeting))
                    .set("overrides", write_overrides(experiment->overrides))
                    .take();
    return DictWriter().set("RangeVariant", std::move(inner)).take();
  }
  const selvex::DynamicConfig& config = *parent->as_dynamic_config();
  Ref inner = DictWriter()
                  .set("metadata", write_metadata(config.metadata))
                  .set("value", write_value_json(config.value))
                  .set("value_type", write_value_type(config.value_type))
                  .take();
  return DictWriter().set("DynamicConfig", std::move(inner)).take();
}

// Holdout and mutex_group each recurse into a full parent dict or give None.
Ref write_variant_set(const VariantSet& set) {
  return DictWriter()
      .set("start_ts", to_python(set.start_ts))
      .set("stop_ts", to_python(set.stop_ts))
      .set("shuffle_version", to_python(set.shuffle_version))
      .set("bucket_val", write_context_field(set.bucket_val))
      .set("variants", write_variants(set.variants))
      .set("holdout", write_optional_feature(set.holdout))
      .set("mutex_group", write_optional_feature(set.mutex_group))
      .take();
}

// Both kinds of feature yield the same twelve keys in the same order; fields that do not apply to
// a kind are None, or false for emit_event.
Ref write_feature(const FeatureConfig& feature) {
  const FeatureMetadata& metadata = feature.metadata();
  // Held in a variable because the chain continues differently for each kind below.
  DictWriter top;
  top.set("id", to_python(metadata.id))
      .set("name", to_python(metadata.name))
      .set("enabled", to_python(metadata.enabled))
      .set("type", to_python(feature.type_text()))
      .set("version", to_python(metadata.version))
      .set("owner", to_python(metadata.owner));
  if (const selvex::RangeVariant* experiment = feature.as_experiment()) {
    top.set("emit_event", to_python(experiment->emit_event))
        .set("value", none())
        .set("value_type", none())
        .set("targeting", write_optional_targeting(experiment->targeting))
        .set("overrides", write_overrides(experiment->overrides))
        .set("variant_set", write_variant_set(experiment->variant_set));
  } else {
    const selvex::DynamicConfig& config = *feature.as_dynamic_config();
    // A dynamic configuration has no emit_event of its own, so false is written.
    top.set("emit_event", to_python(false))
        .set("value", write_value_json(config.value))
        .set("value_type", write_value_type(config.value_type))
        .set("targeting", none())
        .set("overrides", none())
        .set("variant_set", none());
  }
  return top.take();
}

}  // namespace

// Only WriterFailure is caught; InternalFailure from a failed append and any other exception pass
// through to the caller.
selvex::Result<Ref, std::string> feature_config_dict(const FeatureConfig& feature) {
  try {
    return write_feature(feature);
  } catch (WriterFailure& failure) {
    return selvex::make_err(std::move(failure.text));
  }
}

}  // namespace pyselvex
