// The loaded, read-only form of one feature of a configuration.
//
// A FeatureConfig is either an experiment (RangeVariant: variants that own
// ranges of the 1000 buckets, with optional holdout and mutex-group parents,
// targeting and override rules) or a dynamic configuration (DynamicConfig:
// one typed JSON value). Feature construction (construct.h) builds every
// FeatureConfig whole during loading; after that nothing changes it.
//
// Ownership: a FeatureConfig owns its texts, expressions, value and variants;
// the lists inside expressions are immutable and may be shared with other
// features (an override group's values are held once for every rule that
// names the group). Parents are immutable FeatureConfigs shared through
// std::shared_ptr<const FeatureConfig>: a feature that is the parent of many
// children exists once and every child points at it. Sharing is unobservable
// (parents never change) and keeps loading linear in the number of links.
// There are no back references, so dropping the last owner releases a whole
// parent chain. Copying a FeatureConfig is cheap for its parents (a pointer
// copy) and deep for everything else.
//
// Thread-safety: all of it is immutable after loading; any number of threads
// may read one FeatureConfig at once without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "selvex/context.h"
#include "selvex/json.h"
#include "selvex/targeting.h"

namespace selvex {

// The kind of a dynamic configuration's value. There is no array kind.
enum class ValueType : uint8_t { Boolean, Integer, Float, String, Map, Null };

// "boolean", "integer", "float", "string", "map", "null".
std::string_view fmt_display_value_type(ValueType type);
// "Boolean", "Integer", "Float", "String", "Map", "Null".
std::string_view fmt_debug_value_type(ValueType type);

// The value type of a JSON value of any kind but an array; std::nullopt for
// an array.
std::optional<ValueType> value_type_of(const JsonValue& value);

// The identity common to both kinds of feature.
struct FeatureMetadata {
  uint32_t id = 0;
  std::string name;  // the engine indexes features by it
  bool enabled = false;
  uint32_t version = 0;  // the inner "experiment_version"
  std::string owner;

  bool operator==(const FeatureMetadata&) const = default;
};

// One variant of an experiment. It holds bucket b (0 to 999) when
// range_start <= b < range_end; a variant whose start is not below its end
// holds no bucket. Bounds are thousandths of the bucket space.
struct Variant {
  std::string name;
  uint16_t range_start = 0;
  uint16_t range_end = 0;

  bool holds(uint32_t bucket) const { return range_start <= bucket && bucket < range_end; }
  bool operator==(const Variant&) const = default;
};

struct FeatureConfig;
using FeaturePtr = std::shared_ptr<const FeatureConfig>;

// The bucketing part of an experiment.
struct VariantSet {
  uint64_t start_ts = 0;  // informational; copied into exposures
  uint64_t stop_ts = 0;
  uint32_t shuffle_version = 0;
  ContextField bucket_val;        // always present in a loaded experiment
  std::vector<Variant> variants;  // configured order; the first that holds a bucket wins
  // Parents; when present always the RangeVariant alternative.
  FeaturePtr holdout;
  FeaturePtr mutex_group;
};

// One entry of an override rule: a variant name (or the special key "$none",
// taken as configured) and its expression, with override groups expanded.
struct OverrideEntry {
  std::string variant;
  TargetingExpr expr;

  bool operator==(const OverrideEntry&) const = default;
};
// One override rule (one configured JSON object). Entries are in ascending
// byte order of their keys, which are unique: the order in which the rule's
// entries are tried.
using OverrideRule = std::vector<OverrideEntry>;

// An experiment.
struct RangeVariant {
  FeatureMetadata metadata;
  bool emit_event = false;
  VariantSet variant_set;
  bool enabled = false;                    // always equal to metadata.enabled
  std::optional<TargetingExpr> targeting;  // exactly as configured (groups not expanded)
  // Absent means none; a present empty list stays present and empty.
  std::optional<std::vector<OverrideRule>> overrides;
};

// A dynamic configuration: one value and its kind, always consistent.
struct DynamicConfig {
  FeatureMetadata metadata;
  JsonValue value;  // never an array
  ValueType value_type = ValueType::Null;
};

struct FeatureConfig {
  // Alternatives in this order: 0 experiment, 1 dynamic configuration.
  using Kind = std::variant<RangeVariant, DynamicConfig>;
  Kind kind;

  FeatureConfig(RangeVariant experiment) : kind(std::move(experiment)) {}
  FeatureConfig(DynamicConfig config) : kind(std::move(config)) {}

  bool is_experiment() const { return kind.index() == 0; }
  bool is_dynamic_config() const { return kind.index() == 1; }
  const RangeVariant* as_experiment() const { return std::get_if<RangeVariant>(&kind); }
  const DynamicConfig* as_dynamic_config() const { return std::get_if<DynamicConfig>(&kind); }

  const FeatureMetadata& metadata() const {
    return is_experiment() ? std::get<RangeVariant>(kind).metadata
                           : std::get<DynamicConfig>(kind).metadata;
  }
  // "range_variant" or "dynamic_config".
  std::string_view type_text() const {
    return is_experiment() ? "range_variant" : "dynamic_config";
  }
};

// The hash of feature names that the engine's index uses: inline, eight
// bytes per step, with the tail read as the last eight bytes (overlapping)
// when the name is that long. Cheaper than std::hash for the short names
// features have; the index compares the names themselves, so a collision
// only costs a probe. Nothing observable depends on it: features are visited
// in the order of their list.
inline size_t feature_name_hash(std::string_view name) {
  constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
  auto mix = [](uint64_t a, uint64_t b) {
    const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
  };
  auto load_le64 = [](const char* p) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
  };
  const char* p = name.data();
  size_t n = name.size();
  uint64_t h = mix(n ^ 0xA0761D6478BD642Full, kMultiplier);
  if (n >= 8) {
    for (; n > 8; p += 8, n -= 8) h = mix(h ^ load_le64(p), kMultiplier);
    h = mix(h ^ load_le64(p + n - 8), kMultiplier);
  } else {
    uint64_t tail = 0;
    for (size_t i = 0; i < n; ++i) tail |= uint64_t(uint8_t(p[i])) << (8 * i);
    h = mix(h ^ tail, kMultiplier);
  }
  return static_cast<size_t>(h);
}

// The features of one engine, in the order they were added, each in its own
// allocation: a feature never moves once added (the engine's index points at
// them), and while a document is loaded each feature takes about the room
// that reading a member's JSON gives back, so the allocator reuses that
// memory instead of growing (and later trimming) the heap for one large
// block, which would cost fresh pages on every load. Each feature is held
// by a shared pointer, so that an experiment that is also a parent is one
// object, in the list and under its children.
class FeatureList {
  using Items = std::vector<std::shared_ptr<FeatureConfig>>;

 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = FeatureConfig;
    using difference_type = std::ptrdiff_t;
    using pointer = const FeatureConfig*;
    using reference = const FeatureConfig&;

    const_iterator() = default;
    reference operator*() const { return **at_; }
    pointer operator->() const { return at_->get(); }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class FeatureList;
    explicit const_iterator(Items::const_iterator at) : at_(at) {}
    Items::const_iterator at_;
  };

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(size_t n) {
    items_.reserve(n);
    hashes_.reserve(n);
  }
  FeatureConfig& operator[](size_t i) { return *items_[i]; }
  const FeatureConfig& operator[](size_t i) const { return *items_[i]; }
  const_iterator begin() const { return const_iterator(items_.begin()); }
  const_iterator end() const { return const_iterator(items_.end()); }

  FeatureList() = default;
  FeatureList(FeatureList&&) noexcept = default;
  FeatureList& operator=(FeatureList&&) noexcept = default;
  // A copy would share its features, which the original may still change.
  FeatureList(const FeatureList&) = delete;
  FeatureList& operator=(const FeatureList&) = delete;

  // The feature at i, shared: the list keeps it as well.
  FeaturePtr share(size_t i) const { return items_[i]; }
  // Whether anything besides the list holds the feature at i.
  bool is_shared(size_t i) const { return items_[i].use_count() > 1; }
  // feature_name_hash of the name of the feature at i, taken when it was
  // added (a feature's name never changes once it is in a list).
  size_t name_hash(size_t i) const { return hashes_[i]; }

  template <typename... Args>
  FeatureConfig& emplace_back(Args&&... args) {
    // Not make_shared: a feature alone takes the size of the blocks that
    // reading a member's JSON frees, so the allocator hands those back.
    std::shared_ptr<FeatureConfig> item(new FeatureConfig(std::forward<Args>(args)...));
    const size_t hash = feature_name_hash(item->metadata().name);
    items_.push_back(std::move(item));
    try {
      hashes_.push_back(hash);
    } catch (...) {
      items_.pop_back();  // both lists stay the same length
      throw;
    }
    return *items_.back();
  }

  // Keeps the features whose flag is set, in their order; the others are
  // dropped. The features that stay do not move.
  void keep_only(const std::vector<bool>& keep) {
    size_t to = 0;
    for (size_t from = 0; from < items_.size(); ++from) {
      if (!keep[from]) continue;
      hashes_[to] = hashes_[from];
      items_[to++] = std::move(items_[from]);
    }
    items_.resize(to);
    hashes_.resize(to);
  }

 private:
  Items items_;
  std::vector<size_t> hashes_;
};

}  // namespace selvex
