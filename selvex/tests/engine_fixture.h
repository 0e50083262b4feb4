// Small builders for engines made in code (no document), shared by the
// engine, decision-maker and loader tests.
#pragma once

#include <charconv>
#include <memory>
#include <string>
#include <vector>

#include "selvex/engine.h"
#include "selvex/load.h"

namespace selvex::fixture {

inline std::vector<DecisionMaker> default_stages() {
  return parse_decision_makers(kDefaultDecisionMakers).value();
}

// An enabled experiment bucketed by user_id, shuffle version 0.
inline RangeVariant experiment(uint32_t id, std::string name, std::vector<Variant> variants,
                               bool emit_event = false) {
  RangeVariant e;
  e.metadata = FeatureMetadata{id, std::move(name), true, 1, "team"};
  e.enabled = true;
  e.emit_event = emit_event;
  e.variant_set.bucket_val = ContextFieldKind::UserId;
  e.variant_set.variants = std::move(variants);
  return e;
}

// One variant over every bucket.
inline std::vector<Variant> everyone(std::string name) {
  return {Variant{std::move(name), 0, 1000}};
}

// Variants b0 .. b999 of one bucket each, so the variant name is the bucket.
inline std::vector<Variant> one_bucket_variants() {
  std::vector<Variant> variants;
  variants.reserve(1000);
  for (uint16_t b = 0; b < 1000; ++b) {
    // Written with to_chars: "b" + std::to_string(b) trips a false -Wrestrict
    // of GCC 12 at -O3.
    char name[8] = {'b'};
    char* end = std::to_chars(name + 1, name + sizeof name, b).ptr;
    variants.push_back(Variant{std::string(name, end), b, uint16_t(b + 1)});
  }
  return variants;
}

inline DynamicConfig dynamic_config(uint32_t id, std::string name, JsonValue value,
                                    ValueType type) {
  DynamicConfig c;
  c.metadata = FeatureMetadata{id, std::move(name), false, 3, "team"};
  c.value = std::move(value);
  c.value_type = type;
  return c;
}

inline FeaturePtr share(RangeVariant e) {
  return std::make_shared<const FeatureConfig>(std::move(e));
}

inline Engine make_engine(std::vector<FeatureConfig> features,
                          std::vector<DecisionMaker> stages = default_stages()) {
  FeatureList list;
  for (FeatureConfig& f : features) list.emplace_back(std::move(f));
  return Engine(std::move(list), std::move(stages));
}

inline TargetingExpr eq(ContextField field, JsonValue value) {
  return TargetingExpr{TargetingExpr::Eq{EqOne{std::move(field), std::move(value)}}};
}

inline Context user(std::string id) {
  Context c;
  c.user_id = std::move(id);
  return c;
}

// The kind numbers (first "::::" field) of a decision's exposures.
inline std::vector<std::string> kinds(const Decision& d) {
  std::vector<std::string> out;
  for (const std::string& text : d.event_data) out.push_back(text.substr(0, text.find("::::")));
  return out;
}

// The feature name (third "::::" field) of each exposure.
inline std::vector<std::string> exposed_features(const Decision& d) {
  std::vector<std::string> out;
  for (const std::string& text : d.event_data) {
    size_t a = text.find("::::");
    a = text.find("::::", a + 4) + 4;
    out.push_back(text.substr(a, text.find("::::", a) - a));
  }
  return out;
}

}  // namespace selvex::fixture
