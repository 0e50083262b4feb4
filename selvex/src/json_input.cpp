#include "json_input.h"

namespace selvex {
namespace {

constexpr size_t kBufferSize = 8192;

}  // namespace

JsonInput::JsonInput(ByteSource& source) : source_(&source), buffer_(new char[kBufferSize]) {
  data_ = buffer_.get();
}

bool JsonInput::refill() {
  if (source_ == nullptr || at_end_) return false;
  line_ = line_at(end_);
  base_ += end_;
  pos_ = end_ = 0;
  auto got = source_->read(buffer_.get(), kBufferSize);
  if (!got.ok()) {
    // Kept until a place that needs more input reports it.
    io_error_ = std::move(got.error());
    at_end_ = true;
    return false;
  }
  size_t n = got.value();
  if (n == 0) {
    at_end_ = true;
    return false;
  }
  end_ = n < kBufferSize ? n : kBufferSize;
  return true;
}

JsonInput::Line JsonInput::line_at(size_t upto) const {
  Line line = line_;
  for (size_t i = 0; i < upto; ++i) {
    if (data_[i] == '\n') {
      ++line.number;
      line.start = base_ + i + 1;
    }
  }
  return line;
}

bool JsonInput::fail_eof(const char* message) {
  if (io_error_) {
    error_ = JsonError{JsonError::Kind::Io, std::move(*io_error_), 0, 0};
    return false;
  }
  return fail_after(message);
}

bool JsonInput::fail_at(uint64_t examined, const char* message) {
  const Line line = line_at(static_cast<size_t>(examined - base_));
  error_ = JsonError{JsonError::Kind::Syntax, message, line.number, examined - line.start};
  return false;
}

}  // namespace selvex
