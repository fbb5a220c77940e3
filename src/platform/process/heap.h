#pragma once
// How the C heap of a long-lived process that runs job after job keeps its resident size from creeping.
//
// Left to itself, glibc's allocator raises its mmap threshold to the largest block ever freed, so after the first
// large encoded image every later one (and every large response body) is carved from the heap arenas instead of
// being mapped; and it makes up to eight arenas per processor, one for each new thread that finds the others
// busy. Short-lived threads of successive jobs then leave a little more fragmented, resident memory in ever more
// arenas, a few MiB per job. Both settings are process-wide and only affect blocks allocated after the call.
// Elsewhere than glibc these do nothing.

#include <cstddef>

namespace garvik::platform::process {

// Keeps blocks of 1 MiB and more mapped on their own (given back to the system when freed) and the heap to at
// most `arenas` arenas. Safe to call more than once and from any thread.
void limit_heap_retention(std::size_t arenas);

// Hands the free memory of every heap arena back to the system, e.g. once a job's buffers are gone.
void release_free_heap();

}  // namespace garvik::platform::process
