#pragma once
// CancelFlag: one shared cancellation flag. Copies refer to the same flag; once set it stays set. Reading it is a
// single atomic load, so hot loops may check it freely. Blocking waits take its stop token, which wakes them the
// moment the flag is set instead of at their next poll.

#include <memory>
#include <stop_token>
#include <string_view>

#include "platform/error/error.h"

namespace garvik::platform::sync {

class CancelFlag {
 public:
  CancelFlag();

  void set() const;
  bool is_set() const { return source_.stop_requested(); }
  std::stop_token token() const { return source_.get_token(); }

  // A new flag that is set whenever this one is set, and that can also be set on its own without touching this
  // one. A group of threads working for one caller watches such a flag, so the caller can stop them early.
  CancelFlag linked() const;

 private:
  struct Link;
  std::stop_source source_;
  std::shared_ptr<Link> link_;  // keeps the parent's callback registered while any copy of a linked flag lives
};

// The text every cancelled wait, request and task reports.
inline constexpr std::string_view cancelled_text = "cancelled";
inline Error cancelled_error() { return Error(std::string(cancelled_text), Error::Kind::cancelled); }
// Whatever context was put around it since.
inline bool is_cancelled(const Error& error) { return error.is(Error::Kind::cancelled); }

}  // namespace garvik::platform::sync
