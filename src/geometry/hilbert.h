#ifndef VELORIA_GEOMETRY_HILBERT_H_
#define VELORIA_GEOMETRY_HILBERT_H_

// The place of a cell along the Hilbert curve through a square grid of
// 2^order x 2^order cells: cells close along the curve are close on the
// plane, and any run of the curve covers a compact patch of it. Used to
// order things on the map so that a contiguous run of them is one region.

#include <cstdint>
#include <utility>

namespace veloria::geometry {

// x and y in [0, 2^order), order at most 31; the result in [0, 4^order).
inline uint64_t HilbertIndex(uint32_t x, uint32_t y, int order) {
  uint64_t d = 0;
  for (uint32_t s = uint32_t{1} << (order - 1); s > 0; s >>= 1) {
    const uint32_t rx = (x & s) != 0 ? 1 : 0;
    const uint32_t ry = (y & s) != 0 ? 1 : 0;
    d += uint64_t{s} * s * ((3 * rx) ^ ry);
    // Rotate the quadrant so that the curve inside it runs the standard way.
    if (ry == 0) {
      if (rx == 1) {
        x = s - 1 - (x & (s - 1));
        y = s - 1 - (y & (s - 1));
      }
      std::swap(x, y);
    }
    x &= s - 1;
    y &= s - 1;
  }
  return d;
}

}  // namespace veloria::geometry

#endif  // VELORIA_GEOMETRY_HILBERT_H_
