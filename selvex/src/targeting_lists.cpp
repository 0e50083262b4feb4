// A unit apart from targeting.cpp: building and copying expression lists
// takes much code, and in one unit with the reader and the evaluator it
// makes the compiler stop inlining the small moves those two depend on.
#include "selvex/targeting_lists.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "selvex/targeting.h"

namespace selvex {

namespace {

// Fewer texts than this are scanned: comparing a few short texts costs less
// than hashing the one looked up.
constexpr size_t kIndexedTexts = 8;

}  // namespace

size_t ValueRun::text_hash(std::string_view text) { return std::hash<std::string_view>()(text); }

ValueRun::ValueRun(JsonArray values) : values_(std::move(values)) {
  for (const JsonValue& value : values_) {
    if (!value.as_string()) {
      all_texts_ = false;
      return;
    }
  }
  if (values_.size() < kIndexedTexts || values_.size() >= UINT32_MAX) return;
  // At most half full, so that probes stay short.
  size_t capacity = 16;
  while (capacity < 2 * values_.size()) capacity *= 2;
  slots_.assign(capacity, 0);
  const size_t mask = capacity - 1;
  for (size_t position = 0; position < values_.size(); ++position) {
    const std::string& text = *values_[position].as_string();
    const uint64_t hash = text_hash(text);
    const uint64_t tag = hash & 0xFFFFFFFF00000000ull;
    size_t i = hash & mask;
    bool repeated = false;
    // A text met again needs no slot of its own: it is found either way.
    while (slots_[i] != 0) {
      if ((slots_[i] & 0xFFFFFFFF00000000ull) == tag &&
          *values_[(slots_[i] & 0xFFFFFFFFu) - 1].as_string() == text) {
        repeated = true;
        break;
      }
      i = (i + 1) & mask;
    }
    if (!repeated) slots_[i] = tag | (position + 1);
  }
}

bool ValueRun::holds_text(std::string_view text, std::optional<size_t>& hash) const {
  if (slots_.empty()) {
    for (const JsonValue& value : values_) {
      if (*value.as_string() == text) return true;
    }
    return false;
  }
  if (!hash) hash = text_hash(text);
  const uint64_t tag = uint64_t(*hash) & 0xFFFFFFFF00000000ull;
  const size_t mask = slots_.size() - 1;
  for (size_t i = *hash & mask; slots_[i] != 0; i = (i + 1) & mask) {
    if ((slots_[i] & 0xFFFFFFFF00000000ull) == tag &&
        *values_[(slots_[i] & 0xFFFFFFFFu) - 1].as_string() == text) {
      return true;
    }
  }
  return false;
}

EqValues::EqValues(JsonArray values) {
  if (values.empty()) return;
  runs_ = std::make_shared<const std::vector<ValueRunPtr>>(
      1, std::make_shared<const ValueRun>(std::move(values)));
  describe_runs();
}

EqValues::EqValues(std::vector<ValueRunPtr> runs) {
  size_t kept = 0;
  for (ValueRunPtr& run : runs) {
    if (run && !run->values().empty()) runs[kept++] = std::move(run);
  }
  runs.resize(kept);
  if (runs.empty()) return;
  runs_ = std::make_shared<const std::vector<ValueRunPtr>>(std::move(runs));
  describe_runs();
}

const std::vector<ValueRunPtr>& EqValues::runs() const {
  static const std::vector<ValueRunPtr> kNone;
  return runs_ ? *runs_ : kNone;
}

// The runs are shared and never move, so pointers into them stay valid for
// as long as runs_ holds them, in copies too.
void EqValues::describe_runs() {
  size_ = 0;
  all_texts_ = true;
  for (const ValueRunPtr& run : *runs_) {
    size_ += run->values().size();
    all_texts_ = all_texts_ && run->all_texts();
  }
  one_run_ = runs_->size() == 1 ? runs_->front()->values().data() : nullptr;
  scanned_ = one_run_ != nullptr && all_texts_ && !runs_->front()->indexed();
}

bool EqValues::runs_hold_text(std::string_view text) const {
  std::optional<size_t> hash;
  for (const ValueRunPtr& run : runs()) {
    if (run->holds_text(text, hash)) return true;
  }
  return false;
}

bool EqValues::operator==(const EqValues& other) const {
  return size_ == other.size_ && std::equal(begin(), end(), other.begin());
}

struct ExprList::Items {
  std::vector<TargetingExpr> list;
  std::optional<NePerText> ne_per_text;
};

ExprList::ExprList(std::vector<TargetingExpr> items) {
  if (items.empty()) return;
  items_ = std::make_shared<Items>();
  items_->list = std::move(items);
  describe_items();
}

ExprList ExprList::ne_per_value(const ContextField& field, ValueRunPtr values) {
  std::vector<TargetingExpr> items;
  items.reserve(values->values().size());
  for (const JsonValue& value : values->values()) {
    items.push_back(TargetingExpr{TargetingExpr::Ne{field, value}});
  }
  ExprList list(std::move(items));
  if (!list.empty() && values->all_texts()) {
    list.items_->ne_per_text = NePerText{field, std::move(values)};
    list.describe_items();
  }
  return list;
}

std::vector<TargetingExpr>& ExprList::own_items() {
  if (!items_) {
    items_ = std::make_shared<Items>();
  } else if (items_.use_count() > 1 || items_->ne_per_text) {
    // The shortcut describes the items as they were made; changed, they are
    // walked.
    auto own = std::make_shared<Items>();
    own->list = items_->list;
    items_ = std::move(own);
  }
  return items_->list;
}

// The stored list never moves while items_ holds it (copies share it, and a
// change makes a new one), so the pointers stay valid in copies too.
void ExprList::describe_items() {
  begin_ = items_ ? items_->list.data() : nullptr;
  end_ = items_ ? items_->list.data() + items_->list.size() : nullptr;
  ne_per_text_ = items_ && items_->ne_per_text ? &*items_->ne_per_text : nullptr;
}

bool ExprList::operator==(const ExprList& other) const {
  return size() == other.size() && std::equal(begin(), end(), other.begin());
}

}  // namespace selvex
