/*
 * Parses JSON by recursive descent over one text, either into a Node tree with positions or
 * straight into a free Value. Both routes share the same object, array, string and number grammar,
 * and containers call back into the value parser for their contents. The parse functions share
 * offset_, line_ and line_start_: each starts with offset_ on its first character (value parsers
 * skip whitespace first) and on success leaves it just past the last. An error is returned at once
 * with its position and leaves the reader in mid-text. read_node and read_value stop after one
 * value, so finish must follow to refuse anything after it.
 */
#include "platform/json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/text/utf8.h"

namespace garvik::platform::json {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects a code point up to 0x10FFFF that is not a surrogate, which parse_string ensures. Each
// continuation byte carries six bits: 0x20AC gives 0xE2, 0x82, 0xAC.
void append_utf8(std::string& out, std::uint32_t cp) {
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

}  // namespace

std::string at_position(std::string_view message, Position position) {
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

// Columns count bytes from line_start_, so the offset must lie on the line the reader is on. With
// an origin column of 5, line_start_ is 0 - 4 wrapped around, and the unsigned arithmetic here
// wraps back: offset 0 gives 0 + 4 + 1 = 5.
Position TextReader::position_of(std::size_t offset) const {
  if (offset >= text_.size()) {
    // At the end of the text: its last character; after a final line break, column 0 of the next line.
    if (!text_.empty() && text_.back() == '\n') return {line_, 0};
    // No + 1 here, because this names the last character and not the one after it: the text "ab"
    // gives column 2, an empty text column 0.
    return {line_, static_cast<std::uint32_t>(text_.size() - line_start_)};
  }
  return {line_, static_cast<std::uint32_t>(offset - line_start_ + 1)};
}

Error TextReader::error_at(std::string_view message, std::size_t offset) const {
  return Error(at_position(message, position_of(offset)));
}

// The one place that moves line_ and line_start_. That suffices because a raw line break is
// accepted nowhere else: strings refuse control characters.
void TextReader::skip_whitespace() {
  while (!at_end()) {
    char c = peek();
    if (c == '\n') {
      ++line_;
      line_start_ = offset_ + 1;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      return;
    }
    ++offset_;
  }
}

std::expected<Node, Error> TextReader::read_node() { return parse_value(0); }

std::expected<void, Error> TextReader::finish() {
  skip_whitespace();
  if (!at_end()) return std::unexpected(error_here("trailing characters"));
  return {};
}

// Picks the grammar from the first character alone. Containers recurse with depth + 1, so the
// outermost one has depth 1 and scalars add no level.
std::expected<Node, Error> TextReader::parse_value(int depth) {
  skip_whitespace();
  if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
  Node node;
  std::size_t begin = offset_;
  // Taken before the value is parsed, since a container may move the reader to a later line.
  node.start = position_of(begin);
  char c = peek();
  // Starts out as success, so the string case, which never assigns it, passes the check after the
  // switch.
  std::expected<void, Error> done;
  switch (c) {
    case '{':
      node.kind = Kind::object;
      done = parse_object(depth + 1, [&](std::string key) -> std::expected<void, Error> {
        auto value = parse_value(depth + 1);
        if (!value) return std::unexpected(std::move(value.error()));
        // Key and value are stored together, and only after the value has parsed, which keeps keys
        // and children parallel. Repeated keys are kept.
        node.keys.push_back(std::move(key));
        node.children.push_back(std::move(*value));
        return {};
      });
      break;
    case '[':
      node.kind = Kind::array;
      done = parse_array(depth + 1, [&]() -> std::expected<void, Error> {
        auto value = parse_value(depth + 1);
        if (!value) return std::unexpected(std::move(value.error()));
        node.children.push_back(std::move(*value));
        return {};
      });
      break;
    case '"': {
      auto text = parse_string();
      if (!text) return std::unexpected(std::move(text.error()));
      node.kind = Kind::string;
      node.text = std::move(*text);
      break;
    }
    case 't':
      node.kind = Kind::boolean;
      node.boolean = true;
      // The first letter has not been consumed, so the whole word is matched. Nothing checks what
      // follows it: in "truex" the word succeeds and the caller then stumbles over the x.
      done = parse_literal("true");
      break;
    case 'f':
      node.kind = Kind::boolean;
      done = parse_literal("false");
      break;
    case 'n':
      done = parse_literal("null");
      break;
    default:
      if (c == '-' || is_digit(c)) {
        done = parse_number(node);
      } else {
        return std::unexpected(error_here("expected value"));
      }
  }
  if (!done) return std::unexpected(std::move(done.error()));
  // offset_ is one past the value and at least one character was consumed, so this is the value's
  // last byte.
  node.end = position_of(offset_ - 1);
  return node;
}

std::expected<void, Error> TextReader::parse_literal(std::string_view word) {
  for (char expected : word) {
    if (at_end()) return std::unexpected(error_here("EOF while parsing a value"));
    if (peek() != expected) return std::unexpected(error_here("expected ident"));
    ++offset_;
  }
  return {};
}

std::expected<Value, Error> TextReader::read_value() { return parse_free_value(0); }

// Objects, arrays and strings are built directly, without a Node. Numbers, literals, the end of
// the text and unexpected characters go through parse_value, so both routes report them with the
// same messages; it cannot recurse from here, because the brackets are handled above.
std::expected<Value, Error> TextReader::parse_free_value(int depth) {
  skip_whitespace();
  if (!at_end() && peek() == '{') {
    Value object = Value::object();
    auto done = parse_object(depth + 1, [&](std::string key) -> std::expected<void, Error> {
      auto value = parse_free_value(depth + 1);
      if (!value) return std::unexpected(std::move(value.error()));
      object[std::move(key)] = std::move(*value);
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return object;
  }
  if (!at_end() && peek() == '[') {
    // Sized before it fills: a growing vector holds twice its elements while it moves to a larger one, which for
    // a long list of small numbers is most of the cost.
    Value array = Value::array();
    // The reference stays valid while the elements are parsed because `array` is not reassigned.
    // The count is only a hint: reserving 0 leaves the vector to grow as usual.
    auto& items = array.get_ref<Value::array_t&>();
    items.reserve(count_elements());
    auto done = parse_array(depth + 1, [&]() -> std::expected<void, Error> {
      auto value = parse_free_value(depth + 1);
      if (!value) return std::unexpected(std::move(value.error()));
      items.push_back(std::move(*value));
      return {};
    });
    if (!done) return std::unexpected(std::move(done.error()));
    return array;
  }
  if (!at_end() && peek() == '"') {
    auto text = parse_string();
    if (!text) return std::unexpected(std::move(text.error()));
    return Value(std::move(*text));
  }
  auto node = parse_value(depth);
  if (!node) return std::unexpected(std::move(node.error()));
  return to_value(*node);
}

// Counts the commas directly inside the array without moving the reader. For [1,[2,3],"a,b"] the
// comma in the inner array is at depth 2 and the one in the string is skipped, which leaves 2
// commas and gives 3.
std::size_t TextReader::count_elements() const {
  // Only lists that start with a number are sized: those are the long ones. Counting any other array would scan
  // the text of its elements, strings and nested arrays included, which they scan again when they are parsed,
  // once per level of nesting.
  std::size_t first = offset_ + 1;
  while (first < text_.size() && (text_[first] == ' ' || text_[first] == '\n' || text_[first] == '\r' ||
                                  text_[first] == '\t')) {
    ++first;
  }
  if (first >= text_.size() || !(text_[first] == '-' || (text_[first] >= '0' && text_[first] <= '9'))) return 0;
  std::size_t commas = 0;
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = offset_; i < text_.size(); ++i) {
    const char c = text_[i];
    if (in_string) {
      // Skips the escaped character, so that an escaped quote does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      // The scan starts on the opening bracket, which sets depth to 1, so 0 means that bracket has
      // closed. Bracket kinds are not matched, as the parse itself checks them.
      if (--depth == 0) return commas + 1;
    } else if (c == ',' && depth == 1) {
      ++commas;
    }
  }
  return 0;  // not closed: the parse reports it
}

// Handles braces, keys and separators, and leaves each value to `member`, which is called just
// past the colon and must leave the reader just past the value.
template <class Member>
std::expected<void, Error> TextReader::parse_object(int depth, Member&& member) {
  // Tested before the brace is consumed, so the error points at it. The 128th nested container is
  // accepted and the 129th refused.
  if (depth > max_nesting_depth) return std::unexpected(error_here("recursion limit exceeded"));
  ++offset_;  // '{'
  skip_whitespace();
  // An empty object is accepted only here. A closing brace after a comma is caught in the loop as
  // a trailing comma.
  if (!at_end() && peek() == '}') {
    ++offset_;
    return {};
  }
  while (true) {
    skip_whitespace();
    if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
    if (peek() != '"') {
      return std::unexpected(error_here(peek() == '}' ? "trailing comma" : "key must be a string"));
    }
    auto key = parse_string();
    if (!key) return std::unexpected(std::move(key.error()));
    skip_whitespace();
    if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
    if (peek() != ':') return std::unexpected(error_here("expected `:`"));
    ++offset_;
    // The error passes up unchanged, so it keeps the position where the nested value failed.
    if (auto value = member(std::move(*key)); !value) return value;
    skip_whitespace();
    if (at_end()) return std::unexpected(error_here("EOF while parsing an object"));
    char c = peek();
    // Already consumed when it is judged, hence offset_ - 1 in the error below.
    ++offset_;
    if (c == '}') return {};
    if (c != ',') return std::unexpected(error_at("expected `,` or `}`", offset_ - 1));
  }
}

// The array counterpart of parse_object: `element` is called where a value is due and must leave
// the reader just past it.
template <class Element>
std::expected<void, Error> TextReader::parse_array(int depth, Element&& element) {
  if (depth > max_nesting_depth) return std::unexpected(error_here("recursion limit exceeded"));
  ++offset_;  // '['
  skip_whitespace();
  if (!at_end() && peek() == ']') {
    ++offset_;
    return {};
  }
  while (true) {
    skip_whitespace();
    if (!at_end() && peek() == ']') return std::unexpected(error_here("trailing comma"));
    // There is no end check before this call. When the text stops after the bracket or a comma,
    // the element parser reports it as a missing value.
    if (auto value = element(); !value) return value;
    skip_whitespace();
    if (at_end()) return std::unexpected(error_here("EOF while parsing a list"));
    char c = peek();
    ++offset_;
    if (c == ']') return {};
    if (c != ',') return std::unexpected(error_at("expected `,` or `]`", offset_ - 1));
  }
}

// Reads exactly four digits of either case, most significant first: 00e9 goes 0, 0, 14, then 14 *
// 16 + 9 = 233. A bad digit is not consumed, so the error points at it.
std::expected<std::uint32_t, Error> TextReader::parse_hex4() {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
    char c = peek();
    std::uint32_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return std::unexpected(error_here("invalid escape"));
    value = value * 16 + digit;
    ++offset_;
  }
  return value;
}

// Copies unescaped text in stretches instead of byte by byte. `run` marks where the stretch not
// yet copied begins: for ab\nc, "ab" is appended at the backslash, then the line break, and `run`
// restarts at c, which is appended at the closing quote.
std::expected<std::string, Error> TextReader::parse_string() {
  ++offset_;  // opening quote
  std::string out;
  std::size_t run = offset_;
  while (true) {
    if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(peek());
    if (c == '"') {
      out.append(text_.substr(run, offset_ - run));
      ++offset_;
      return out;
    }
    if (c < 0x20) return std::unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      // A length of 0 means an invalid sequence. A valid one is stepped over whole and stays part
      // of the current stretch.
      std::size_t length = text::utf8_sequence_length(text_, offset_);
      if (length == 0) return std::unexpected(error_here("invalid unicode code point"));
      offset_ += length;
      continue;
    }
    if (c != '\\') {
      ++offset_;
      continue;
    }
    // The stretch must go out before the escape is decoded, or the output would be out of order.
    out.append(text_.substr(run, offset_ - run));
    ++offset_;
    if (at_end()) return std::unexpected(error_here("EOF while parsing a string"));
    char e = peek();
    ++offset_;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto unit = parse_hex4();
        if (!unit) return std::unexpected(std::move(unit.error()));
        std::uint32_t cp = *unit;
        // A trailing surrogate is valid only after a leading one, and that case is consumed below.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error_at("invalid unicode code point", offset_ - 1));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (offset_ + 1 >= text_.size() || text_[offset_] != '\\' || text_[offset_ + 1] != 'u') {
            return std::unexpected(error_at("lone leading surrogate in hex escape", offset_ - 1));
          }
          offset_ += 2;
          auto low = parse_hex4();
          if (!low) return std::unexpected(std::move(low.error()));
          if (*low < 0xDC00 || *low > 0xDFFF) {
            return std::unexpected(error_at("lone leading surrogate in hex escape", offset_ - 1));
          }
          // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error_at("invalid escape", offset_ - 1));
    }
    run = offset_;
  }
}

// Checks the JSON grammar by hand before converting, because std::from_chars also takes forms JSON
// forbids, such as 01 or 1. with no digit after the point. A fraction or exponent makes the number
// floating even when its value is whole, so 1e2 is not an integer.
std::expected<void, Error> TextReader::parse_number(Node& node) {
  std::size_t begin = offset_;
  bool negative = peek() == '-';
  if (negative) ++offset_;
  auto invalid = [&] { return std::unexpected(error_here("invalid number")); };
  if (at_end() || !is_digit(peek())) return invalid();
  // A leading zero must stand alone: 0 and 0.5 pass, 01 fails at the 1.
  if (peek() == '0') {
    ++offset_;
    if (!at_end() && is_digit(peek())) return invalid();
  } else {
    while (!at_end() && is_digit(peek())) ++offset_;
  }
  bool integer = true;
  if (!at_end() && peek() == '.') {
    integer = false;
    ++offset_;
    if (at_end() || !is_digit(peek())) return invalid();
    while (!at_end() && is_digit(peek())) ++offset_;
  }
  if (!at_end() && (peek() == 'e' || peek() == 'E')) {
    integer = false;
    ++offset_;
    if (!at_end() && (peek() == '+' || peek() == '-')) ++offset_;
    if (at_end() || !is_digit(peek())) return invalid();
    while (!at_end() && is_digit(peek())) ++offset_;
  }
  const char* first = text_.data() + begin;
  const char* last = text_.data() + offset_;
  if (integer) {
    if (negative) {
      std::int64_t value;
      // -9223372036854775808 still fits. One less fails here and falls through to the
      // floating-point conversion, as 18446744073709551616 does in the branch for unsigned
      // numbers.
      if (std::from_chars(first, last, value).ec == std::errc{}) {
        node.kind = value < 0 ? Kind::negative_integer : Kind::unsigned_integer;  // "-0" is zero
        node.negative_value = value;
        node.unsigned_value = 0;
        return {};
      }
    } else {
      std::uint64_t value;
      if (std::from_chars(first, last, value).ec == std::errc{}) {
        node.kind = Kind::unsigned_integer;
        node.unsigned_value = value;
        return {};
      }
    }
    // Beyond both integer ranges: read as floating point.
  }
  double value;
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest tiny value or zero; overflow is refused.
    std::string lexeme(first, last);
    // from_chars reports overflow and underflow with the same code, so strtod tells them apart:
    // 1e400 becomes infinity and is refused, 1e-400 becomes 0. It needs a terminated string, hence
    // the copy.
    value = std::strtod(lexeme.c_str(), nullptr);
    if (std::isinf(value)) return std::unexpected(error_at("number out of range", offset_ - 1));
  }
  node.kind = Kind::floating;
  node.float_value = value;
  return {};
}

// The finish call makes the value the whole text: "1 2" fails with trailing characters at column
// 3. The Node owns its strings, so it may outlive the text.
std::expected<Node, Error> parse_node(std::string_view text) {
  TextReader reader(text);
  auto node = reader.read_node();
  if (!node) return node;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return node;
}

std::expected<Value, Error> parse_value(std::string_view text) {
  TextReader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto end = reader.finish(); !end) return std::unexpected(std::move(end.error()));
  return value;
}

// Copies the tree recursively and leaves the node unchanged. Positions are dropped, and -0 arrives
// as an unsigned 0 because parse_number gave it that kind.
Value to_value(const Node& node) {
  switch (node.kind) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return node.boolean;
    case Kind::unsigned_integer:
      return node.unsigned_value;
    case Kind::negative_integer:
      return node.negative_value;
    case Kind::floating:
      return node.float_value;
    case Kind::string:
      return node.text;
    case Kind::array: {
      Value array = Value::array();
      array.get_ref<Value::array_t&>().reserve(node.children.size());
      for (const auto& child : node.children) array.push_back(to_value(child));
      return array;
    }
    case Kind::object: {
      Value object = Value::object();
      // Entries are assigned in document order, so a later duplicate overwrites an earlier one:
      // {"a":1,"a":2} ends as {"a":2}. `keys` must be at least as long as `children`.
      for (std::size_t i = 0; i < node.children.size(); ++i) object[node.keys[i]] = to_value(node.children[i]);
      return object;
    }
  }
  // Reached only when `kind` matches none of the cases above.
  return nullptr;
}

}  // namespace garvik::platform::json
