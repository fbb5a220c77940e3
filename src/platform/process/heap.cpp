#include "platform/process/heap.h"

#include <algorithm>
#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace garvik::platform::process {

void limit_heap_retention(std::size_t arenas) {
#if defined(__GLIBC__)
  // Setting the threshold at all turns off its rise to the largest freed block. 1 MiB keeps the encoder's output
  // buffers and checkpoint texts off the arenas while the many smaller blocks of a panorama stay on them, where
  // they cost no page faults.
  mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  mallopt(M_ARENA_MAX, static_cast<int>(std::clamp<std::size_t>(arenas, 1, INT_MAX)));
#else
  (void)arenas;
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace garvik::platform::process
