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

std::size_t terminal_width(std::FILE* stream) {
  winsize size{};
  if (::ioctl(::fileno(stream), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

ProgressBar::ProgressBar(std::FILE* stream) : stream_(stream), enabled_(::isatty(::fileno(stream)) == 1) {}

std::string ProgressBar::render(std::uint64_t position, std::uint64_t length, std::string_view message,
                                std::chrono::seconds elapsed, std::size_t width, std::size_t tick, bool colour) {
  const auto seconds = elapsed.count();
  const std::string head = fmt::format("{}{}{} [{:02}:{:02}:{:02}] ", colour ? green : "",
                                       spinner_frames[tick % std::size(spinner_frames)], colour ? reset : "",
                                       seconds / 3600, seconds / 60 % 60, seconds % 60);
  const std::string tail = fmt::format(" {}/{} {}", position, length, message);
  const std::size_t used = 13 + display_width(tail);  // spinner and " [hh:mm:ss] "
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
  const std::string line = render(position_, length_, message_, elapsed, terminal_width(stream_), tick_++, true);
  std::fputs(("\r\x1b[2K" + line).c_str(), stream_);
  std::fflush(stream_);
}

}  // namespace garvik::console
