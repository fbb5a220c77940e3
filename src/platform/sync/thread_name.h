#pragma once
// Names the calling thread as tools such as top -H, ps -L and perf show it. Linux keeps at most 15 bytes of a name;
// longer names are cut. Naming is advice only: a failure is ignored.

#include <string_view>

namespace garvik::platform::sync {

void name_this_thread(std::string_view name);

}  // namespace garvik::platform::sync
