/*
 * Puts outer messages at the front of an error's message list and joins that list into one text,
 * leaving the kind as it was.
 */
#include "platform/error/error.h"

namespace garvik {

Error Error::context(std::string outer) && {
  messages_.insert(messages_.begin(), std::move(outer));
  return std::move(*this);
}

Error Error::context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

std::string Error::chain(std::string_view separator) const {
  std::string out;
  for (const auto& m : messages_) {
    if (&m != &messages_.front()) out.append(separator);
    out.append(m);
  }
  return out;
}

}  // namespace garvik
