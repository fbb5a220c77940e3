#pragma once
// Reading JSON text. The reader parses a value into a Node tree that keeps what a free Value loses: object entries
// in document order (repeated keys included) and the position of every value, so that record readers can report
// "duplicate field" and append " at line L column C" to their errors. Nesting deeper than 128 is refused.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/value.h"

namespace garvik::platform::json {

// 1-based line and byte column of one character of the text.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// "{message} at line {line} column {column}"
std::string at_position(std::string_view message, Position position);

struct Node {
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;  // Kind::unsigned_integer
  std::int64_t negative_value = 0;   // Kind::negative_integer
  double float_value = 0;            // Kind::floating
  std::string text;                  // Kind::string
  std::vector<std::string> keys;     // Kind::object: keys in document order, parallel to children
  std::vector<Node> children;        // array elements or object values
  Position start;                    // first character of the value
  Position end;                      // last character of the value
};

inline constexpr int max_nesting_depth = 128;

// A pull reader over one text. It does not own the text.
class TextReader {
 public:
  explicit TextReader(std::string_view text) : text_(text) {}
  // A reader over a piece of a larger document that starts at `origin` there, so that positions in its errors
  // name the document's lines and columns (a streamed array hands its elements over one at a time).
  TextReader(std::string_view text, Position origin)
      : text_(text), line_(origin.line), line_start_(std::size_t{0} - (std::size_t{origin.column} - 1)) {}
  // The text must outlive the reader: a temporary string is refused.
  template <class S>
    requires(std::is_same_v<S, std::string>)
  explicit TextReader(S&&) = delete;

  // Parses the value that starts at the reader's position (after whitespace).
  std::expected<Node, Error> read_node();
  // The same, straight into a free value (a repeated key keeps its last value) without the positions a Node
  // keeps, so a large text costs little more than the value it holds.
  std::expected<Value, Error> read_value();
  // Succeeds when nothing but whitespace is left.
  std::expected<void, Error> finish();

 private:
  std::expected<Node, Error> parse_value(int depth);
  std::expected<Value, Error> parse_free_value(int depth);
  // The elements of the array that starts at the reader's position, counted by a quick scan of its text (one
  // more than it has when it is empty); 0 when the text ends first or the first element is not a number.
  std::size_t count_elements() const;
  // The grammar of objects and arrays; `member(key)` and `element()` parse the value at the reader's position.
  template <class Member>
  std::expected<void, Error> parse_object(int depth, Member&& member);
  template <class Element>
  std::expected<void, Error> parse_array(int depth, Element&& element);
  std::expected<std::string, Error> parse_string();
  std::expected<void, Error> parse_number(Node& node);
  std::expected<void, Error> parse_literal(std::string_view word);
  std::expected<std::uint32_t, Error> parse_hex4();

  void skip_whitespace();
  bool at_end() const { return offset_ >= text_.size(); }
  char peek() const { return text_[offset_]; }
  // Position of the character at offset (which must be on the current line), or of the last character at the end.
  Position position_of(std::size_t offset) const;
  Error error_here(std::string_view message) const { return error_at(message, offset_); }
  Error error_at(std::string_view message, std::size_t offset) const;

  std::string_view text_;
  std::size_t offset_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

// One value that makes up the whole text (whitespace around it allowed).
std::expected<Node, Error> parse_node(std::string_view text);
// The same as a free value: a repeated key keeps its last value.
std::expected<Value, Error> parse_value(std::string_view text);
Value to_value(const Node& node);

}  // namespace garvik::platform::json
