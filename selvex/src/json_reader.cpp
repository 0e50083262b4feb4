// The JSON reader: a recursive-descent parser over the bytes of a JsonInput
// (json_input.h), which holds the window and works out where an error
// stands. Each parse step consumes one element of the grammar and returns
// false at the first error, which the input has recorded.
//
// The parser either builds the values it reads or only checks them: both
// run the same steps, so a text is refused by one exactly where it is
// refused by the other, with the same error. Checking alone is how a
// document's members are located (json_members.h).
#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "json_input.h"
#include "json_members.h"
#include "keyed_sort.h"
#include "selvex/json.h"
#include "util/hex_digits.h"
#include "util/number_text.h"

namespace selvex {

// ---- JsonError ----

std::string JsonError::to_string() const {
  if (kind == Kind::Io) return message;
  std::string out = message;
  out.append(" at line ");
  out.append(std::to_string(line));
  out.append(" column ");
  out.append(std::to_string(column));
  return out;
}

namespace {

constexpr int kMaxDepth = 127;

// The reader's messages, one per kind of error.
namespace msg {
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidUnicode = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";
}  // namespace msg

// Where a checking parser puts the text of a string: nowhere.
struct NoText {
  void append(const char*, size_t) {}
  void push_back(char) {}
};

// What a checking parser makes of a value: nothing.
struct NoValue {};

template <typename Text>
void append_utf8(Text& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Moves the elements from `start` up off the stack into one exactly sized
// block.
template <typename T>
std::vector<T> take_from(std::vector<T>& stack, size_t start) {
  const auto first = stack.begin() + static_cast<ptrdiff_t>(start);
  std::vector<T> taken;
  taken.reserve(stack.size() - start);
  taken.insert(taken.end(), std::make_move_iterator(first), std::make_move_iterator(stack.end()));
  stack.erase(first, stack.end());
  return taken;
}

// kBuild: the parser builds JsonValues; otherwise it only checks the text.
template <bool kBuild>
class Parser : private JsonInput {
  using Value = std::conditional_t<kBuild, JsonValue, NoValue>;
  using Text = std::conditional_t<kBuild, std::string, NoText>;

 public:
  using JsonInput::JsonInput;
  using JsonInput::window_size;

  // Parses straight into the result's storage, which also spares a move of
  // the whole document.
  Result<JsonValue, JsonError> run() requires kBuild {
    Result<JsonValue, JsonError> result{JsonValue()};
    if (parse_value(result.value()) && expect_end()) return result;
    return make_err(take_error());
  }

  // Checks the whole document; when it is an object, notes each member's
  // key and where its value lies, in the order met.
  Result<JsonMembers::Layout, JsonError> run_members() requires(!kBuild) {
    JsonMembers::Layout layout;
    if (parse_root(layout) && expect_end()) return layout;
    return make_err(take_error());
  }

 private:
  // ---- values ----

  bool parse_root(JsonMembers::Layout& layout) {
    if (!skip_whitespace()) return fail_eof(msg::kEofValue);
    if (current() != '{') {
      NoValue value;
      return parse_value(value);
    }
    layout.object = true;
    return parse_members<std::string>([&](std::string&& key) {
      const size_t begin = pos_;
      NoValue value;
      if (!parse_value(value)) return false;
      layout.members.push_back(JsonMembers::Member{std::move(key), begin, pos_});
      return true;
    });
  }

  bool parse_value(Value& out) {
    if (!skip_whitespace()) return fail_eof(msg::kEofValue);
    switch (current()) {
      case 'n':
        if (!parse_literal("null")) return false;
        if constexpr (kBuild) out.v = JsonNull{};
        return true;
      case 't':
        if (!parse_literal("true")) return false;
        if constexpr (kBuild) out.v = true;
        return true;
      case 'f':
        if (!parse_literal("false")) return false;
        if constexpr (kBuild) out.v = false;
        return true;
      case '"': {
        ++pos_;
        Text text;
        if (!parse_string_body(text)) return false;
        if constexpr (kBuild) out.v = std::move(text);
        return true;
      }
      case '[':
        return parse_array(out);
      case '{':
        return parse_object(out);
      default:
        if (current() == '-' || (current() >= '0' && current() <= '9')) {
          if constexpr (kBuild) {
            return parse_number(out);
          } else {
            // The number is read all the same: its range is checked too.
            return parse_number(number_value_);
          }
        }
        return fail(msg::kExpectedValue);
    }
  }

  // Compares byte by byte, so that the error stands at the first wrong byte.
  bool parse_literal(const char* word) {
    ++pos_;  // the first letter, already seen
    for (const char* p = word + 1; *p != '\0'; ++p) {
      if (!have_byte()) return fail_eof(msg::kEofValue);
      if (current() != static_cast<unsigned char>(*p)) return fail(msg::kExpectedIdent);
      ++pos_;
    }
    return true;
  }

  bool open_nested() {
    if (depth_ == kMaxDepth) return fail(msg::kRecursionLimit);
    ++depth_;
    ++pos_;
    return true;
  }

  // Arrays and objects gather their elements on a stack shared by the whole
  // document (nested ones above their parent's), and take them off in one
  // exactly sized block when they close: one allocation per container, no
  // spare capacity, however the elements arrived.
  bool parse_array(Value& out) {
    if (!open_nested()) return false;
    if (!skip_whitespace()) return fail_eof(msg::kEofList);
    if (current() == ']') {
      ++pos_;
      --depth_;
      if constexpr (kBuild) out.v.template emplace<JsonArray>();
      return true;
    }
    [[maybe_unused]] const size_t start = item_stack_.size();
    for (;;) {
      // Parsed into a local: the nested values below may grow the stack.
      Value item;
      if (!parse_value(item)) return false;
      if constexpr (kBuild) item_stack_.push_back(std::move(item));
      if (!skip_whitespace()) return fail_eof(msg::kEofList);
      unsigned char c = current();
      if (c == ']') break;
      if (c != ',') return fail(msg::kExpectedListEnd);
      ++pos_;
      if (!skip_whitespace()) return fail_eof(msg::kEofValue);
      if (current() == ']') return fail(msg::kTrailingComma);
    }
    ++pos_;
    --depth_;
    if constexpr (kBuild) out.v = take_from(item_stack_, start);
    return true;
  }

  bool parse_object(Value& out) {
    if constexpr (kBuild) {
      const size_t start = member_stack_.size();
      if (!parse_members<std::string>([&](std::string&& key) {
            // Parsed into a local: the nested values below may grow the stack.
            JsonValue value;
            if (!parse_value(value)) return false;
            member_stack_.emplace_back(std::move(key), std::move(value));
            return true;
          })) {
        return false;
      }
      // Sorted by key; a repeated key keeps its last value.
      out.v = JsonObject::from_members(take_from(member_stack_, start));
      return true;
    } else {
      return parse_members<NoText>([&](NoText&&) {
        NoValue value;
        return parse_value(value);
      });
    }
  }

  // An object from its opening brace to its closing one: each key is read
  // into a Key, and `member(key)` then reads the value after the colon.
  template <typename Key, typename Member>
  bool parse_members(Member&& member) {
    if (!open_nested()) return false;
    if (!skip_whitespace()) return fail_eof(msg::kEofObject);
    if (current() == '}') {
      ++pos_;
      --depth_;
      return true;
    }
    for (;;) {
      if (current() != '"') return fail(msg::kKeyMustBeString);
      ++pos_;
      Key key;
      if (!parse_string_body(key)) return false;
      if (!skip_whitespace()) return fail_eof(msg::kEofObject);
      if (current() != ':') return fail(msg::kExpectedColon);
      ++pos_;
      if (!member(std::move(key))) return false;
      if (!skip_whitespace()) return fail_eof(msg::kEofObject);
      unsigned char c = current();
      if (c == '}') break;
      if (c != ',') return fail(msg::kExpectedObjectEnd);
      ++pos_;
      if (!skip_whitespace()) return fail_eof(msg::kEofValue);
      if (current() == '}') return fail(msg::kTrailingComma);
    }
    ++pos_;
    --depth_;
    return true;
  }

  // After the value only whitespace may follow; the end of input is success
  // unless a failed read ended it.
  bool expect_end() {
    if (!skip_whitespace()) return !read_failed() || fail_eof(msg::kTrailingCharacters);
    return fail(msg::kTrailingCharacters);
  }

  // ---- strings ----

  // Reads after the opening quote up to and including the closing one,
  // checking UTF-8 and escapes as the bytes arrive.
  template <typename Out>
  bool parse_string_body(Out& out) {
    for (;;) {
      // Copy runs of plain ASCII straight out of the window.
      size_t start = pos_;
      while (pos_ < end_) {
        unsigned char c = current();
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      out.append(data_ + start, pos_ - start);
      if (!have_byte()) return fail_eof(msg::kEofString);
      unsigned char c = current();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\') {
        ++pos_;
        if (!parse_escape(out)) return false;
      } else if (c < 0x20) {
        return fail(msg::kControlCharacter);
      } else if (c >= 0x80) {
        if (!parse_utf8_sequence(out)) return false;
      }
    }
  }

  // One multi-byte UTF-8 sequence starting at pos_. Overlong forms, encoded
  // surrogates and code points above U+10FFFF are refused at the first byte
  // that rules them out.
  template <typename Out>
  bool parse_utf8_sequence(Out& out) {
    unsigned char lead = current();
    int continuation;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      continuation = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      continuation = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      continuation = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return fail(msg::kInvalidUnicode);
    }
    char bytes[4];
    bytes[0] = static_cast<char>(lead);
    ++pos_;
    for (int i = 1; i <= continuation; ++i) {
      if (!have_byte()) return fail_eof(msg::kEofString);
      unsigned char c = current();
      if (c < low || c > high) return fail(msg::kInvalidUnicode);
      bytes[i] = static_cast<char>(c);
      ++pos_;
      low = 0x80;
      high = 0xBF;
    }
    out.append(bytes, static_cast<size_t>(continuation + 1));
    return true;
  }

  // After a backslash.
  template <typename Out>
  bool parse_escape(Out& out) {
    if (!have_byte()) return fail_eof(msg::kEofString);
    char plain;
    switch (current()) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        ++pos_;
        return parse_unicode_escape(out);
      }
      default:
        return fail(msg::kInvalidEscape);
    }
    ++pos_;
    out.push_back(plain);
    return true;
  }

  // The four digits after "\u"; an error stands at the first non-digit.
  bool parse_hex4(uint32_t& value) {
    value = 0;
    for (int i = 0; i < 4; ++i) {
      if (!have_byte()) return fail_eof(msg::kEofString);
      int digit = hex_digit_value(current());
      if (digit < 0) return fail(msg::kInvalidEscape);
      value = value * 16 + static_cast<uint32_t>(digit);
      ++pos_;
    }
    return true;
  }

  // After "\u". A leading surrogate must be followed at once by an escaped
  // trailing one; a trailing surrogate may not stand alone.
  template <typename Out>
  bool parse_unicode_escape(Out& out) {
    uint32_t first;
    if (!parse_hex4(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_after(msg::kLoneSurrogate);
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return true;
    }
    if (!have_byte()) return fail_eof(msg::kEofString);
    if (current() != '\\') return fail(msg::kEndOfHexEscape);
    ++pos_;
    if (!have_byte()) return fail_eof(msg::kEofString);
    if (current() != 'u') return fail(msg::kEndOfHexEscape);
    ++pos_;
    uint32_t second;
    if (!parse_hex4(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail_after(msg::kLoneSurrogate);
    append_utf8(out, 0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00));
    return true;
  }

  // ---- numbers ----

  bool is_digit_here() { return have_byte() && current() >= '0' && current() <= '9'; }

  // Appends a run of digits to the token; returns how many.
  size_t take_digits() {
    size_t count = 0;
    while (is_digit_here()) {
      number_.push_back(static_cast<char>(current()));
      ++pos_;
      ++count;
    }
    return count;
  }

  // After a position where a digit is required: EOF, or the wrong byte.
  bool fail_digit_required() {
    if (!have_byte()) return fail_eof(msg::kEofValue);
    return fail(msg::kInvalidNumber);
  }

  bool parse_number(JsonValue& out) {
    number_.clear();
    bool negative = current() == '-';
    if (negative) {
      number_.push_back('-');
      ++pos_;
    }
    if (!is_digit_here()) return fail_digit_required();
    if (current() == '0') {
      number_.push_back('0');
      ++pos_;
      if (is_digit_here()) return fail(msg::kInvalidNumber);
    } else {
      take_digits();
    }
    bool integral = true;
    if (have_byte() && current() == '.') {
      integral = false;
      number_.push_back('.');
      ++pos_;
      if (take_digits() == 0) return fail_digit_required();
    }
    if (have_byte() && (current() == 'e' || current() == 'E')) {
      integral = false;
      number_.push_back('e');
      ++pos_;
      if (have_byte() && (current() == '+' || current() == '-')) {
        number_.push_back(static_cast<char>(current()));
        ++pos_;
      }
      if (take_digits() == 0) return fail_digit_required();
    }
    // Here the byte after the number, if any, has been examined.
    if constexpr (!kBuild) {
      // Below 10^308 no decimal reaches infinity, so a check needs no
      // conversion for a number without an exponent of at most 308 digits.
      if (number_.find('e') == std::string::npos && number_.size() <= 308) return true;
    }
    const char* begin = number_.data();
    const char* end = begin + number_.size();
    if (integral) {
      if (!negative) {
        uint64_t u;
        if (std::from_chars(begin, end, u).ec == std::errc{}) {
          out.v = u;
          return true;
        }
      } else if (number_ != "-0") {
        int64_t i;
        if (std::from_chars(begin, end, i).ec == std::errc{}) {
          out.v = i;
          return true;
        }
      }
    }
    // The grammar is checked, so the text after the sign is a decimal.
    const std::string_view digits = std::string_view(number_).substr(negative ? 1 : 0);
    std::optional<double> magnitude = read_decimal(digits);
    if (!magnitude) return fail(msg::kInvalidNumber);  // not reached
    if (std::isinf(*magnitude)) return fail(msg::kNumberOutOfRange);
    // Below the smallest double the magnitude is 0, and the sign stays.
    out.v = negative ? -*magnitude : *magnitude;
    return true;
  }

  int depth_ = 0;
  std::string number_;                                // the current number's text, reused
  std::vector<JsonValue> item_stack_;                 // elements of the open arrays
  std::vector<JsonObject::value_type> member_stack_;  // members of the open objects
  JsonValue number_value_;                            // where a checking parser reads numbers
};

}  // namespace

Result<JsonValue, JsonError> read_json(ByteSource& source) { return Parser<true>(source).run(); }

Result<JsonValue, JsonError> read_json(std::string_view text) { return Parser<true>(text).run(); }

// ---- JsonMembers ----

JsonMembers::JsonMembers(std::string_view text, TextBuffer kept, Layout layout)
    : text_(text),
      kept_(std::move(kept)),
      object_(layout.object),
      members_(std::move(layout.members)) {
  // As JsonObject::from_members: the last of repeated keys is kept.
  sort_by_key_one_each(
      members_, [](const Member& member) -> const std::string& { return member.key; },
      [](Member& kept, const Member& later) {
        kept.begin = later.begin;
        kept.end = later.end;
      });
}

Result<JsonMembers, JsonError> JsonMembers::read(std::string_view text) {
  auto layout = Parser<false>(text).run_members();
  if (!layout.ok()) return make_err(std::move(layout).error());
  return JsonMembers(text, TextBuffer(), std::move(layout).value());
}

Result<JsonMembers, JsonError> JsonMembers::read(ByteSource& source, size_t size_hint) {
  TextBuffer kept;
  Parser<false> parser(source, kept, size_hint);
  auto layout = parser.run_members();
  if (!layout.ok()) return make_err(std::move(layout).error());
  const size_t size = parser.window_size();
  const std::string_view text(kept.data(), size);
  return JsonMembers(text, std::move(kept), std::move(layout).value());
}

}  // namespace selvex
