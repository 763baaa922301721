// Loops by parts: every value once whatever the cut and the threads, each
// part in order on one thread when only one runs, and even cuts.

#include "base/parallel_parts.h"

#include <tbb/global_control.h>

#include <atomic>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

namespace veloria {
namespace {

TEST(EvenCutsTest, Table) {
  struct Case {
    size_t n;
    int parts;
    std::vector<size_t> cuts;
  };
  const std::vector<Case> cases = {
      {10, 2, {0, 5, 10}}, {10, 3, {0, 3, 6, 10}}, {0, 2, {0, 0, 0}},
      {1, 3, {0, 0, 0, 1}}, {7, 1, {0, 7}},       {7, 0, {0, 7}},  // no parts counts as one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EvenCuts(c.n, c.parts), c.cuts) << c.n << " values, " << c.parts << " parts";
  }
}

// Visits of each value of [0, cuts.back()) by a loop over `cuts` in chunks of
// `chunk`, with the part each visit said it belonged to checked.
std::vector<int> Visits(const std::vector<size_t>& cuts, size_t chunk) {
  std::vector<std::atomic<int>> seen(cuts.back());
  std::atomic<bool> wrong_part{false};
  ForEachPartChunk(cuts, chunk, [&](int part, size_t begin, size_t end) {
    if (begin < cuts[part] || end > cuts[part + 1] || begin >= end) wrong_part = true;
    for (size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
  });
  EXPECT_FALSE(wrong_part);
  return {seen.begin(), seen.end()};
}

TEST(ForEachPartChunkTest, EveryValueOnceForAnyCutAndThreadCount) {
  const std::vector<std::vector<size_t>> cut_tables = {
      {0, 1000},
      {0, 500, 1000},
      {0, 0, 1000},            // an empty part
      {0, 10, 990, 1000},      // very uneven: the small parts' threads steal
      {0, 250, 250, 600, 1000},
      {0, 3, 7},
  };
  for (const size_t threads : {1, 2, 4}) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    for (const std::vector<size_t>& cuts : cut_tables) {
      for (const size_t chunk : {1, 7, 64, 5000}) {
        const std::vector<int> seen = Visits(cuts, chunk);
        const std::vector<int> once(cuts.back(), 1);
        EXPECT_EQ(seen, once) << threads << " threads, chunk " << chunk << ", cut at "
                              << cuts[1];
      }
    }
  }
}

TEST(ForEachPartChunkTest, OneThreadRunsThePartsInOrder) {
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  std::vector<size_t> visited;
  const std::vector<size_t> cuts = {0, 5, 5, 12};
  ForEachPartChunk(cuts, 3, [&](int, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) visited.push_back(i);
  });
  std::vector<size_t> expected(12);
  for (size_t i = 0; i < 12; ++i) expected[i] = i;
  EXPECT_EQ(visited, expected);
  EXPECT_EQ(LoopThreads(), 1);
}

TEST(ForEachPartChunkTest, NoPartsNoCalls) {
  int calls = 0;
  ForEachPartChunk(std::vector<size_t>{}, 4, [&](int, size_t, size_t) { ++calls; });
  ForEachPartChunk(std::vector<size_t>{0}, 4, [&](int, size_t, size_t) { ++calls; });
  ForEachPartChunk(std::vector<size_t>{0, 0, 0}, 4, [&](int, size_t, size_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace veloria
