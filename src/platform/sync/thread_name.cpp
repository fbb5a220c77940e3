/*
 * Cuts the name to 15 bytes, because pthread on Linux refuses a longer one instead of shortening
 * it.
 */
#include "platform/sync/thread_name.h"

#include <pthread.h>

#include <algorithm>
#include <string>

namespace garvik::platform::sync {

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, std::min<std::size_t>(name.size(), 15)));
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace garvik::platform::sync
