#pragma once
// A one-line progress bar on a terminal: spinner, elapsed time, a bar filling the rest of the line, position,
// length and a message ("⠋ [00:01:05] =====>------ 12/40 8.0 img/min ..."). It draws only on a terminal, so logs
// and pipes get the summary lines alone. Thread-safe: the owner and a refresher may update it at once.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace garvik::console {

class ProgressBar {
 public:
  // Draws on `stream` when it is a terminal.
  explicit ProgressBar(std::FILE* stream);

  void update(std::uint64_t position, std::uint64_t length, std::string message);
  // Draws once more and leaves the line on the screen.
  void finish();

  // The line for a given width, without colours; for tests. The message is cut to keep the line within the width.
  static std::string render(std::uint64_t position, std::uint64_t length, std::string_view message,
                            std::chrono::seconds elapsed, std::size_t width, std::size_t tick, bool colour = false);

 private:
  void draw_locked();

  std::FILE* stream_;
  bool enabled_;
  bool finished_ = false;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::uint64_t position_ = 0;
  std::uint64_t length_ = 0;
  std::string message_;
  std::size_t tick_ = 0;
};

}  // namespace garvik::console
