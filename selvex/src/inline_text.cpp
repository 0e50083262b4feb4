/*
 * Copies text into a new heap block ending in a null byte, and writes an InlineText to a stream
 * through its view.
 */
#include "selvex/inline_text.h"

#include <ostream>

namespace selvex {

void InlineText::assign_heap(std::string_view text) {
  char* heap = new char[text.size() + 1];
  std::memcpy(heap, text.data(), text.size());
  heap[text.size()] = '\0';
  heap_ = heap;
}

std::ostream& operator<<(std::ostream& out, const InlineText& text) { return out << text.view(); }

}  // namespace selvex
