// The Hilbert index: a one-to-one numbering of the grid's cells in which
// consecutive numbers are neighbouring cells.

#include "geometry/hilbert.h"

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace veloria::geometry {
namespace {

TEST(HilbertIndexTest, VisitsEveryCellOnceByNeighbourSteps) {
  for (int order = 1; order <= 6; ++order) {
    const uint32_t side = uint32_t{1} << order;
    std::vector<std::pair<int, int>> cell_at(size_t{side} * side, {-1, -1});
    for (uint32_t x = 0; x < side; ++x) {
      for (uint32_t y = 0; y < side; ++y) {
        const uint64_t d = HilbertIndex(x, y, order);
        ASSERT_LT(d, cell_at.size()) << "order " << order;
        ASSERT_EQ(cell_at[d].first, -1) << "order " << order << ": index " << d << " twice";
        cell_at[d] = {int(x), int(y)};
      }
    }
    for (size_t d = 1; d < cell_at.size(); ++d) {
      const int step = std::abs(cell_at[d].first - cell_at[d - 1].first) +
                       std::abs(cell_at[d].second - cell_at[d - 1].second);
      ASSERT_EQ(step, 1) << "order " << order << ": jump before index " << d;
    }
  }
  // The curve starts in a corner and ends in the neighbouring one.
  EXPECT_EQ(HilbertIndex(0, 0, 16), 0u);
  EXPECT_EQ(HilbertIndex(65535, 0, 16), (uint64_t{1} << 32) - 1);
}

}  // namespace
}  // namespace veloria::geometry
