#include "platform/sync/cancel_flag.h"

#include <functional>

namespace garvik::platform::sync {

struct CancelFlag::Link {
  Link(std::stop_token parent, std::function<void()> on_set) : callback(std::move(parent), std::move(on_set)) {}
  std::stop_callback<std::function<void()>> callback;
};

CancelFlag::CancelFlag() = default;

void CancelFlag::set() const {
  // request_stop is const-callable on a copy: the stop state is shared.
  std::stop_source source = source_;
  source.request_stop();
}

CancelFlag CancelFlag::linked() const {
  CancelFlag child;
  std::stop_source child_source = child.source_;
  // The callback runs at once when this flag is already set.
  child.link_ = std::make_shared<Link>(source_.get_token(), [child_source]() mutable { child_source.request_stop(); });
  return child;
}

}  // namespace garvik::platform::sync
