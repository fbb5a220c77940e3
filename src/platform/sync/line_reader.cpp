/*
 * Turns a byte stream into lines by switching between searching the buffer and polling for more in
 * short slices. Buffered complete lines are handed out before the flag is looked at, so a cancel
 * does not lose them. The end of the stream is remembered, and what is left then becomes the last
 * line.
 */
#include "platform/sync/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace garvik::platform::sync {

namespace {

// Short enough that a cancel is seen well inside the 25 ms every wait promises.
constexpr int poll_slice_ms = 10;

}  // namespace

std::expected<std::optional<std::string>, Error> LineReader::read_line(const CancelFlag& cancel) {
  for (;;) {
    // Resumes behind the bytes already searched, so a long line arriving in pieces is not scanned
    // from its start for each chunk.
    const std::size_t newline = buffer_.find('\n', scanned_);
    if (newline != std::string::npos) {
      std::size_t end = newline;
      // One carriage return at most is dropped: "a\r\r\n" gives "a\r".
      if (end > 0 && buffer_[end - 1] == '\r') --end;
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, newline + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    if (eof_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return line;
    }
    if (cancel.is_set()) return std::unexpected(cancelled_error());

    pollfd descriptor{.fd = fd_, .events = POLLIN, .revents = 0};
    const int ready = ::poll(&descriptor, 1, poll_slice_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error(std::strerror(errno)));
    }
    // An empty slice goes back to the top, where the flag is checked again.
    if (ready == 0) continue;

    char chunk[8192];
    const ssize_t got = ::read(fd_, chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(Error(std::strerror(errno)));
    }
    if (got == 0) {
      eof_ = true;
    } else {
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }
}

}  // namespace garvik::platform::sync
