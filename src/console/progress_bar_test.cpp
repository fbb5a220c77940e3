#include "console/progress_bar.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace garvik::console {
namespace {

TEST(ProgressBar, FillsTheLineWithTheTemplate) {
  EXPECT_EQ(ProgressBar::render(5, 10, "1.5 img/min", std::chrono::seconds(3723), 60, 0),
            "⠋ [01:02:03] ===============>-------------- 5/10 1.5 img/min");
  EXPECT_EQ(ProgressBar::render(0, 0, "Mapillary 元信息 3/9", std::chrono::seconds(0), 50, 1),
            "⠙ [00:00:00] >----------- 0/0 Mapillary 元信息 3/9");
  EXPECT_EQ(ProgressBar::render(4, 4, "", std::chrono::seconds(1), 30, 2), "⠹ [00:00:01] ============ 4/4 ");
  // Too narrow for the message: it is cut, between characters, so the line never wraps.
  EXPECT_EQ(ProgressBar::render(0, 0, "Mapillary 元信息 3/9", std::chrono::seconds(0), 33, 1),
            "⠙ [00:00:00] > 0/0 Mapillary 元信");
  EXPECT_EQ(ProgressBar::render(1, 2, "12345", std::chrono::seconds(0), 22, 0), "⠋ [00:00:00] > 1/2 123");
}

// The rows a terminal of `width` columns shows for `output`, with the terminal's automatic margin: a character
// printed past the last column starts a new row, but only once it is printed.
std::vector<std::string> screen(std::string_view output, std::size_t width) {
  std::vector<std::string> rows(1);
  std::size_t column = 0;
  for (std::size_t i = 0; i < output.size();) {
    const char c = output[i];
    if (c == '\x1b') {  // CSI: clears of the row count, colours do not
      std::size_t end = output.find_first_of("ABCDEFGHJKSTfmhl", i + 2);
      if (output.substr(i, end - i + 1) == "\x1b[2K") rows.back().clear();
      i = end + 1;
    } else if (c == '\r') {
      column = 0;
      ++i;
    } else if (c == '\n') {
      rows.emplace_back();
      column = 0;
      ++i;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      ++i;
    } else {
      std::size_t next = i + 1;
      while (next < output.size() && (static_cast<unsigned char>(output[next]) & 0xc0) == 0x80) ++next;
      if (column == width) {
        rows.emplace_back();
        column = 0;
      }
      if (rows.back().size() < column) rows.back().resize(column, ' ');
      rows.back() += output.substr(i, next - i);  // only overwrites at the end of a row in this test
      ++column;
      i = next;
    }
  }
  return rows;
}

class Pty {
 public:
  Pty(unsigned short columns) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    winsize size{};
    size.ws_col = columns;
    size.ws_row = 10;
    ::ioctl(master_, TIOCSWINSZ, &size);
    slave_ = std::fopen(::ptsname(master_), "w");
  }
  ~Pty() {
    if (slave_) std::fclose(slave_);
    if (master_ >= 0) ::close(master_);
  }
  std::FILE* slave() const { return slave_; }
  void type(std::string_view keys) { ASSERT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }

  // Reads what the terminal received until it ends with `ending`, within a bound.
  bool read_until(std::string_view ending) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!received.ends_with(ending)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(master_, buffer, sizeof buffer);
      if (n <= 0) return false;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }

  std::string received;

 private:
  int master_ = -1;
  std::FILE* slave_ = nullptr;
};

TEST(ProgressBar, CtrlCEchoedAtTheEndOfTheBarLeavesOneBar) {
  constexpr unsigned short columns = 80;
  Pty terminal(columns);
  ASSERT_NE(terminal.slave(), nullptr);
  ASSERT_EQ(::isatty(::fileno(terminal.slave())), 1);
  ProgressBar bar(terminal.slave());
  bar.update(3, 10, "7.0 img/min success=3 failed=0 exists=0");
  ASSERT_TRUE(terminal.read_until("exists=0")) << terminal.received;
  terminal.type("\x03");  // the terminal echoes it as "^C" where the cursor stands
  ASSERT_TRUE(terminal.read_until("^C"));
  bar.update(4, 10, "7.5 img/min success=4 failed=0 exists=0");
  bar.finish();
  ASSERT_TRUE(terminal.read_until("\r\n"));

  std::size_t bars = 0;
  for (const auto& row : screen(terminal.received, columns)) {
    if (row.find("img/min") == std::string::npos) continue;
    ++bars;
    EXPECT_NE(row.find(" 4/10 7.5 img/min success=4 "), std::string::npos) << row;
  }
  EXPECT_EQ(bars, 1u) << terminal.received;
}

}  // namespace
}  // namespace garvik::console
