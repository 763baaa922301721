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

}  // namespace veloria

#endif  // VELORIA_BASE_ALLOCATOR_H_
