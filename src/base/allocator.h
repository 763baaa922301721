#ifndef VELORIA_BASE_ALLOCATOR_H_
#define VELORIA_BASE_ALLOCATOR_H_

// The process allocator. Release builds link jemalloc with its arenas on
// transparent huge pages: a step visits every moving person, lane and list
// node of the city, spread over hundreds of megabytes, and with 4 KiB pages
// most of those visits also missed the address-translation cache (on virtual
// machines a page walk costs twice). Sanitizer builds keep the system
// allocator, which the sanitizers replace.

#include <cstddef>

namespace veloria {

// Bytes the allocator has handed out and not taken back.
size_t HeapBytesInUse();

// "jemalloc (huge pages)" or "glibc".
const char* AllocatorName();

// Where the heap's new memory comes from. While the city is built
// (`kBuilding`) it grows in huge pages: that is the data every step visits.
// While it runs (`kRunning`) new memory (routes, events, grown arrays) comes
// in small pages: a huge page is cleared whole when first touched, which
// costs a step 2 MiB of writes, and on a virtual machine that hands free
// memory back to its host tens of milliseconds. Memory already held keeps
// its pages. Process-wide; without jemalloc nothing changes.
enum class HeapPhase { kBuilding, kRunning };
void SetHeapPhase(HeapPhase phase);
// Whether new memory may come in huge pages now (false without jemalloc).
bool HeapGrowsInHugePages();

}  // namespace veloria

#endif  // VELORIA_BASE_ALLOCATOR_H_
