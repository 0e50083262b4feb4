// A ByteSource over a text in memory that hands it out a few bytes at a
// time and then, if asked to, fails with a given message; the JSON reader's
// tests and its fuzz target use it to check that refills never change a value
// or a position. Depends on nothing but the engine's public JSON header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "selvex/json.h"

namespace selvex::testing {

class ChunkedSource : public ByteSource {
 public:
  ChunkedSource(std::string_view text, size_t chunk, const char* fail_with = nullptr)
      : text_(text), chunk_(chunk), fail_with_(fail_with) {}
  Result<size_t, std::string> read(char* buffer, size_t size) override {
    if (text_.empty() && fail_with_ != nullptr) return make_err(std::string(fail_with_));
    const size_t n = std::min({size, chunk_, text_.size()});
    std::memcpy(buffer, text_.data(), n);
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  size_t chunk_;
  const char* fail_with_;
};

}  // namespace selvex::testing
