// The lists inside a TargetingExpr (targeting.h), shared between copies of
// the expression: a ValueRun of configured values with an index of its
// texts; EqValues, the values of an EQ over many values as runs read in
// order; ExprList, the items of ALL and ANY. Each is immutable once built (a
// change to an ExprList first gives it a list of its own), so an override
// group's values, expanded into every rule that names the group, are held
// once, and any number of threads may read them at once.
//
// An ExprList holds TargetingExprs, which hold ExprLists: the few members
// that need the whole expression are defined in targeting.h, so callers
// include that header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "selvex/context.h"
#include "selvex/json.h"

namespace selvex {

// A run of configured values that several expressions may hold at once: an
// override group's values are one run, shared by every rule that names the
// group. Immutable once built. When every value is a JSON string the run
// also indexes the texts, so that a text is looked up instead of compared
// with each value in turn.
class ValueRun {
 public:
  explicit ValueRun(JsonArray values);

  const JsonArray& values() const { return values_; }
  // Whether every value is a JSON string (also for no values).
  bool all_texts() const { return all_texts_; }
  // Whether one of the values is the string `text`; only for all_texts().
  // `hash` is text_hash(text): given, or computed here when the run is
  // indexed and kept, so that a text looked up in several runs is hashed at
  // most once and one compared with a few texts not at all.
  bool holds_text(std::string_view text, std::optional<size_t>& hash) const;
  static size_t text_hash(std::string_view text);
  // Whether the texts are indexed (there are enough of them to be worth
  // it); a run that is not is scanned.
  bool indexed() const { return !slots_.empty(); }

 private:
  JsonArray values_;
  bool all_texts_ = true;
  // Open addressing over the texts: each slot holds a value's position + 1
  // (0: empty) in its low half and the high half of the text's hash in its
  // high half.
  std::vector<uint64_t> slots_;
};
using ValueRunPtr = std::shared_ptr<const ValueRun>;

// The values of an EQ over many values: one run after another, read as one
// list in their order. A list as read holds one run; an expanded override
// rule holds the runs of the groups it names between runs of its own values.
class EqValues {
 public:
  class const_iterator;

  EqValues() = default;
  // One run of these values.
  EqValues(JsonArray values);
  // These runs in order; empty ones are left out.
  explicit EqValues(std::vector<ValueRunPtr> runs);
  EqValues(const EqValues&) = default;
  EqValues& operator=(const EqValues&) = default;
  // A moved-from list is empty.
  EqValues(EqValues&& other) noexcept;
  EqValues& operator=(EqValues&& other) noexcept;

  const std::vector<ValueRunPtr>& runs() const;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether every value is a JSON string (also for no values).
  bool all_texts() const { return all_texts_; }
  // Whether one of the values is the string `text`; only for all_texts().
  bool holds_text(std::string_view text) const;
  // The values when they are one run (a list as read nearly always is),
  // for a walk that need not go through the runs; null otherwise.
  const JsonValue* one_run() const { return one_run_; }

  const_iterator begin() const;
  const_iterator end() const;

  // The same values in the same order, however they are split into runs.
  bool operator==(const EqValues& other) const;

 private:
  void describe_runs();
  bool runs_hold_text(std::string_view text) const;

  // The runs, shared between copies like the runs themselves; null for
  // none. One pointer rather than a vector of them, so that an EQ over many
  // values takes no more room than an EQ over one.
  std::shared_ptr<const std::vector<ValueRunPtr>> runs_;
  // A decision reads these without going through runs_: the values of the
  // only run, and whether it is short enough to be scanned for a text.
  const JsonValue* one_run_ = nullptr;
  size_t size_ = 0;
  bool all_texts_ = true;
  bool scanned_ = true;
};

inline EqValues::EqValues(EqValues&& other) noexcept
    : runs_(std::move(other.runs_)),
      one_run_(std::exchange(other.one_run_, nullptr)),
      size_(other.size_),
      all_texts_(other.all_texts_),
      scanned_(other.scanned_) {
  other.size_ = 0;
  other.all_texts_ = true;
  other.scanned_ = true;
}

inline EqValues& EqValues::operator=(EqValues&& other) noexcept {
  if (this != &other) {
    runs_ = std::move(other.runs_);
    one_run_ = std::exchange(other.one_run_, nullptr);
    size_ = other.size_;
    all_texts_ = other.all_texts_;
    scanned_ = other.scanned_;
    other.runs_.reset();
    other.size_ = 0;
    other.all_texts_ = true;
    other.scanned_ = true;
  }
  return *this;
}

inline bool EqValues::holds_text(std::string_view text) const {
  if (!scanned_) return runs_hold_text(text);
  for (const JsonValue* value = one_run_; value != one_run_ + size_; ++value) {
    if (*value->as_string() == text) return true;
  }
  return false;
}

// Every value of every run, in order.
class EqValues::const_iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = JsonValue;
  using difference_type = std::ptrdiff_t;
  using pointer = const JsonValue*;
  using reference = const JsonValue&;

  const_iterator() = default;
  reference operator*() const { return (*run_)->values()[at_]; }
  pointer operator->() const { return &**this; }
  const_iterator& operator++() {
    // Runs are never empty, so the next run has a first value.
    if (++at_ == (*run_)->values().size()) {
      ++run_;
      at_ = 0;
    }
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const const_iterator& other) const {
    return run_ == other.run_ && at_ == other.at_;
  }

 private:
  friend class EqValues;
  const_iterator(const ValueRunPtr* run, size_t at) : run_(run), at_(at) {}
  const ValueRunPtr* run_ = nullptr;
  size_t at_ = 0;
};

inline EqValues::const_iterator EqValues::begin() const { return const_iterator(runs().data(), 0); }
inline EqValues::const_iterator EqValues::end() const {
  const std::vector<ValueRunPtr>& runs = this->runs();
  return const_iterator(runs.data() + runs.size(), 0);
}

struct TargetingExpr;

// The children of ALL and ANY, in order. Copies share one immutable list (an
// NE that names an override group becomes an ALL over one NE per value of
// the group, built once and held by every rule that names the group); a
// change through edit() first gives the list a copy of its own, so a list
// behaves as a value.
class ExprList {
 public:
  // A list made by ne_per_value over values that are all texts: ALL over it
  // is decided for a text context value by one lookup in the run.
  struct NePerText {
    ContextField field;
    ValueRunPtr values;
  };

  ExprList() = default;
  ExprList(std::vector<TargetingExpr> items);
  ExprList(const ExprList&) = default;
  ExprList& operator=(const ExprList&) = default;
  // A moved-from list is empty.
  ExprList(ExprList&& other) noexcept;
  ExprList& operator=(ExprList&& other) noexcept;
  // One NE (field, x) for each value x of `values`, in order.
  static ExprList ne_per_value(const ContextField& field, ValueRunPtr values);

  size_t size() const;
  bool empty() const { return begin_ == end_; }
  const TargetingExpr* begin() const { return begin_; }
  const TargetingExpr* end() const { return end_; }
  const TargetingExpr& operator[](size_t i) const;

  // Changes the items: `change` is called with this list's own vector.
  template <typename Change>
  void change(Change&& change) {
    change(own_items());
    describe_items();
  }
  void clear();

  // Whether both lists are one and the same stored list.
  bool shares_items_with(const ExprList& other) const {
    return items_ != nullptr && items_ == other.items_;
  }
  // Set for a non-empty list made by ne_per_value over texts only.
  const NePerText* ne_per_text() const { return ne_per_text_; }

  bool operator==(const ExprList& other) const;

 private:
  struct Items;
  std::vector<TargetingExpr>& own_items();
  void describe_items();

  std::shared_ptr<Items> items_;  // null: no items
  // A decision reads these without going through items_.
  const TargetingExpr* begin_ = nullptr;
  const TargetingExpr* end_ = nullptr;
  const NePerText* ne_per_text_ = nullptr;
};

inline ExprList::ExprList(ExprList&& other) noexcept
    : items_(std::move(other.items_)),
      begin_(std::exchange(other.begin_, nullptr)),
      end_(std::exchange(other.end_, nullptr)),
      ne_per_text_(std::exchange(other.ne_per_text_, nullptr)) {}

inline ExprList& ExprList::operator=(ExprList&& other) noexcept {
  if (this != &other) {
    items_ = std::move(other.items_);
    begin_ = std::exchange(other.begin_, nullptr);
    end_ = std::exchange(other.end_, nullptr);
    ne_per_text_ = std::exchange(other.ne_per_text_, nullptr);
  }
  return *this;
}

}  // namespace selvex
