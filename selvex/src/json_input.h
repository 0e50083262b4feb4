// JsonInput is the JSON reader's view of its bytes: a window that is either
// the whole in-memory text or an 8192-byte buffer refilled from a ByteSource,
// and the first error found in them, with its line and column.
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

class JsonInput {
 public:
  // Reads from a source through an owned buffer.
  explicit JsonInput(ByteSource& source);
  // Reads an in-memory text directly; there is nothing to refill.
  explicit JsonInput(std::string_view text) : data_(text.data()), end_(text.size()) {}

  // The error recorded by the first fail call.
  JsonError take_error() { return std::move(*error_); }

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
  // The line that data_[upto] is on: the line feeds of data_[0, upto)
  // counted on from line_, the line the window starts on.
  Line line_at(size_t upto) const;
  bool fail_at(uint64_t examined, const char* message);

  ByteSource* source_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  bool at_end_ = false;
  std::optional<std::string> io_error_;

  // Position bookkeeping for bytes before the window: the offset of data_[0]
  // from the start of the input, and the line data_[0] is on.
  uint64_t base_ = 0;
  Line line_{1, 0};

  std::optional<JsonError> error_;
};

}  // namespace selvex
