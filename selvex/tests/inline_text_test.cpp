#include "selvex/inline_text.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace selvex {
namespace {

// Lengths on both sides of the inline capacity, NUL bytes included: copies,
// moves and assignments keep every byte, and a moved-from text is empty.
TEST(InlineText, KeepsEveryByteAcrossCopiesAndMoves) {
  for (size_t n : {size_t(0), size_t(1), InlineText::kInlineCapacity,
                   InlineText::kInlineCapacity + 1, size_t(300)}) {
    std::string text(n, 'x');
    if (n > 2) text[n / 2] = '\0';
    InlineText a(text);
    EXPECT_EQ(a.size(), n);
    EXPECT_EQ(a, text);
    EXPECT_EQ(a.data()[n], '\0');

    InlineText copy(a);
    EXPECT_EQ(copy, text);
    InlineText moved(std::move(copy));
    EXPECT_EQ(moved, text);
    EXPECT_TRUE(copy.empty());

    InlineText assigned("short");
    assigned = moved;  // long over short and short over short
    EXPECT_EQ(assigned, text);
    InlineText long_one(std::string(100, 'y'));
    long_one = std::move(assigned);  // frees the old heap text
    EXPECT_EQ(long_one, text);
    const InlineText& same = long_one;
    long_one = same;  // self-assignment keeps the text
    EXPECT_EQ(long_one, text);
    EXPECT_EQ(long_one.str(), text);
  }
}

TEST(InlineText, ComparesAsText) {
  InlineText name = "button_color";
  EXPECT_EQ(name, "button_color");
  EXPECT_NE(name, "button_colo");
  EXPECT_TRUE(name == std::string("button_color"));
  EXPECT_TRUE(name == InlineText("button_color"));
  EXPECT_TRUE(std::string_view("button_color") == name);
  EXPECT_TRUE("button_color" == name);
  std::string_view view = name;
  EXPECT_EQ(view, "button_color");
}

}  // namespace
}  // namespace selvex
