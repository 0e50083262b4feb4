/*
 * Checks that JsonObject behaves as a map sorted by key.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "selvex/json.h"

namespace selvex {
namespace {

TEST(JsonObjectMembers, BehaveLikeAnOrderedMap) {
  // As with std::map, construction keeps the first of repeated keys.
  JsonObject object{{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}};
  EXPECT_EQ(to_compact_json(JsonValue(object)), R"({"a":2,"b":1,"c":4})");
  EXPECT_EQ(object.count("a"), 1u);
  EXPECT_FALSE(object.contains("d"));
  EXPECT_THROW(object.at("d"), std::out_of_range);

  // Indexing a missing key inserts a null value.
  EXPECT_TRUE(object["d"].is_null());  // added, in order
  object["a"] = JsonValue("x");
  // try_emplace does not replace the existing "c", whereas insert_or_assign below does.
  EXPECT_FALSE(object.try_emplace("c", 9).second);
  EXPECT_TRUE(object.try_emplace("0", 0).second);
  auto [at, added] = object.insert_or_assign("c", 5);
  EXPECT_FALSE(added);
  EXPECT_EQ(at->second, JsonValue(5));
  EXPECT_TRUE(object.emplace("e", true).second);
  EXPECT_EQ(to_compact_json(JsonValue(object)), R"({"0":0,"a":"x","b":1,"c":5,"d":null,"e":true})");

  EXPECT_EQ(object.erase("b"), 1u);
  EXPECT_EQ(object.erase("b"), 0u);
  object.erase(object.find("0"));
  // Equality ignores construction order, since both sides hold the same sorted members.
  EXPECT_EQ(object, (JsonObject{{"e", true}, {"d", JsonNull{}}, {"c", 5}, {"a", "x"}}));
  EXPECT_NE(object, (JsonObject{{"e", true}, {"d", JsonNull{}}, {"c", 5}}));

  std::vector<JsonObject::value_type> pairs{{"y", 1}, {"x", 2}};
  EXPECT_EQ(JsonObject(pairs.begin(), pairs.end()), (JsonObject{{"x", 2}, {"y", 1}}));
}

}  // namespace
}  // namespace selvex
