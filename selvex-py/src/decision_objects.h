// The raising interface's two value holders, Decision and Feature.
//
// A Decision is the Python form of one engine decision; a Feature describes a
// loaded feature. Each object is built once from its record, owns copies of
// everything in it, and never changes: its attributes are read-only, and
// neither class has methods or a constructor of its own (calling the class
// raises TypeError "No constructor defined").
//
// Decision.value is written once, when the record is built, by the writer of
// values into Python objects (integers stay int); every read returns that
// same object, and so does every read of feature_name and variant_name: those
// are the strs of the engine object's NameStrs, shared by all its decisions.
// Every other attribute read builds a new object (event_data a new list each
// time). The engine's events are not kept.
//
// Everything here runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "frame.h"
#include "selvex/decision.h"
#include "selvex/feature.h"

namespace pyselvex {

// The Python strs of one engine's feature and variant names, each made once,
// when a decision first needs it, and shared from then on by every Decision
// and result dict of that engine. Found by the address of the engine's own
// text, which neither moves nor changes while the engine lives: a NameStrs
// serves one engine and is kept beside it (the Selvex object holds both).
// Holds one reference to each str, at most one per text of the engine, so
// it stays bounded by the engine's size.
class NameStrs {
 public:
  NameStrs() = default;
  NameStrs(NameStrs&&) noexcept = default;
  NameStrs& operator=(NameStrs&&) noexcept = default;
  NameStrs(const NameStrs&) = delete;
  NameStrs& operator=(const NameStrs&) = delete;

  // A new reference to the str of `text`, an engine-owned text.
  Ref of(const std::string& text);

 private:
  struct Slot {
    const std::string* text = nullptr;  // null: empty
    Ref str;
  };
  void grow();
  std::vector<Slot> slots_;  // power-of-two size, at most half full
  size_t used_ = 0;
};

struct DecisionRecord {
  static constexpr char kClassName[] = "Decision";
  static PyTypeObject* type();

  Ref variant_name;  // a str, or None
  uint32_t feature_id = 0;
  Ref feature_name;  // a str
  uint32_t feature_version = 0;
  Ref value;                                   // never null: None at least
  std::optional<std::string_view> value_type;  // static display text ("integer", ...)
  std::vector<std::string> event_data;

  // The value may be a dict the caller changes to hold this Decision: the
  // class takes part in cycle collection. A cleared value reads as None.
  int traverse(visitproc visit, void* arg) const { return value.traverse(visit, arg); }
  void clear() { value = Ref::borrow(Py_None); }
};

struct FeatureRecord {
  static constexpr char kClassName[] = "Feature";
  static PyTypeObject* type();

  uint32_t id = 0;
  uint32_t version = 0;
  std::string name;
  std::string bucket_val;  // "" for a dynamic configuration
  uint64_t start_ts = 0;
  uint64_t stop_ts = 0;
  std::string owner;
  bool emit_event = false;
};

// A new Decision object whose record is built in place from the view: its
// names from `names` (of the engine that made the view), event_data moved,
// the value written by the writer of values (None when that fails). What
// Selvex.choose returns.
Ref new_decision_object(selvex::DecisionView&& view, NameStrs& names);

// A new dict from feature name to a new Decision, one per view; the views'
// exposure texts are moved out.
Ref decision_dict(std::span<selvex::DecisionView> views, NameStrs& names);

// The Feature record of a loaded feature; the feature is only read.
FeatureRecord feature_record_of(const selvex::FeatureConfig& feature);

Ref new_feature_object(FeatureRecord record);

}  // namespace pyselvex
