#ifndef VELORIA_BASE_PREFETCH_H_
#define VELORIA_BASE_PREFETCH_H_

// Asking the memory early for cache lines a loop will read a few entities
// later (the step's loops are bound by memory latency, not by arithmetic).

#include <cstddef>
#include <cstdint>

namespace veloria {

inline constexpr size_t kCacheLine = 64;

// Every cache line that [begin, begin + bytes) touches.
inline void PrefetchLines(const void* begin, size_t bytes) {
  const auto start = reinterpret_cast<uintptr_t>(begin);
  for (uintptr_t line = start & ~uintptr_t{kCacheLine - 1}; line < start + bytes;
       line += kCacheLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

// The lines of [begin, end).
inline void PrefetchLines(const void* begin, const void* end) {
  PrefetchLines(begin, static_cast<const char*>(end) - static_cast<const char*>(begin));
}

}  // namespace veloria

#endif  // VELORIA_BASE_PREFETCH_H_
