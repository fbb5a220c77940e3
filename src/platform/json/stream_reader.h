#pragma once
// Reading one large JSON document from a file a piece at a time: the bytes pass through one buffer, an array hands
// its elements over one at a time and an object its members, so a reader holds the element in hand and whatever it
// chooses to keep, never the document's text or its whole tree. Each piece is parsed by the text reader, so the
// grammar, the checks and the positions in errors are the ones a whole-text read gives.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/reader.h"

namespace garvik::platform::json {

// Reads an open file through one buffer a byte at a time and knows the position of the next byte. It reads at most
// `limit` bytes (the size the file had when it was opened, so that one growing while it is read ends where it
// was). A read error is kept and ends the stream. It does not own the descriptor.
class ByteSource {
 public:
  explicit ByteSource(int fd, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

  // The next byte, or -1 at the end.
  int peek() {
    if (pos_ < len_) return static_cast<unsigned char>(buffer_[pos_]);
    return refill();
  }
  char take();
  void skip_whitespace();
  Position next_position() const { return {line_, column_}; }
  // Where an error at the end of the input points: the last byte, or column 0 after a final line break.
  Position end_position() const;
  // Where an error at the next byte points.
  Position here() { return peek() < 0 ? end_position() : next_position(); }
  // The errno of a failed read, else 0.
  int read_error() const { return error_; }

 private:
  int refill();

  int fd_;
  std::uint64_t left_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
  int error_ = 0;
  std::uint32_t line_ = 1, column_ = 1;
  bool last_was_newline_ = false;
};

// The value that starts at the source's position (after whitespace), parsed whole.
std::expected<Node, Error> read_stream_node(ByteSource& in);

// The array at the source's position, its elements handed to `step` one at a time. A value that is not an array is
// read whole and refused as a value of another type than `expected` names. A read error ends the array early and
// without an error: the caller asks the source for it.
using ElementStep = std::function<std::expected<void, Error>(Node& element)>;
std::expected<void, Error> read_stream_array(ByteSource& in, std::string_view expected, const ElementStep& step);

// The object at the source's position, each member handed to `member` with its key while the source stands at the
// member's value, which `member` must read (with read_stream_node or read_stream_array). Anything but an object is
// read whole and refused as in read_stream_array.
using MemberStep = std::function<std::expected<void, Error>(std::string key, ByteSource& in)>;
std::expected<void, Error> read_stream_object(ByteSource& in, std::string_view expected, const MemberStep& member);

// Succeeds when nothing but whitespace is left.
std::expected<void, Error> finish_stream(ByteSource& in);

}  // namespace garvik::platform::json
