#include "json_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <utility>

namespace selvex {
namespace {

// The size of each read, whichever window the bytes go to.
constexpr size_t kBufferSize = 8192;
// The first size of a kept text whose size is not known.
constexpr size_t kUnknownSizeStart = 64 * 1024;
// The largest first size a hint may ask for: a file that claims more (it may
// be sparse, or end in an error long before) is reserved for as it is read.
// Growth moves pages, not bytes, so a larger start would gain little.
constexpr size_t kLargestHintedStart = size_t{64} << 20;

size_t page_size() {
  static const size_t size = [] {
    long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? size_t(n) : size_t{4096};
  }();
  return size;
}

}  // namespace

// ---- TextBuffer ----

TextBuffer::TextBuffer(TextBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)) {}

TextBuffer& TextBuffer::operator=(TextBuffer&& other) noexcept {
  if (this != &other) {
    TextBuffer gone(std::move(*this));
    data_ = std::exchange(other.data_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

TextBuffer::~TextBuffer() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
}

void TextBuffer::reserve(size_t bytes) {
  if (bytes <= capacity_) return;
  const size_t page = page_size();
  if (bytes > SIZE_MAX - page) throw std::bad_alloc();
  const size_t size = (bytes + page - 1) / page * page;
  void* block = data_ == nullptr ? ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                 : ::mremap(data_, capacity_, size, MREMAP_MAYMOVE);
  if (block == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(block);
  capacity_ = size;
}

// ---- JsonInput ----

JsonInput::JsonInput(ByteSource& source) : source_(&source), buffer_(new char[kBufferSize]) {
  data_ = buffer_.get();
}

JsonInput::JsonInput(ByteSource& source, TextBuffer& kept, size_t size_hint)
    : source_(&source), kept_(&kept) {
  // One byte beyond the expected size, so that the read which finds the end
  // needs no growth.
  const size_t start =
      size_hint == 0 ? kUnknownSizeStart : std::min(size_hint, kLargestHintedStart) + 1;
  try {
    kept.reserve(start);
  } catch (const std::bad_alloc&) {
    // Room the system will not give at once may still come as the text grows
    // (or never be needed, when the text ends in an error early).
    if (start <= kUnknownSizeStart) throw;
    kept.reserve(kUnknownSizeStart);
  }
  data_ = kept.data();
}

bool JsonInput::refill() {
  if (source_ == nullptr || at_end_) return false;
  if (kept_ != nullptr) return refill_kept();
  line_ = line_at(end_);
  base_ += end_;
  pos_ = end_ = 0;
  return take_read(source_->read(buffer_.get(), kBufferSize), kBufferSize);
}

bool JsonInput::take_read(Result<size_t, std::string> got, size_t room) {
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
  end_ += n < room ? n : room;
  return true;
}

// Appends the next read to the kept text; the window keeps every byte, so
// nothing before it needs counting.
bool JsonInput::refill_kept() {
  if (end_ == kept_->capacity()) {
    // Doubling keeps the copies (when the pages cannot grow in place) linear
    // in the size of the text.
    kept_->reserve(end_ > SIZE_MAX / 2 ? SIZE_MAX : end_ * 2);
    data_ = kept_->data();
  }
  const size_t room = std::min(kBufferSize, kept_->capacity() - end_);
  return take_read(source_->read(kept_->data() + end_, room), room);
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
