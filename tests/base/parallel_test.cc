/*
 * Checks the parallel loops, maps, filters and bucket sorts, and the chunk plan that they share.
 * The plan's chunk sizes follow from the number of values, the processor count and a task factor,
 * so the fixture pins the processor count and the tests can work out the chunks themselves. Chunks
 * may finish in any order, so results are compared without regard to order unless the operation
 * keeps order or runs on the calling thread. Death tests cover a results array that is too short
 * and a bucket index out of range.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_group.h>

namespace veloria {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Chunk k covers the half-open range from Begin(k) to End(k), so the difference is its size.
std::vector<size_t> ChunkSizes(const ChunkPlan& plan) {
  std::vector<size_t> sizes;
  for (size_t k = 0; k < plan.count; ++k) {
    sizes.push_back(plan.End(k) - plan.Begin(k));
  }
  return sizes;
}

// The rows fit this rule: the tasks are processors times factor, rounded up and at least one, and
// a chunk holds n / tasks + 1 values with the division rounded down. The last chunk takes the
// rest. So 10 values in 4 tasks give chunks of 3, 3, 3 and 1, while 12 values give chunks of 4 and
// need only three of the four tasks.
TEST(PlanChunksTest, Table) {
  struct Case {
    size_t n;
    int num_cpu;
    double task_factor;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {10, 4, 1.0, {3, 3, 3, 1}},
      {0, 4, 1.0, {}},
      {1, 4, 1.0, {1}},
      {3, 4, 1.0, {1, 1, 1}},
      {8, 4, 1.0, {3, 3, 2}},
      {12, 4, 1.0, {4, 4, 4}},
      {10, 2, 1.5, {4, 4, 2}},   // ceil(3) tasks
      {10, 3, 0.5, {6, 4}},      // ceil(1.5) = 2 tasks
      {100, 1, 1.0, {100}},
      {10, 4, 0.0, {10}},        // fewer than one task counts as one
  };
  for (const Case& c : cases) {
    const ChunkPlan plan = PlanChunks(c.n, c.num_cpu, c.task_factor);
    EXPECT_EQ(ChunkSizes(plan), c.sizes)
        << c.n << " values, " << c.num_cpu << " cpus, factor " << c.task_factor;
    // With no chunks, count - 1 would wrap around to a huge index.
    if (plan.count > 0) {
      EXPECT_EQ(plan.End(plan.count - 1), c.n);
    }
  }
}

// Fixes the processor count so that chunking is the same on every machine, and
// restores the process-wide settings afterwards.
class ParallelTest : public ::testing::Test {
 protected:
  // The old settings have to be read before they are overwritten, or TearDown would pass the
  // test's values on to later tests.
  void SetUp() override {
    saved_cpu_ = NumCpu();
    saved_no_parallel_ = NoParallel();
    SetNumCpu(4);
    SetNoParallel(false);
  }
  void TearDown() override {
    SetNumCpu(saved_cpu_);
    SetNoParallel(saved_no_parallel_);
  }

  static std::vector<int> Iota(int n) {
    std::vector<int> values(n);
    std::iota(values.begin(), values.end(), 0);
    return values;
  }

 private:
  int saved_cpu_ = 1;
  bool saved_no_parallel_ = false;
};

TEST_F(ParallelTest, MapKeepsInputOrder) {
  const std::vector<int> values = Iota(1000);
  const std::vector<long> doubled =
      ParallelMap(values, [](int v) { return 2L * v; });
  ASSERT_EQ(doubled.size(), values.size());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(doubled[i], 2L * i);

  // A longer results array keeps its tail.
  std::vector<int> results(1003, -1);
  // Factor 3 on 4 processors makes 12 tasks and chunks of 84 values, so this call also covers a
  // plan with more chunks than processors.
  ParallelMapToArray(values, [](int v) { return v + 1; }, results,
                     ParallelConfig{.TaskFactor = 3.0});
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(results[i], i + 1);
  EXPECT_THAT(std::vector<int>(results.begin() + 1000, results.end()),
              ElementsAre(-1, -1, -1));
}

// The children of death tests start afresh rather than fork a process whose
// worker pool is running.
using ParallelDeathTest = ParallelTest;

TEST_F(ParallelDeathTest, MapToShortResultsDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<int> values = Iota(10);
  std::vector<int> results(9);
  EXPECT_DEATH(ParallelMapToArray(values, [](int v) { return v; }, results),
               "results length is less than values length");
}

// Within a chunk the kept values stay in input order and next to each other, but the chunks
// themselves may land in any order. The test therefore looks for each chunk's block somewhere in
// the results, then compares the whole without order.
TEST_F(ParallelTest, MapFilterAppendsEachChunkAsOneBlock) {
  const std::vector<int> values = Iota(1000);  // chunks of 251 values
  std::vector<int> results = {-7, -8};         // replaced, not appended to
  auto keep_multiples_of_three = [](int v) -> std::optional<int> {
    if (v % 3 != 0) return std::nullopt;
    return v * 10;
  };
  ParallelMapFilterToArray(values, keep_multiples_of_three, results);

  // Has to match the plan the filter used: 4 is the count set in SetUp and 1.0 the default factor.
  // With other numbers the expected blocks would be cut in the wrong places.
  const ChunkPlan plan = PlanChunks(values.size(), 4, 1.0);
  std::vector<int> all_expected;
  for (size_t k = 0; k < plan.count; ++k) {
    std::vector<int> block;
    for (size_t i = plan.Begin(k); i < plan.End(k); ++i) {
      if (values[i] % 3 == 0) block.push_back(values[i] * 10);
    }
    // The input values are all different, so a block can match in one place only. No block is
    // empty; an empty one would be found anywhere.
    const auto found =
        std::search(results.begin(), results.end(), block.begin(), block.end());
    EXPECT_NE(found, results.end()) << "chunk " << k << " is not one block";
    all_expected.insert(all_expected.end(), block.begin(), block.end());
  }
  EXPECT_THAT(results, UnorderedElementsAreArray(all_expected));

  const std::vector<int> kept = ParallelMapFilter(values, keep_multiples_of_three);
  EXPECT_THAT(kept, UnorderedElementsAreArray(all_expected));
}

TEST_F(ParallelTest, PickByIntFuncFillsBucketsAndKeepsStorage) {
  const std::vector<int> values = Iota(1000);
  std::vector<std::vector<int>> buckets(3);
  for (auto& bucket : buckets) {
    // Each bucket receives at most 334 values, so the reserved room is ample and a changed data
    // pointer would mean that the storage was replaced. The two negative values must be gone
    // afterwards.
    bucket.reserve(2000);
    bucket.assign({-1, -2});
  }
  const int* storage = buckets[1].data();
  ParallelPickByIntFuncToArrays(values, [](int v) { return v % 3; }, buckets);

  EXPECT_EQ(buckets[1].data(), storage);
  for (int b = 0; b < 3; ++b) {
    std::vector<int> expected;
    for (int v : values) {
      if (v % 3 == b) expected.push_back(v);
    }
    EXPECT_THAT(buckets[b], UnorderedElementsAreArray(expected)) << "bucket " << b;
  }
}

TEST_F(ParallelDeathTest, PickOutOfRangeDies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<int> values = Iota(10);
  std::vector<std::vector<int>> buckets(2);
  // Only the value 6 gives index 2, one past the last of the two buckets.
  EXPECT_DEATH(ParallelPickByIntFuncToArrays(
                   values, [](int v) { return v == 6 ? 2 : 0; }, buckets),
               "index 2 out of range");
}

TEST_F(ParallelTest, ForVisitsEveryValueOnce) {
  // The count does not divide evenly: chunks of 2502 values leave 2501 for the last. A value that
  // is skipped stays 5 and one visited twice becomes 7, so counting the sixes finds both.
  std::vector<int> values(10007, 5);
  ParallelFor(values, [](int& v) { v += 1; });
  EXPECT_EQ(std::count(values.begin(), values.end(), 6), 10007);
}

TEST_F(ParallelTest, ForWithWaitGroupReturnsBeforeTheWork) {
  std::vector<int> values(100, 0);
  // Set only after the call below has returned. If that call waited for its own work, the loop
  // would spin until the deadline and set timed_out, so the test fails after ten seconds instead
  // of hanging.
  std::atomic<bool> released{false};
  std::atomic<bool> timed_out{false};
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  tbb::task_group group;
  ParallelForWithWaitGroup(values, group, [&](int& v) {
    // Work that cannot finish until the caller has got control back.
    while (!released.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        timed_out = true;
        break;
      }
      std::this_thread::yield();
    }
    v += 1;
  });
  released = true;
  // The tasks refer to locals of this test and write to values, so they must be done before the
  // checks read them and before the function returns.
  group.wait();
  EXPECT_FALSE(timed_out.load());
  EXPECT_EQ(std::count(values.begin(), values.end(), 1), 100);
}

TEST_F(ParallelTest, NoParallelRunsInOrderOnTheCallingThread) {
  SetNoParallel(true);
  const std::vector<int> values = Iota(100);
  const auto caller = std::this_thread::get_id();

  // Appended to without a lock, which works only because the calls come one after another on one
  // thread.
  std::vector<int> visited;
  bool other_thread = false;
  auto record = [&](int v) {
    visited.push_back(v);
    other_thread |= std::this_thread::get_id() != caller;
  };
  ParallelFor(values, record);
  tbb::task_group group;
  ParallelForWithWaitGroup(values, group, record);
  EXPECT_EQ(visited.size(), 200u);  // the wait-group run finished before returning
  group.wait();
  EXPECT_FALSE(other_thread);
  std::vector<int> twice = values;
  twice.insert(twice.end(), values.begin(), values.end());
  EXPECT_EQ(visited, twice);

  const std::vector<int> odd = ParallelMapFilter(values, [](int v) {
    return v % 2 == 1 ? std::optional<int>(v) : std::nullopt;
  });
  std::vector<int> expected_odd;
  for (int v : values) {
    if (v % 2 == 1) expected_odd.push_back(v);
  }
  // On one thread the filter keeps input order, so the comparison can be exact here and for the
  // bucket below.
  EXPECT_EQ(odd, expected_odd);

  std::vector<std::vector<int>> buckets(2);
  ParallelPickByIntFuncToArrays(values, [](int v) { return v % 2; }, buckets);
  EXPECT_EQ(buckets[1], expected_odd);
}

// A loop under the inline threshold runs in order on the calling thread
// (a parallel run would visit its chunks out of order from other threads).
TEST_F(ParallelTest, ShortLoopRunsInlineInOrder) {
  const std::vector<int> values = Iota(1000);
  const auto caller = std::this_thread::get_id();
  std::vector<int> visited;
  bool other_thread = false;
  ParallelFor(
      values,
      [&](int v) {
        visited.push_back(v);
        other_thread |= std::this_thread::get_id() != caller;
      },
      ParallelConfig{.InlineBelow = 1001});
  EXPECT_FALSE(other_thread);
  EXPECT_EQ(visited, values);
}

// An empty input must still clear the old contents of results and of each bucket, and must not
// call the function.
TEST_F(ParallelTest, NoValues) {
  const std::vector<int> none;
  int calls = 0;
  auto count = [&](int v) {
    ++calls;
    return v;
  };
  EXPECT_THAT(ParallelMap(none, count), IsEmpty());
  std::vector<int> results = {1, 2};
  ParallelMapFilterToArray(
      none, [&](int v) { return std::optional<int>(count(v)); }, results);
  EXPECT_THAT(results, IsEmpty());
  std::vector<std::vector<int>> buckets = {{1}, {2}};
  ParallelPickByIntFuncToArrays(none, count, buckets);
  EXPECT_THAT(buckets, ElementsAre(IsEmpty(), IsEmpty()));
  ParallelFor(none, count);
  tbb::task_group group;
  ParallelForWithWaitGroup(none, group, count);
  group.wait();
  EXPECT_EQ(calls, 0);
}

// Fine chunks for uneven work: about the asked size, never fewer chunks than
// processors, and a size of 0 taken as 1 (8 tasks of 8 values make chunks
// of 2: the plan rounds sizes up).
TEST_F(ParallelTest, ChunksOfAboutTheAskedSize) {
  struct Case {
    size_t n;
    size_t per_chunk;
    size_t count;
  };
  // 10000 / 256 is 39.06, rounded up to 40 chunks. 100 values would fit in one chunk of 256 but
  // still get 4, one for each processor.
  for (const Case& c : std::vector<Case>{{10000, 256, 40}, {100, 256, 4}, {8, 0, 4}, {0, 16, 0}}) {
    const ParallelConfig config = ChunksOfAbout(c.n, c.per_chunk);
    EXPECT_EQ(PlanChunks(c.n, NumCpu(), config.TaskFactor).count, c.count)
        << c.n << " values in chunks of " << c.per_chunk;
  }
}

TEST_F(ParallelTest, NumberedChunksCoverTheValuesInOrderOfTheirNumbers) {
  struct Case {
    size_t n;
    ParallelConfig config;
  };
  for (const Case& c : std::vector<Case>{{10000, ChunksOfAbout(10000, 256)},
                                         {10, {}},
                                         {10, {.InlineBelow = 100}},
                                         {1, {}}}) {
    // Taken with the same size and config as the loop, since the arrays below are indexed by chunk
    // number. Each call then writes its own slot and needs no lock.
    const size_t count = ParallelChunkCount(c.n, c.config);
    std::vector<std::pair<size_t, size_t>> chunks(count, {0, 0});  // begin, end by number
    std::vector<std::atomic<int>> calls(count);
    ParallelForChunks(
        c.n,
        [&](size_t k, size_t begin, size_t end) {
          // Leaves only the lambda when it fails, which is enough to skip the two writes past the
          // end.
          ASSERT_LT(k, count);
          calls[k].fetch_add(1);
          chunks[k] = {begin, end};
        },
        c.config);
    // Each chunk has to begin where the one before it ended, which rules out gaps and overlaps.
    // Ten values with the default config run 0-3, 3-6, 6-9 and 9-10, and the last end must equal
    // n.
    size_t next = 0;
    for (size_t k = 0; k < count; ++k) {
      EXPECT_EQ(calls[k].load(), 1) << c.n << " values, chunk " << k;
      EXPECT_EQ(chunks[k].first, next) << c.n << " values, chunk " << k;
      next = chunks[k].second;
    }
    EXPECT_EQ(next, c.n) << c.n << " values";
  }
}

}  // namespace
}  // namespace veloria

