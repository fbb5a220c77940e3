#pragma once
// Output: the worker's two line streams, shared by every lane, so lines from different threads never interleave.

#include <mutex>
#include <ostream>
#include <string_view>

namespace garvik::worker {

class Output {
 public:
  Output(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

  void out(std::string_view line) { write(out_, line); }
  void err(std::string_view line) { write(err_, line); }

 private:
  void write(std::ostream& stream, std::string_view line) {
    std::lock_guard lock(mutex_);
    stream << line << '\n';
    stream.flush();
  }
  std::mutex mutex_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace garvik::worker
