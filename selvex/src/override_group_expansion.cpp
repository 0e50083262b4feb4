/*
 * Rewrites a targeting expression tree so that values naming override groups are replaced by those
 * groups' values. Expander walks the tree recursively and rebuilds All, Any and Not around
 * expanded children. It expands Eq and Ne against the shared ExpandedGroups and copies threshold
 * nodes unchanged. The two entry points differ only in whether the caller supplies the
 * ExpandedGroups or one is built from an OverrideGroupMap for the call.
 */
#include "override_group_expansion.h"

#include <utility>
#include <variant>
#include <vector>

namespace selvex {
namespace {

struct Expander {
  ExpandedGroups& groups;

  // Dispatches on the node's variant type to the matching expand overload and wraps the resulting
  // node back into a TargetingExpr.
  TargetingExpr operator()(const TargetingExpr& expr) const {
    return std::visit([this](const auto& node) { return TargetingExpr{expand(node)}; }, expr.node);
  }

  std::vector<TargetingExpr> expand_all(const ExprList& items) const {
    std::vector<TargetingExpr> out;
    out.reserve(items.size());
    for (const TargetingExpr& item : items) out.push_back((*this)(item));
    return out;
  }

  TargetingExpr::Node expand(const TargetingExpr::All& node) const {
    return TargetingExpr::All{expand_all(node.items)};
  }
  TargetingExpr::Node expand(const TargetingExpr::Any& node) const {
    return TargetingExpr::Any{expand_all(node.items)};
  }
  TargetingExpr::Node expand(const TargetingExpr::Not& node) const {
    return TargetingExpr::Not{Box<TargetingExpr>((*this)(*node.item))};
  }
  // A single value becomes an EqMany over the group's values only when it names a group of the
  // same field; otherwise the node is copied unchanged.
  TargetingExpr::Node expand(const TargetingExpr::Eq& node) const {
    if (const EqOne* one = std::get_if<EqOne>(&node.eq)) {
      const ExpandedGroups::Group* group = groups.find(one->value);
      if (group != nullptr && group->field == one->field) {
        return TargetingExpr::Eq{EqMany{one->field, EqValues({group->values})}};
      }
      return node;
    }
    // In a list the group's field is not compared: every value that names a
    // group is replaced by the group's values, in place. The values between
    // groups form runs of this node's own.
    const EqMany& many = std::get<EqMany>(node.eq);
    // A list naming no group is returned as it stands, without building any runs.
    bool names_a_group = false;
    for (const JsonValue& value : many.values) {
      if (groups.find(value) != nullptr) {
        names_a_group = true;
        break;
      }
    }
    if (!names_a_group) return node;
    // Group values are pushed as the group's own run pointer rather than copied. Example: [1, G,
    // 2, 3] gives runs [{1}, G's values, {2,3}], in order.
    std::vector<ValueRunPtr> runs;
    JsonArray own;
    auto end_own_run = [&] {
      if (own.empty()) return;
      runs.push_back(std::make_shared<const ValueRun>(std::move(own)));
      // Reset after the move so the next run starts empty.
      own = JsonArray();
    };
    for (const JsonValue& value : many.values) {
      if (const ExpandedGroups::Group* group = groups.find(value)) {
        end_own_run();
        runs.push_back(group->values);
      } else {
        own.push_back(value);
      }
    }
    end_own_run();
    return TargetingExpr::Eq{EqMany{many.field, EqValues(std::move(runs))}};
  }
  // A Ne on a group of the same field becomes an All over the nodes ne_per_value builds for that
  // group.
  TargetingExpr::Node expand(const TargetingExpr::Ne& node) const {
    ExpandedGroups::Group* group = groups.find(node.value);
    if (group == nullptr || !(group->field == node.field)) return node;
    return TargetingExpr::All{groups.ne_per_value(*group)};
  }
  // GT, LT, GE, LE compare with a number and never refer to a group.
  template <typename Threshold>
  TargetingExpr::Node expand(const Threshold& node) const {
    return node;
  }
};

}  // namespace

// Uses the caller's ExpandedGroups, which stays alive across calls.
TargetingExpr expand_override_groups(const TargetingExpr& expr, ExpandedGroups& groups) {
  return Expander{groups}(expr);
}

// Builds a fresh ExpandedGroups for this one expression.
TargetingExpr expand_override_groups(const TargetingExpr& expr, const OverrideGroupMap& groups) {
  ExpandedGroups expanded(groups);
  return Expander{expanded}(expr);
}

}  // namespace selvex
