#ifndef VELORIA_BASE_STREAM_COPY_H_
#define VELORIA_BASE_STREAM_COPY_H_

// Copying whole cache lines past the cache (non-temporal stores): the
// destination's lines are written without being read first, and the copy
// does not evict what the loop needs next. For publishing copies that the
// writer does not read again soon.
//
// The stores are weakly ordered: the writing thread must call
// `StreamCopyFence` before another thread may read the copy (the step's
// loops do so at the end of each chunk).

#include <algorithm>
#include <cstddef>
#include <type_traits>

#include <emmintrin.h>

namespace veloria {

// The first `lines` cache lines of *src into *dst, for a trivially copyable
// type aligned to and sized in cache lines (all of it by default).
template <typename T>
void StreamCopy(T& dst, const T& src, size_t lines = sizeof(T) / 64) {
  static_assert(std::is_trivially_copyable_v<T>);
  static_assert(alignof(T) % 64 == 0 && sizeof(T) % 64 == 0);
  auto* out = reinterpret_cast<__m128i*>(&dst);
  const auto* in = reinterpret_cast<const __m128i*>(&src);
  const size_t n = std::min(lines, sizeof(T) / 64) * (64 / sizeof(__m128i));
  for (size_t i = 0; i < n; ++i) _mm_stream_si128(out + i, _mm_load_si128(in + i));
}

// Orders this thread's earlier stream copies before its later stores.
inline void StreamCopyFence() { _mm_sfence(); }

}  // namespace veloria

#endif  // VELORIA_BASE_STREAM_COPY_H_
