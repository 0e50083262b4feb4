// An InlineText is an owned, immutable-by-interface text that keeps up to
// kInlineCapacity bytes inside the object itself, so that copying a short
// text (a feature name into each decision) allocates nothing. A longer text
// lives on the heap, owned by the object. It is a plain value: copies are
// deep, a moved-from text is empty. It reads as a std::string_view (implicit
// conversion, valid while the object lives and is not assigned to) and
// compares byte for byte with any text. Not thread-safe per object for
// writes; const use from many threads is fine.
#pragma once

#include <cstddef>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace selvex {

class InlineText {
 public:
  static constexpr size_t kInlineCapacity = 55;

  InlineText() noexcept { inline_[0] = '\0'; }
  InlineText(std::string_view text) { assign(text); }
  InlineText(const char* text) : InlineText(std::string_view(text)) {}
  InlineText(const std::string& text) : InlineText(std::string_view(text)) {}
  InlineText(const InlineText& other) : InlineText(other.view()) {}
  InlineText(InlineText&& other) noexcept { take(other); }
  InlineText& operator=(const InlineText& other) {
    if (this != &other) {
      InlineText copy(other);
      release();
      take(copy);
    }
    return *this;
  }
  InlineText& operator=(InlineText&& other) noexcept {
    if (this != &other) {
      release();
      take(other);
    }
    return *this;
  }
  ~InlineText() { release(); }

  const char* data() const { return on_heap() ? heap_ : inline_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return std::string_view(data(), size_); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }

  // One overload per kind of text, so that no comparison has to choose
  // between two conversions.
  friend bool operator==(const InlineText& a, const InlineText& b) { return a.view() == b.view(); }
  friend bool operator==(const InlineText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const InlineText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const InlineText& a, const char* b) { return a.view() == b; }

 private:
  bool on_heap() const { return size_ > kInlineCapacity; }
  void assign(std::string_view text) {
    size_ = text.size();
    if (on_heap()) {
      assign_heap(text);
      return;
    }
    if (!text.empty()) std::memcpy(inline_, text.data(), text.size());
    inline_[text.size()] = '\0';
  }
  void assign_heap(std::string_view text);  // the rare long text
  void release() noexcept {
    if (on_heap()) delete[] heap_;
  }
  // Moves other's text here (this holds nothing) and leaves other empty.
  void take(InlineText& other) noexcept {
    size_ = other.size_;
    if (on_heap()) {
      heap_ = other.heap_;
    } else {
      std::memcpy(inline_, other.inline_, sizeof inline_);
    }
    other.size_ = 0;
    other.inline_[0] = '\0';
  }

  size_t size_ = 0;
  union {
    char inline_[kInlineCapacity + 1];  // NUL-terminated, like heap_
    char* heap_;
  };
};

// Writes the text unchanged (test failure messages).
std::ostream& operator<<(std::ostream& out, const InlineText& text);

}  // namespace selvex
