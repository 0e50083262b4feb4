// Puts a list of keyed entries in ascending byte order of their keys, one
// entry per key, as JSON objects are held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

namespace selvex {

// Sorts `items` stably by key(item) (a std::string_view) and leaves one entry
// per key, the first of its run; `merge(kept, later)` is called for every
// later entry with the same key, in their original order, before it is
// dropped (to keep the last, it takes the later one's value). Writers emit
// keys in order, so the common case is one pass that moves nothing.
template <typename T, typename KeyOf, typename Merge>
void sort_by_key_one_each(std::vector<T>& items, KeyOf key, Merge merge) {
  bool ordered = true;
  for (size_t i = 1; i < items.size() && ordered; ++i) {
    ordered = std::string_view(key(items[i - 1])) < std::string_view(key(items[i]));
  }
  if (ordered) return;
  std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) {
    return std::string_view(key(a)) < std::string_view(key(b));
  });
  size_t kept = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    if (kept > 0 && std::string_view(key(items[kept - 1])) == std::string_view(key(items[i]))) {
      merge(items[kept - 1], items[i]);
      continue;
    }
    if (kept != i) items[kept] = std::move(items[i]);
    ++kept;
  }
  items.erase(items.begin() + static_cast<ptrdiff_t>(kept), items.end());
}

}  // namespace selvex
