#ifndef VELORIA_BASE_PARALLEL_H_
#define VELORIA_BASE_PARALLEL_H_

// Helpers that split a list of entities into chunks and run the chunks on
// oneTBB's worker pool: map, filter, for-each and bucketing.
//
// Chunking: with n values the chunk size is n / ceil(NumCpu() * TaskFactor) + 1
// (integer division) and chunk k holds [k * size, min((k + 1) * size, n)), so
// 10 values on 4 processors make chunks of 3, 3, 3 and 1, and 0 values make
// none. Each chunk is one task; the helpers return when all chunks are done,
// except `ParallelForWithWaitGroup`.
//
// Order: the map helpers keep the input order. The filter and bucket helpers
// keep the input order inside a chunk; each chunk appends its values as one
// block under a lock when it finishes, so blocks follow the finishing order.
//
// With `SetNoParallel(true)` every helper runs the function over the values in
// input order on the calling thread.
//
// The functions run concurrently on different values and must guard any
// shared state themselves; the helpers guard only their result lists. Values
// are any random-access sized range (vector, span, array); functions are any
// callable, taken as a template parameter so the per-element call inlines.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <type_traits>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_group.h>

#include "base/panic.h"

namespace veloria {

struct ParallelConfig {
  // Chunks per processor.
  double TaskFactor = 1.0;
  // Loops over fewer values run on the calling thread: for cheap values,
  // waking the pool's sleeping workers (tens of microseconds) costs more
  // than the loop.
  size_t InlineBelow = 0;
};

// Process-wide settings. The processor count starts as the number of logical
// processors; the setter exists for tests. No-parallel starts off.
int NumCpu();
void SetNumCpu(int num_cpu);
bool NoParallel();
void SetNoParallel(bool no_parallel);

// How n values are cut into chunks.
struct ChunkPlan {
  size_t total = 0;
  size_t size = 1;
  size_t count = 0;

  size_t Begin(size_t chunk) const { return chunk * size; }
  size_t End(size_t chunk) const { return std::min(Begin(chunk) + size, total); }
};

// A task count below one (a zero factor, say) counts as one.
ChunkPlan PlanChunks(size_t n, int num_cpu, double task_factor);

// A configuration cutting n values into chunks of about `per_chunk` values
// (at least one chunk per processor): for loops whose values cost very
// different amounts (idle entities beside busy ones, busy ones bunched in
// one part of the array), so that the pool balances them by stealing.
ParallelConfig ChunksOfAbout(size_t n, size_t per_chunk);

namespace parallel_internal {

// Calls body(k, begin, end) once per chunk k and returns when every chunk
// is done. A loop run whole on the calling thread is chunk 0.
template <typename Body>
void ForEachNumberedChunk(size_t n, const ParallelConfig& config, Body&& body) {
  if (n == 0) return;
  if (NoParallel() || n < config.InlineBelow) {
    body(size_t{0}, size_t{0}, n);
    return;
  }
  const ChunkPlan plan = PlanChunks(n, NumCpu(), config.TaskFactor);
  if (plan.count == 1) {
    body(size_t{0}, size_t{0}, n);
    return;
  }
  tbb::parallel_for(
      tbb::blocked_range<size_t>(0, plan.count, 1),
      [&](const tbb::blocked_range<size_t>& chunks) {
        for (size_t k = chunks.begin(); k != chunks.end(); ++k) {
          body(k, plan.Begin(k), plan.End(k));
        }
      },
      tbb::simple_partitioner());
}

// The same with body(begin, end).
template <typename Body>
void ForEachChunk(size_t n, const ParallelConfig& config, Body&& body) {
  ForEachNumberedChunk(n, config, [&](size_t, size_t begin, size_t end) { body(begin, end); });
}

template <typename Values, typename F>
using MapResult = std::remove_cvref_t<
    std::invoke_result_t<F&, std::ranges::range_reference_t<Values>>>;

}  // namespace parallel_internal

// results[i] = f(values[i]); results must hold at least as many elements as
// values (elements past them are left alone).
template <std::ranges::random_access_range Values, typename F,
          std::ranges::random_access_range Results>
  requires std::ranges::sized_range<Values> && std::ranges::sized_range<Results>
void ParallelMapToArray(Values&& values, F&& f, Results&& results,
                        const ParallelConfig& config = {}) {
  const size_t n = std::ranges::size(values);
  if (static_cast<size_t>(std::ranges::size(results)) < n) {
    Panic("results length is less than values length");
  }
  auto in = std::ranges::begin(values);
  auto out = std::ranges::begin(results);
  parallel_internal::ForEachChunk(n, config, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) out[i] = f(in[i]);
  });
}

template <std::ranges::random_access_range Values, typename F>
  requires std::ranges::sized_range<Values>
std::vector<parallel_internal::MapResult<Values, F>> ParallelMap(
    Values&& values, F&& f, const ParallelConfig& config = {}) {
  std::vector<parallel_internal::MapResult<Values, F>> results(
      std::ranges::size(values));
  ParallelMapToArray(values, f, results, config);
  return results;
}

// f returns a std::optional: the values it returns engaged replace the
// contents of results.
template <std::ranges::random_access_range Values, typename F, typename R>
  requires std::ranges::sized_range<Values>
void ParallelMapFilterToArray(Values&& values, F&& f, std::vector<R>& results,
                              const ParallelConfig& config = {}) {
  results.clear();
  std::mutex mutex;
  auto in = std::ranges::begin(values);
  parallel_internal::ForEachChunk(
      std::ranges::size(values), config, [&](size_t begin, size_t end) {
        std::vector<R> kept;
        for (size_t i = begin; i < end; ++i) {
          if (auto value = f(in[i])) kept.push_back(std::move(*value));
        }
        std::lock_guard lock(mutex);
        results.insert(results.end(), std::make_move_iterator(kept.begin()),
                       std::make_move_iterator(kept.end()));
      });
}

template <std::ranges::random_access_range Values, typename F>
  requires std::ranges::sized_range<Values>
auto ParallelMapFilter(Values&& values, F&& f,
                       const ParallelConfig& config = {}) {
  std::vector<typename parallel_internal::MapResult<Values, F>::value_type>
      results;
  ParallelMapFilterToArray(values, f, results, config);
  return results;
}

// Runs f on every value, one task per chunk on `group`, and returns without
// waiting: the caller waits on the group (tbb::task_group::wait), before
// which `values` must stay alive and unchanged. f is moved into shared
// storage that the chunks hold until the last one ends.
template <std::ranges::random_access_range Values, typename F>
  requires std::ranges::sized_range<Values>
void ParallelForWithWaitGroup(Values& values, tbb::task_group& group, F&& f,
                              const ParallelConfig& config = {}) {
  const size_t n = std::ranges::size(values);
  auto in = std::ranges::begin(values);
  if (NoParallel()) {
    for (size_t i = 0; i < n; ++i) f(in[i]);
    return;
  }
  const ChunkPlan plan = PlanChunks(n, NumCpu(), config.TaskFactor);
  if (plan.count == 0) return;
  auto shared = std::make_shared<std::decay_t<F>>(std::forward<F>(f));
  for (size_t k = 0; k < plan.count; ++k) {
    group.run([shared, in, begin = plan.Begin(k), end = plan.End(k)] {
      for (size_t i = begin; i < end; ++i) (*shared)(in[i]);
    });
  }
}

template <std::ranges::random_access_range Values, typename F>
  requires std::ranges::sized_range<Values>
void ParallelFor(Values&& values, F&& f, const ParallelConfig& config = {}) {
  auto in = std::ranges::begin(values);
  parallel_internal::ForEachChunk(
      std::ranges::size(values), config, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) f(in[i]);
      });
}

// Calls body(k, begin, end) once per chunk k of [0, n), chunks numbered
// from 0 in order: for loops that close each chunk with work of their own,
// or keep what each chunk found apart (see `ParallelChunkCount`).
template <typename Body>
void ParallelForChunks(size_t n, Body&& body, const ParallelConfig& config = {}) {
  parallel_internal::ForEachNumberedChunk(n, config, body);
}

// How many chunk numbers `ParallelForChunks(n, ..., config)` uses, at least 1.
size_t ParallelChunkCount(size_t n, const ParallelConfig& config);

// Empties every array (keeping its storage), then appends each value to
// arrays[f(value)]. An index outside the arrays stops the process.
template <std::ranges::random_access_range Values, typename F,
          std::ranges::random_access_range Arrays>
  requires std::ranges::sized_range<Values> && std::ranges::sized_range<Arrays>
void ParallelPickByIntFuncToArrays(Values&& values, F&& f, Arrays&& arrays,
                                   const ParallelConfig& config = {}) {
  using Bucket = std::ranges::range_value_t<Arrays>;
  for (auto& array : arrays) array.clear();
  const size_t buckets = std::ranges::size(arrays);
  auto in = std::ranges::begin(values);
  auto out = std::ranges::begin(arrays);
  std::mutex mutex;
  parallel_internal::ForEachChunk(
      std::ranges::size(values), config, [&](size_t begin, size_t end) {
        std::vector<Bucket> picked(buckets);
        for (size_t i = begin; i < end; ++i) {
          const auto index = f(in[i]);
          bool negative = false;
          if constexpr (std::is_signed_v<decltype(index)>) negative = index < 0;
          if (negative || static_cast<size_t>(index) >= buckets) {
            Panicf("ParallelPickByIntFuncToArrays: index {} out of range [0, {})",
                   index, buckets);
          }
          picked[static_cast<size_t>(index)].push_back(in[i]);
        }
        std::lock_guard lock(mutex);
        for (size_t b = 0; b < buckets; ++b) {
          out[b].insert(out[b].end(), std::make_move_iterator(picked[b].begin()),
                        std::make_move_iterator(picked[b].end()));
        }
      });
}

}  // namespace veloria

#endif  // VELORIA_BASE_PARALLEL_H_
