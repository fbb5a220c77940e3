#include "console/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

namespace garvik::console {

namespace {

constexpr const char* spinner_frames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr const char* green = "\x1b[32m";
constexpr const char* white = "\x1b[37m";
constexpr const char* reset = "\x1b[0m";

// Columns a text takes on a terminal: East Asian wide characters take two.
std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    char32_t code = lead;
    if (length > 1 && i + length <= text.size()) {
      code = lead & (0x7f >> length);
      for (std::size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
    }
    const bool wide = (code >= 0x1100 && code <= 0x115f) || (code >= 0x2e80 && code <= 0xa4cf) ||
                      (code >= 0xac00 && code <= 0xd7a3) || (code >= 0xf900 && code <= 0xfaff) ||
                      (code >= 0xfe30 && code <= 0xfe4f) || (code >= 0xff00 && code <= 0xff60) ||
                      (code >= 0xffe0 && code <= 0xffe6);
    width += wide ? 2 : 1;
    i += length;
  }
  return width;
}

// The columns the bar may take. A line that reaches the last column leaves the cursor waiting to wrap, and the
// terminal's echo of a key typed meanwhile ("^C" for Ctrl-C) then moves it to a new line, where every later redraw
// lands, leaving the old bar above. Two free columns hold that echo on the bar's own line.
std::size_t bar_width(std::FILE* stream) {
  constexpr std::size_t echo_room = 2;
  winsize size{};
  const std::size_t columns = ::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
  return columns > echo_room ? columns - echo_room : 1;
}

// The longest start of the text that takes at most `columns` columns, cut between characters.
std::string_view fit_columns(std::string_view text, std::size_t columns) {
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end + 1;
    while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xc0) == 0x80) ++next;
    if (display_width(text.substr(0, next)) > columns) break;
    end = next;
  }
  return text.substr(0, end);
}

}  // namespace

ProgressBar::ProgressBar(std::FILE* stream) : stream_(stream), enabled_(::isatty(::fileno(stream)) == 1) {}

std::string ProgressBar::render(std::uint64_t position, std::uint64_t length, std::string_view message,
                                std::chrono::seconds elapsed, std::size_t width, std::size_t tick, bool colour) {
  const auto seconds = elapsed.count();
  const std::string head = fmt::format("{}{}{} [{:02}:{:02}:{:02}] ", colour ? green : "",
                                       spinner_frames[tick % std::size(spinner_frames)], colour ? reset : "",
                                       seconds / 3600, seconds / 60 % 60, seconds % 60);
  constexpr std::size_t head_columns = 13;  // spinner and " [hh:mm:ss] "
  std::string tail = fmt::format(" {}/{} ", position, length);
  // A line wider than the terminal wraps, and each redraw would then begin on its last row: the message gives way
  // first, keeping at least one bar cell.
  const std::size_t fixed = head_columns + display_width(tail) + 1;
  tail += fit_columns(message, width > fixed ? width - fixed : 0);
  const std::size_t used = head_columns + display_width(tail);
  const std::size_t cells = width > used ? width - used : 1;
  std::size_t done = length == 0 ? 0 : static_cast<std::size_t>(static_cast<double>(std::min(position, length)) /
                                                                   static_cast<double>(length) * static_cast<double>(cells));
  std::string bar(done, '=');
  std::string open;
  if (done < cells) {
    bar += '>';
    open.assign(cells - done - 1, '-');
  }
  if (colour) return head + green + bar + white + open + reset + tail;
  return head + bar + open + tail;
}

void ProgressBar::update(std::uint64_t position, std::uint64_t length, std::string message) {
  std::lock_guard lock(mutex_);
  position_ = position;
  length_ = length;
  message_ = std::move(message);
  draw_locked();
}

void ProgressBar::finish() {
  std::lock_guard lock(mutex_);
  if (finished_) return;
  draw_locked();
  finished_ = true;
  if (enabled_) {
    std::fputs("\n", stream_);
    std::fflush(stream_);
  }
}

void ProgressBar::draw_locked() {
  if (!enabled_ || finished_) return;
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  const std::string line = render(position_, length_, message_, elapsed, bar_width(stream_), tick_++, true);
  std::fputs(("\r\x1b[2K" + line).c_str(), stream_);
  std::fflush(stream_);
}

}  // namespace garvik::console
