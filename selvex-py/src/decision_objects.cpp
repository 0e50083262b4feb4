/*
 * Defines the Python classes Decision and Feature with one read-only attribute per record field,
 * and builds their objects from engine decisions and loaded features. NameStrs caches one Python
 * str per engine-owned text in an open-addressed table keyed by the text's address, so all
 * decisions share name objects. new_decision_object writes the value and fetches the names before
 * creating the object. decision_dict does this per view and keys its dict by the same cached strs.
 * feature_record_of copies a feature's metadata and, for experiments only, its variant-set fields.
 */
#include "decision_objects.h"

#include <utility>

#include "to_python.h"

namespace pyselvex {

namespace {

Ref decision_variant_name(const DecisionRecord& self) { return self.variant_name; }
uint32_t decision_feature_id(const DecisionRecord& self) { return self.feature_id; }
Ref decision_feature_name(const DecisionRecord& self) { return self.feature_name; }
uint32_t decision_feature_version(const DecisionRecord& self) { return self.feature_version; }
Ref decision_value(const DecisionRecord& self) { return self.value; }
std::optional<std::string_view> decision_value_type(const DecisionRecord& self) {
  return self.value_type;
}
Ref decision_event_data(const DecisionRecord& self) { return to_python(self.event_data); }

uint32_t feature_id(const FeatureRecord& self) { return self.id; }
uint32_t feature_version(const FeatureRecord& self) { return self.version; }
std::string_view feature_name(const FeatureRecord& self) { return self.name; }
std::string_view feature_bucket_val(const FeatureRecord& self) { return self.bucket_val; }
uint64_t feature_start_ts(const FeatureRecord& self) { return self.start_ts; }
uint64_t feature_stop_ts(const FeatureRecord& self) { return self.stop_ts; }
std::string_view feature_owner(const FeatureRecord& self) { return self.owner; }
bool feature_emit_event(const FeatureRecord& self) { return self.emit_event; }

}  // namespace

// The function-local static keeps the built class for later calls; only attributes are registered,
// with no methods.
PyTypeObject* DecisionRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] {
    return make_class<DecisionRecord>({
        .methods = {},
        .getters = {attribute<&decision_variant_name, "variant_name">(),
                    attribute<&decision_feature_id, "feature_id">(),
                    attribute<&decision_feature_name, "feature_name">(),
                    attribute<&decision_feature_version, "feature_version">(),
                    attribute<&decision_value, "value">(),
                    attribute<&decision_value_type, "value_type">(),
                    attribute<&decision_event_data, "event_data">()},
    });
  });
}

PyTypeObject* FeatureRecord::type() {
  static PyTypeObject* type = nullptr;
  return type_once(type, [] {
    return make_class<FeatureRecord>({
        .methods = {},
        .getters = {attribute<&feature_id, "id">(), attribute<&feature_version, "version">(),
                    attribute<&feature_name, "name">(),
                    attribute<&feature_bucket_val, "bucket_val">(),
                    attribute<&feature_start_ts, "start_ts">(),
                    attribute<&feature_stop_ts, "stop_ts">(), attribute<&feature_owner, "owner">(),
                    attribute<&feature_emit_event, "emit_event">()},
    });
  });
}

namespace {

// Decision.value: every experiment's value is null, so the writer runs for
// dynamic configurations only; a failure there leaves the value None.
Ref decision_value(const selvex::JsonValue& value) {
  // A null value skips the writer and gives None directly.
  if (value.is_null()) return Ref::borrow(Py_None);
  auto written = write_value(value);
  // The writer's error text is discarded; the Decision still gets built, with None as its value.
  return written.ok() ? std::move(written).value() : Ref::borrow(Py_None);
}

}  // namespace

Ref NameStrs::of(const std::string& text) {
  // Grows before an insert would make the table more than half full. With 64 slots and 32 used,
  // 2*33 = 66 > 64, so it grows to 128. An empty table grows to 64 on the first call.
  if (2 * (used_ + 1) > slots_.size()) grow();
  // Masking works as a modulo because the slot count is a power of two.
  const size_t mask = slots_.size() - 1;
  const uint64_t address = reinterpret_cast<uintptr_t>(&text);
  // Drops the address's four low bits, multiplies by a fixed 64-bit constant, shifts down 20 bits
  // and masks to a slot index.
  size_t i = size_t((address >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask;
  // Linear probing stops at an empty slot, and one always exists because the table is kept at most
  // half full.
  for (; slots_[i].text != nullptr; i = (i + 1) & mask) {
    // Matching is by address, not by contents, so two distinct engine strings with equal text get
    // separate strs.
    if (slots_[i].text == &text) return slots_[i].str;
  }
  // On a miss the new str goes into the empty slot where probing stopped; the slot keeps one
  // reference and the caller gets another.
  Ref str = to_python(std::string_view(text));
  slots_[i].text = &text;
  slots_[i].str = str;
  ++used_;
  return str;
}

void NameStrs::grow() {
  // Sizes go 64, 128, 256 and so on, which keeps the power-of-two size that the mask needs.
  std::vector<Slot> bigger(slots_.empty() ? 64 : 2 * slots_.size());
  std::vector<Slot> old = std::exchange(slots_, std::move(bigger));
  // Recounted while the old entries are reinserted below.
  used_ = 0;
  const size_t mask = slots_.size() - 1;
  for (Slot& slot : old) {
    if (slot.text == nullptr) continue;
    const uint64_t address = reinterpret_cast<uintptr_t>(slot.text);
    // The same hash as in of, under the new mask, so later lookups find the moved entries.
    size_t i = size_t((address >> 4) * 0x9E3779B97F4A7C15ull >> 20) & mask;
    while (slots_[i].text != nullptr) i = (i + 1) & mask;
    slots_[i] = std::move(slot);
    ++used_;
  }
}

Ref new_decision_object(selvex::DecisionView&& view, NameStrs& names) {
  // The value and the names come first, so that a failure there leaves
  // nothing half built.
  Ref value = decision_value(*view.value);
  const selvex::FeatureMetadata& feature = *view.feature;
  // A decision without a variant gets None as its variant_name.
  Ref variant = view.variant ? names.of(*view.variant) : Ref::borrow(Py_None);
  Ref name = names.of(feature.name);
  return create_with<DecisionRecord>([&] {
    return DecisionRecord{std::move(variant),
                          feature.id,
                          std::move(name),
                          feature.version,
                          std::move(value),
                          view.value_type ? std::optional<std::string_view>(
                                                selvex::fmt_display_value_type(*view.value_type))
                                          : std::nullopt,
                          std::move(view.event_data)};
  });
}

// Each key is the cached str of the feature name, so it is the same object as that Decision's
// feature_name.
Ref decision_dict(std::span<selvex::DecisionView> views, NameStrs& names) {
  Ref dict = new_ref(PyDict_New());
  for (selvex::DecisionView& view : views) {
    Ref key = names.of(view.feature->name);
    // The view is moved from, so its event_data is gone after this call.
    Ref object = new_decision_object(std::move(view), names);
    dict_set_or_fail(dict.get(), key.get(), object.get());
  }
  return dict;
}

// A dynamic configuration keeps the record's defaults: empty bucket_val, zero timestamps and
// emit_event false.
FeatureRecord feature_record_of(const selvex::FeatureConfig& feature) {
  FeatureRecord record;
  const selvex::FeatureMetadata& metadata = feature.metadata();
  record.id = metadata.id;
  record.version = metadata.version;
  record.name = metadata.name;
  record.owner = metadata.owner;
  if (const selvex::RangeVariant* experiment = feature.as_experiment()) {
    // Copied, since the record owns its text.
    record.bucket_val = std::string(selvex::context_field_name(experiment->variant_set.bucket_val));
    record.start_ts = experiment->variant_set.start_ts;
    record.stop_ts = experiment->variant_set.stop_ts;
    record.emit_event = experiment->emit_event;
  }
  return record;
}

Ref new_feature_object(FeatureRecord record) { return create(std::move(record)); }

}  // namespace pyselvex
