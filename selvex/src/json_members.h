// A JSON document read whole and checked, with the members of its top-level
// object located in its text but not yet parsed: each member's value can be
// parsed on its own later, and dropped before the next, so that a large
// document never stands in memory as one tree of values.
//
// Reading checks the document exactly as read_json does (the same errors at
// the same positions, the same nesting limit), so a member's value, parsed
// from its own text, never fails. The member list follows the members of
// the object read_json would give: ascending byte order of the keys, each
// key once, with the value of its last occurrence.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_input.h"
#include "selvex/json.h"
#include "selvex/result.h"

namespace selvex {

class JsonMembers {
 public:
  struct Member {
    std::string key;
    size_t begin;  // the value's text: [begin, end) of the document
    size_t end;
  };
  // What the reader notes while it checks the document.
  struct Layout {
    bool object = false;
    std::vector<Member> members;  // in the order met, repeated keys included
  };

  // Reads an in-memory text, which must outlive the result.
  static Result<JsonMembers, JsonError> read(std::string_view text);
  // Reads the source until it ends, keeping its bytes; `size_hint` is the
  // number of bytes expected, or 0 when unknown. The source is read exactly
  // as read_json(source) reads it: as the reader needs more.
  static Result<JsonMembers, JsonError> read(ByteSource& source, size_t size_hint);

  // The whole text of the document.
  std::string_view text() const { return text_; }
  // Whether the document is an object; when it is not, there are no members.
  bool is_object() const { return object_; }
  std::vector<Member>& members() { return members_; }
  const std::vector<Member>& members() const { return members_; }
  // The text of a member's value (leading whitespace included).
  std::string_view value_text(const Member& member) const {
    return text_.substr(member.begin, member.end - member.begin);
  }

 private:
  JsonMembers(std::string_view text, TextBuffer kept, Layout layout);

  std::string_view text_;
  TextBuffer kept_;  // owns text_ when it was read from a source
  bool object_;
  std::vector<Member> members_;
};

}  // namespace selvex
