/*
 * Renders text and JSON values in a debug form: strings are quoted with escapes, and DebugWriter
 * builds nested records, variants, lists and maps in a compact or pretty layout. append_text_debug
 * decodes UTF-8 one code point at a time. It escapes quotes, backslashes, a few control
 * characters, invalid bytes, grapheme extenders and non-printable characters, and copies
 * everything else. DebugWriter keeps a stack of open frames. Every value method first calls
 * before_value, which writes the separator and indentation the top frame needs. Each begin_* needs
 * a matching end_*, which closes through close().
 */
#include "selvex/debug_text.h"

#include <unicode/uchar.h>

#include <charconv>

#include "util/number_text.h"

namespace selvex {

namespace {

// A validly encoded U+FFFD takes three bytes, while an invalid byte yields this value after one
// byte; append_text_debug uses that difference to tell them apart.
constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence starting at text[i]; advances i past it. An
// invalid sequence (bad lead byte, truncated, overlong, surrogate, beyond
// U+10FFFF) yields kReplacement and consumes a single byte, so decoding
// always makes progress and never reads past the end.
char32_t decode_utf8(std::string_view text, size_t& i) {
  // The cast to unsigned char makes comparisons such as lead < 0x80 behave the same whether char
  // is signed or not.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    // minimum is the smallest code point this length may encode; for example, C0 80 decodes to 0,
    // below 0x80, and is rejected as overlong.
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return kReplacement;
  }
  // The caller guarantees i < text.size(), so the subtraction cannot wrap; a sequence cut off by
  // the end of the text consumes only its lead byte.
  if (text.size() - i < length) {
    ++i;
    return kReplacement;
  }
  // Each continuation byte adds six bits; for E2 82 AC, cp goes 0x2, then 0x82, then 0x20AC.
  for (size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    // Only the lead byte is consumed, so the non-continuation byte is decoded again as the start
    // of the next call.
    if ((next & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  // Four-byte leads F4 to F7 can exceed 0x10FFFF, and ED A0 80 decodes to the surrogate 0xD800;
  // both are rejected.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += length;
  return cp;
}

// Classifies by ICU general category; the only space separator counted as printable is U+0020, so
// for example U+00A0 is escaped.
bool is_printable(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:         // Cc
    case U_FORMAT_CHAR:          // Cf
    case U_SURROGATE:            // Cs
    case U_PRIVATE_USE_CHAR:     // Co
    case U_UNASSIGNED:           // Cn
    case U_LINE_SEPARATOR:       // Zl
    case U_PARAGRAPH_SEPARATOR:  // Zp
      return false;
    case U_SPACE_SEPARATOR:  // Zs
      return cp == U' ';
    default:
      return true;
  }
}

void append_hex_escape(std::string& out, char32_t cp) {
  char buffer[8];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, static_cast<uint32_t>(cp), 16).ptr;
  out += "\\u{";
  out.append(buffer, end);
  out += '}';
}

// The inverse of decode_utf8; it is only given code points that decode_utf8 returned for a
// complete sequence.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// i is advanced by decode_utf8 itself, so every `continue` below moves on to the next sequence.
void append_text_debug(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t cp = decode_utf8(text, i);
    switch (cp) {
      case U'\\':
        out += "\\\\";
        continue;
      case U'"':
        out += "\\\"";
        continue;
      // NUL gets its short escape here; the other control characters below 0x20 fall through to
      // is_printable, which rejects them as Cc and sends them to a hex escape.
      case U'\0':
        out += "\\0";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      default:
        break;
    }
    // Printable ASCII needs no table lookup; it is the common case.
    if (cp >= 0x20 && cp < 0x7F) {
      out += static_cast<char>(cp);
      continue;
    }
    const bool invalid = cp == kReplacement && i - start == 1;
    // Combining marks are escaped so that they cannot visually attach to the preceding character
    // or to the closing quote.
    if (invalid || u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) ||
        !is_printable(cp)) {
      append_hex_escape(out, cp);
    } else {
      append_utf8(out, cp);
    }
  }
  out += '"';
}

std::string text_debug(std::string_view text) {
  std::string out;
  append_text_debug(out, text);
  return out;
}

// A fresh writer starts with an empty stack, so pretty indentation begins at depth zero, whatever
// out already holds.
void append_json_debug(std::string& out, const JsonValue& value, DebugLayout layout) {
  DebugWriter w(layout);
  w.json(value);
  out += w.text();
}

std::string json_debug(const JsonValue& value, DebugLayout layout) {
  DebugWriter w(layout);
  w.json(value);
  // take is called on an rvalue, so it can hand over the writer's buffer as the result.
  return std::move(w).take();
}

// ---- DebugWriter ----

void DebugWriter::newline_at(size_t depth) {
  // Four spaces per depth; the depth passed is the number of frames open.
  out_ += '\n';
  out_.append(depth * 4, ' ');
}

// In a map, calls alternate: a key acts like a list element and sets expect_value, and the
// following value only writes ": ". A compact map with two entries thus reads {"a": 1, "b": 2}.
void DebugWriter::before_value() {
  if (stack_.empty()) return;
  Open& top = stack_.back();
  const bool pretty = layout_ == DebugLayout::Pretty;
  switch (top.frame) {
    case Frame::Record:
      // field() has already written the separator and the name.
      return;
    case Frame::Map:
      if (top.expect_value) {
        out_ += ": ";
        top.expect_value = false;
        return;
      }
      top.expect_value = true;
      break;
    case Frame::Variant:
      // The opening parenthesis waits for the first payload, so that a
      // variant without payloads is its name alone.
      if (top.count == 0) out_ += '(';
      break;
    case Frame::List:
      break;
  }
  if (pretty) {
    if (top.count > 0) out_ += ',';
    // stack_.size() counts the frame being written into, so its items sit one level deeper than
    // its opener.
    newline_at(stack_.size());
  } else if (top.count > 0) {
    out_ += ", ";
  }
  // count is the number of items for lists and variants, and the number of keys for maps; field()
  // keeps it for records.
  ++top.count;
}

// Records and variants pass '\0' because their opening brace or parenthesis is written lazily by
// field() or before_value.
void DebugWriter::open(Frame frame, char opener) {
  stack_.push_back(Open{frame, 0, false});
  if (opener != '\0') out_ += opener;
}

void DebugWriter::close(char closer) {
  // An unmatched end_* is a caller's bug; ignoring it keeps the text
  // readable instead of touching an empty stack.
  if (stack_.empty()) return;
  // The frame is copied before pop_back, which would otherwise destroy the entry being read.
  const Open top = stack_.back();
  stack_.pop_back();
  if (top.count == 0) {
    // Records and variants without content are their name alone; empty
    // lists and maps were opened already and close on the same line.
    if (top.frame == Frame::List || top.frame == Frame::Map) out_ += closer;
    return;
  }
  // In pretty layout the last item also gets a trailing comma, and the closer is indented at the
  // parent's depth. In compact layout only records add a space, matching their " { ".
  if (layout_ == DebugLayout::Pretty) {
    out_ += ',';
    newline_at(stack_.size());
  } else if (top.frame == Frame::Record) {
    out_ += ' ';
  }
  out_ += closer;
}

DebugWriter& DebugWriter::begin_record(std::string_view name) {
  // The record itself counts as a value of its parent, so the parent's separator comes before the
  // name.
  before_value();
  out_ += name;
  open(Frame::Record, '\0');
  return *this;
}

DebugWriter& DebugWriter::field(std::string_view name) {
  // Covers an empty stack and any non-record top frame.
  if (stack_.empty() || stack_.back().frame != Frame::Record) {
    // field() outside a record is a caller's bug; write the name plainly.
    before_value();
    out_ += name;
    out_ += ": ";
    return *this;
  }
  Open& top = stack_.back();
  if (layout_ == DebugLayout::Pretty) {
    // The first field opens the brace, giving for example Event { kind: X, json: Y } in compact
    // layout.
    out_ += top.count == 0 ? " {" : ",";
    newline_at(stack_.size());
  } else {
    out_ += top.count == 0 ? " { " : ", ";
  }
  out_ += name;
  out_ += ": ";
  ++top.count;
  return *this;
}

DebugWriter& DebugWriter::end_record() {
  close('}');
  return *this;
}

DebugWriter& DebugWriter::begin_variant(std::string_view name) {
  before_value();
  out_ += name;
  open(Frame::Variant, '\0');
  return *this;
}

DebugWriter& DebugWriter::end_variant() {
  close(')');
  return *this;
}

// A bare name as a value, used for enum-like members and payloads.
DebugWriter& DebugWriter::unit(std::string_view name) { return raw(name); }

DebugWriter& DebugWriter::begin_list() {
  before_value();
  open(Frame::List, '[');
  return *this;
}

DebugWriter& DebugWriter::end_list() {
  close(']');
  return *this;
}

DebugWriter& DebugWriter::begin_map() {
  before_value();
  open(Frame::Map, '{');
  return *this;
}

DebugWriter& DebugWriter::end_map() {
  close('}');
  return *this;
}

DebugWriter& DebugWriter::str(std::string_view text) {
  before_value();
  append_text_debug(out_, text);
  return *this;
}

DebugWriter& DebugWriter::boolean(bool b) { return raw(b ? "true" : "false"); }

DebugWriter& DebugWriter::integer(int64_t n) {
  // 24 bytes hold the 20 digits of the largest uint64_t, or a sign and 19 digits.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  return raw(std::string_view(buffer, static_cast<size_t>(end - buffer)));
}

DebugWriter& DebugWriter::integer(uint64_t n) {
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
  return raw(std::string_view(buffer, static_cast<size_t>(end - buffer)));
}

DebugWriter& DebugWriter::floating(double d) {
  before_value();
  append_float_debug(out_, d);
  return *this;
}

DebugWriter& DebugWriter::json(const JsonValue& v) {
  // before_value runs once for the whole value; write_json then places only nested items itself.
  before_value();
  write_json(v);
  return *this;
}

DebugWriter& DebugWriter::raw(std::string_view text) {
  before_value();
  out_ += text;
  return *this;
}

void DebugWriter::write_json(const JsonValue& v) {
  if (v.is_null()) {
    out_ += "Null";
  } else if (const bool* b = std::get_if<bool>(&v.v)) {
    out_ += *b ? "Bool(true)" : "Bool(false)";
  } else if (v.is_number()) {
    // Numbers show their compact JSON text, not the float debug form.
    out_ += "Number(";
    append_compact_json(out_, v);
    out_ += ')';
  } else if (const std::string* s = v.as_string()) {
    out_ += "String(";
    append_text_debug(out_, *s);
    out_ += ')';
  } else if (const JsonArray* array = v.as_array()) {
    out_ += "Array ";
    // The frame is opened directly, not through begin_list, because before_value has already run
    // for the array as a whole and "Array " has been written.
    open(Frame::List, '[');
    for (const JsonValue& item : *array) {
      before_value();
      write_json(item);
    }
    end_list();
  } else if (const JsonObject* object = v.as_object()) {
    out_ += "Object ";
    open(Frame::Map, '{');
    for (const auto& [key, member] : *object) {
      // Keys and members each call before_value, so the map frame alternates between key and
      // value: Object {"a": Number(1)}.
      before_value();
      append_text_debug(out_, key);
      before_value();
      write_json(member);
    }
    end_map();
  }
}

}  // namespace selvex
