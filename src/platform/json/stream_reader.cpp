#include "platform/json/stream_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/json/view.h"

namespace garvik::platform::json {

namespace {

constexpr std::size_t read_buffer_bytes = 256 * 1024;

// The characters of a literal or a number, as far as its grammar goes: on success the text reader takes exactly
// these, and where it fails, it fails at the character after them.
void take_scalar_text(ByteSource& in, std::string& out) {
  const auto digit = [](int c) { return c >= '0' && c <= '9'; };
  const auto take_if = [&](auto fits) {
    if (in.peek() < 0 || !fits(in.peek())) return false;
    out.push_back(in.take());
    return true;
  };
  const auto take_digits = [&] {
    while (take_if(digit)) {
    }
  };
  const int first = in.peek();
  std::string_view word = first == 't' ? "true" : first == 'f' ? "false" : first == 'n' ? "null" : "";
  if (!word.empty()) {
    for (char expected : word) {
      if (!take_if([&](int c) { return c == expected; })) return;
    }
    return;
  }
  take_if([](int c) { return c == '-'; });
  if (take_if([](int c) { return c == '0'; })) {
  } else if (take_if(digit)) {
    take_digits();
  } else {
    return;
  }
  if (take_if([](int c) { return c == '.'; })) {
    if (!take_if(digit)) return;
    take_digits();
  }
  if (take_if([](int c) { return c == 'e' || c == 'E'; })) {
    take_if([](int c) { return c == '+' || c == '-'; });
    if (!take_if(digit)) return;
    take_digits();
  }
}

// The bytes of the next value: a bracketed value to its matching close (strings respected), a string to its closing
// quote, a literal or a number as take_scalar_text takes it. The text reader then parses and checks them.
std::string take_value_text(ByteSource& in) {
  std::string out;
  int first = in.peek();
  if (first == '{' || first == '[') {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (int c = in.peek(); c >= 0; c = in.peek()) {
      out.push_back(in.take());
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') in_string = false;
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        break;
      }
    }
  } else if (first == '"') {
    out.push_back(in.take());
    bool escaped = false;
    for (int c = in.peek(); c >= 0; c = in.peek()) {
      out.push_back(in.take());
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') break;
    }
  } else {
    take_scalar_text(in, out);
  }
  return out;
}

std::expected<Node, Error> parse_value_text(const std::string& text, Position origin) {
  TextReader reader(text, origin);
  auto node = reader.read_node();
  if (!node) return node;
  if (auto done = reader.finish(); !done) return std::unexpected(std::move(done.error()));
  return node;
}

Error error_here(ByteSource& in, std::string_view message) { return Error(at_position(message, in.here())); }

// What is not the container a reader wanted: the rest is read whole, and its own fault or its type is the error.
Error refused_whole(ByteSource& in, std::string_view expected) {
  const Position origin = in.next_position();
  std::string rest;
  while (in.peek() >= 0) rest.push_back(in.take());
  TextReader reader(rest, origin);
  auto node = reader.read_node();
  if (!node) return std::move(node.error());
  return invalid_type(View(*node), expected);
}

// Takes the bracket that opens the container at the source's position: true when the container closes at once.
// Anything else than the container is read whole and refused.
std::expected<bool, Error> open_container(ByteSource& in, char open, char close, std::string_view expected) {
  in.skip_whitespace();
  if (in.peek() < 0) return std::unexpected(error_here(in, "EOF while parsing a value"));
  if (in.peek() != open) return std::unexpected(refused_whole(in, expected));
  in.take();
  in.skip_whitespace();
  if (in.peek() != close) return false;
  in.take();
  return true;
}

// The comma or the closing bracket after an element or a member.
std::expected<bool, Error> take_separator(ByteSource& in, char close, std::string_view eof_text) {
  in.skip_whitespace();
  if (in.peek() < 0) return std::unexpected(error_here(in, eof_text));
  const char c = in.take();
  if (c == close) return true;
  if (c != ',') {
    Position at = in.next_position();
    at.column -= 1;
    return std::unexpected(Error(at_position(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`", at)));
  }
  return false;
}

}  // namespace

ByteSource::ByteSource(int fd, std::uint64_t limit) : fd_(fd), left_(limit), buffer_(read_buffer_bytes) {}

int ByteSource::refill() {
  if (eof_) return -1;
  while (true) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), left_));
    ssize_t got = want == 0 ? 0 : ::read(fd_, buffer_.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) error_ = errno;
    if (got <= 0) {
      eof_ = true;
      return -1;
    }
    left_ -= static_cast<std::uint64_t>(got);
    pos_ = 0;
    len_ = static_cast<std::size_t>(got);
    return static_cast<unsigned char>(buffer_[pos_]);
  }
}

char ByteSource::take() {
  char c = buffer_[pos_++];
  last_was_newline_ = c == '\n';
  if (c == '\n') {
    ++line_;
    column_ = 1;
  } else {
    ++column_;
  }
  return c;
}

void ByteSource::skip_whitespace() {
  for (int c = peek(); c == ' ' || c == '\t' || c == '\r' || c == '\n'; c = peek()) take();
}

Position ByteSource::end_position() const {
  return last_was_newline_ ? Position{line_, 0} : Position{line_, column_ - 1};
}

std::expected<Node, Error> read_stream_node(ByteSource& in) {
  in.skip_whitespace();
  if (in.peek() < 0) return std::unexpected(error_here(in, "EOF while parsing a value"));
  const Position origin = in.next_position();
  const bool scalar = in.peek() != '{' && in.peek() != '[' && in.peek() != '"';
  std::string text = take_value_text(in);
  if (!scalar || in.peek() < 0) return parse_value_text(text, origin);
  // A literal or a number is read with the character after it, which it does not take, so that one cut short
  // ("tru]", "-x", "01") fails as it fails within a whole text: at that character.
  text.push_back(static_cast<char>(in.peek()));
  TextReader reader(text, origin);
  return reader.read_node();
}

std::expected<void, Error> read_stream_array(ByteSource& in, std::string_view expected, const ElementStep& step) {
  auto empty = open_container(in, '[', ']', expected);
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (*empty) return {};
  while (true) {
    in.skip_whitespace();
    if (in.peek() == ']') return std::unexpected(error_here(in, "trailing comma"));
    auto node = read_stream_node(in);
    if (in.read_error() != 0) return {};
    if (!node) return std::unexpected(std::move(node.error()));
    if (auto done = step(*node); !done) return done;
    auto closed = take_separator(in, ']', "EOF while parsing a list");
    if (!closed) return std::unexpected(std::move(closed.error()));
    if (*closed) return {};
  }
}

std::expected<void, Error> read_stream_object(ByteSource& in, std::string_view expected, const MemberStep& member) {
  auto empty = open_container(in, '{', '}', expected);
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (*empty) return {};
  while (true) {
    in.skip_whitespace();
    if (in.peek() == '}') return std::unexpected(error_here(in, "trailing comma"));
    if (in.peek() < 0) return std::unexpected(error_here(in, "EOF while parsing an object"));
    if (in.peek() != '"') return std::unexpected(error_here(in, "key must be a string"));
    auto key = read_stream_node(in);
    if (in.read_error() != 0) return {};
    if (!key) return std::unexpected(std::move(key.error()));
    in.skip_whitespace();
    if (in.peek() < 0) return std::unexpected(error_here(in, "EOF while parsing an object"));
    if (in.peek() != ':') return std::unexpected(error_here(in, "expected `:`"));
    in.take();
    if (auto done = member(std::move(key->text), in); !done) return done;
    if (in.read_error() != 0) return {};
    auto closed = take_separator(in, '}', "EOF while parsing an object");
    if (!closed) return std::unexpected(std::move(closed.error()));
    if (*closed) return {};
  }
}

std::expected<void, Error> finish_stream(ByteSource& in) {
  in.skip_whitespace();
  if (in.peek() >= 0) return std::unexpected(error_here(in, "trailing characters"));
  return {};
}

}  // namespace garvik::platform::json
