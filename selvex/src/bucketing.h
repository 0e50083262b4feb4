// Bucketing places a request in one of 1000 buckets for an experiment: the
// SHA-1 digest of "<id>.<name>.<shuffle_version>" followed directly by the
// request's identifier text, read as a big-endian integer, modulo 1000. The
// same identifier always lands in the same bucket of the same feature, and a
// new shuffle version reshuffles every identifier. Pure functions, safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "selvex/context.h"

namespace selvex {

// The identifier text of one context value: a JSON string's text unchanged
// (no quotes, no escapes), any other value its compact JSON text (true, null,
// -3, 5.0, 1e16, [1,2], ...). A text value is not copied: the text is a view
// into the context, or into the object's own small buffers for numbers and
// the rare non-string extra value. Valid while both live.
class IdentifierText {
 public:
  // False when the field is absent from the context.
  bool look_up(const ContextField& field, const Context& context);
  std::string_view text() const { return text_; }

 private:
  template <typename Int>
  std::string_view digits(Int n);

  char digits_[24];
  std::string spill_;
  std::string_view text_;
};

// The bucket (0 to 999) of "<id>.<name>.<shuffle_version><identifier>".
uint32_t bucket_for(uint32_t id, std::string_view name, uint32_t shuffle_version,
                    std::string_view identifier);

}  // namespace selvex
