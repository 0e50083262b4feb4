// JsonInput is the JSON reader's view of its bytes: a window that is the
// whole in-memory text, an 8192-byte buffer refilled from a ByteSource, or a
// TextBuffer that keeps every byte read from a ByteSource; and the first
// error found in them, with its line and column.
//
// The reader walks the window by moving pos_ forward through
// data_[pos_, end_) and asks for more with have_byte(). Positions are worked
// out only when an error is recorded, so the walk itself keeps no line or
// column count: line feeds are counted once per discarded window and, at an
// error, within the current one. An input belongs to one reader on one
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "selvex/json.h"

namespace selvex {

// A growable block of text in pages of its own, mapped from the system and
// given back to it whole when the buffer goes, however large it grew and
// whatever else was allocated meanwhile. Growing remaps the pages, so the
// cost of reading a text of any size stays linear.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(TextBuffer&& other) noexcept;
  TextBuffer& operator=(TextBuffer&& other) noexcept;
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;
  ~TextBuffer();

  char* data() const { return data_; }
  size_t capacity() const { return capacity_; }
  // Room for at least `bytes` in all, the bytes already held kept; throws
  // std::bad_alloc when the system gives no memory.
  void reserve(size_t bytes);

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
};

class JsonInput {
 public:
  // Reads from a source through an owned buffer.
  explicit JsonInput(ByteSource& source);
  // Reads from a source into `kept`, which holds every byte read when the
  // reader is done: the window is the whole text so far, and pos_ the offset
  // from its start. `size_hint` is the number of bytes expected (0 when
  // unknown); more or fewer are read just as well.
  JsonInput(ByteSource& source, TextBuffer& kept, size_t size_hint);
  // Reads an in-memory text directly; there is nothing to refill.
  explicit JsonInput(std::string_view text) : data_(text.data()), end_(text.size()) {}

  // The error recorded by the first fail call.
  JsonError take_error() { return std::move(*error_); }
  // The bytes in the window; for a kept text, every byte read so far.
  size_t window_size() const { return end_; }

 protected:
  // True when a byte is available at pos_. Refills at most once.
  bool have_byte() { return pos_ < end_ || refill(); }
  unsigned char current() const { return static_cast<unsigned char>(data_[pos_]); }

  // Moves past spaces, tabs, line feeds and carriage returns; false at the
  // end of input.
  bool skip_whitespace() {
    for (;;) {
      while (pos_ < end_) {
        const unsigned char c = current();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return true;
        ++pos_;
      }
      if (!refill()) return false;
    }
  }

  // Each records an error and returns false, so that a caller can return it.
  // An error whose position includes the byte at pos_ (the byte being
  // examined), or at the end of input all bytes read.
  bool fail(const char* message) { return fail_at(base_ + pos_ + (pos_ < end_ ? 1 : 0), message); }
  // An error whose position is right after the last consumed byte, the byte
  // at pos_ not yet looked at.
  bool fail_after(const char* message) { return fail_at(base_ + pos_, message); }
  // End of input where more was needed; a failed read takes precedence, as it
  // is the reason the input ended.
  bool fail_eof(const char* message);

  // Whether the input ended because a read failed.
  bool read_failed() const { return io_error_.has_value(); }

  // The window; the reader reads and advances these directly in its loops.
  const char* data_;
  size_t pos_ = 0;
  size_t end_ = 0;

 private:
  struct Line {
    uint64_t number;
    uint64_t start;  // offset of its first byte from the start of the input
  };

  bool refill();
  bool refill_kept();
  // Takes the outcome of a read of at most `room` bytes at end_: moves end_
  // past what came, or marks the end of input (keeping a failure's text).
  bool take_read(Result<size_t, std::string> got, size_t room);
  // The line that data_[upto] is on: the line feeds of data_[0, upto)
  // counted on from line_, the line the window starts on.
  Line line_at(size_t upto) const;
  bool fail_at(uint64_t examined, const char* message);

  ByteSource* source_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  TextBuffer* kept_ = nullptr;
  bool at_end_ = false;
  std::optional<std::string> io_error_;

  // Position bookkeeping for bytes before the window: the offset of data_[0]
  // from the start of the input, and the line data_[0] is on.
  uint64_t base_ = 0;
  Line line_{1, 0};

  std::optional<JsonError> error_;
};

}  // namespace selvex
