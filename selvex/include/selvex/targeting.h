// A TargetingExpr is a small boolean formula over the values of a request
// Context: ALL / ANY / NOT over child expressions, EQ / NE against configured
// JSON values, and GT / LT / GE / LE against a configured number.
//
// Evaluation is three-valued: true, false, or undecided (a needed value is
// absent, or the two values cannot be compared). Callers decide what undecided
// means for them. An expression is a plain value: copies compare equal and a
// change to one never shows in another. The lists inside it (the children of
// ALL and ANY, the values of an EQ over many values; targeting_lists.h) are
// immutable and shared between copies, so that an override group's values,
// expanded into every rule that names the group, are held once. Nothing
// changes an expression after it has been built, and evaluation is a pure
// function: one expression and one context may be used from any number of
// threads at once. Reading expressions and evaluating them are the engine's
// own business (its record reader and its stages); this header is their data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "selvex/context.h"
#include "selvex/json.h"
#include "selvex/result.h"
#include "selvex/targeting_lists.h"

namespace selvex {

// The nine operators, in declaration order (the order of the reader's
// unknown-operator message and of TargetingExpr::Node's alternatives).
enum class TargetingOp : uint8_t { ALL, ANY, NOT, EQ, NE, GT, LT, GE, LE };
std::string_view targeting_op_name(TargetingOp op);  // "ALL", ..., "LE"

// An owned, deep-copying box for a recursive member (NOT's one child).
template <typename T>
class Box {
 public:
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  const T& operator*() const { return *ptr_; }
  const T* operator->() const { return ptr_.get(); }
  T& operator*() { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  bool operator==(const Box& other) const { return **this == *other; }

 private:
  std::unique_ptr<T> ptr_;
};

// EQ's payload: one configured value, or a list of them.
struct EqOne {
  ContextField field;
  JsonValue value;  // any kind, null included
  bool operator==(const EqOne&) const = default;
};
struct EqMany {
  ContextField field;
  EqValues values;
  bool operator==(const EqMany&) const = default;
};
using EqEnum = std::variant<EqOne, EqMany>;

struct TargetingExpr {
  struct All {
    ExprList items;
    bool operator==(const All&) const = default;
  };
  struct Any {
    ExprList items;
    bool operator==(const Any&) const = default;
  };
  struct Not {
    Box<TargetingExpr> item;
    bool operator==(const Not&) const = default;
  };
  struct Eq {
    EqEnum eq;
    bool operator==(const Eq&) const = default;
  };
  struct Ne {
    ContextField field;
    JsonValue value;  // any kind, null included
    bool operator==(const Ne&) const = default;
  };
  // GT, LT, GE and LE share one payload; the operator tells them apart.
  struct Threshold {
    ContextField field;
    double value = 0;
    bool operator==(const Threshold&) const = default;
  };
  struct Gt : Threshold {};
  struct Lt : Threshold {};
  struct Ge : Threshold {};
  struct Le : Threshold {};

  // Alternatives in TargetingOp order, so node.index() is the operator.
  using Node = std::variant<All, Any, Not, Eq, Ne, Gt, Lt, Ge, Le>;
  Node node;

  TargetingOp op() const { return TargetingOp(node.index()); }
  bool operator==(const TargetingExpr& other) const { return node == other.node; }
};

// The members of ExprList (targeting_lists.h) that need the whole
// TargetingExpr.
inline size_t ExprList::size() const { return size_t(end_ - begin_); }
inline const TargetingExpr& ExprList::operator[](size_t i) const { return begin_[i]; }
inline void ExprList::clear() {
  change([](std::vector<TargetingExpr>& items) { items.clear(); });
}

}  // namespace selvex
