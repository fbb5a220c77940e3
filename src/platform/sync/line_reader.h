#pragma once
// LineReader: reads lines from a pipe or socket (a child process's standard output) with a cancellable wait.
// It buffers what it has read past the current line. It does not own the descriptor. One thread at a time.

#include <expected>
#include <optional>
#include <string>

#include "platform/error/error.h"
#include "platform/sync/cancel_flag.h"

namespace garvik::platform::sync {

class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its "\n" or "\r\n"; a last line without a line break counts as a line. None at the end
  // of the stream. A read error carries the system's text; a set flag ends the wait with "cancelled" within 10 ms.
  std::expected<std::optional<std::string>, Error> read_line(const CancelFlag& cancel);

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // bytes of buffer_ already known to hold no line break
  bool eof_ = false;
};

}  // namespace garvik::platform::sync
