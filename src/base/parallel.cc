/*
 * Holds the process-wide parallelism settings and computes how loops are divided. ChunksOfAbout
 * turns a wished chunk size into a task factor, from which PlanChunks derives chunk size and
 * count; ParallelChunkCount uses the same plan for callers that need the count beforehand. That
 * count matches the loop only if the settings stay unchanged between the two.
 */
#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include "base/parallel_parts.h"

namespace veloria {

namespace {

int DetectNumCpu() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : static_cast<int>(count);
}

std::atomic<int> num_cpu{DetectNumCpu()};
std::atomic<bool> no_parallel{false};

}  // namespace

int NumCpu() { return num_cpu.load(std::memory_order_relaxed); }

void SetNumCpu(int count) { num_cpu.store(count, std::memory_order_relaxed); }

bool NoParallel() { return no_parallel.load(std::memory_order_relaxed); }

void SetNoParallel(bool value) {
  no_parallel.store(value, std::memory_order_relaxed);
}

ChunkPlan PlanChunks(size_t n, int num_cpu, double task_factor) {
  const double tasks = std::ceil(num_cpu * task_factor);
  const size_t divisor = tasks >= 1 ? static_cast<size_t>(tasks) : 1;
  // The added 1 keeps the size above zero and can make fewer chunks than asked: 12 values over 4
  // tasks give size 4 and 3 chunks.
  const size_t size = n / divisor + 1;
  return ChunkPlan{n, size, (n + size - 1) / size};
}

ParallelConfig ChunksOfAbout(size_t n, size_t per_chunk) {
  const double chunks = double(n) / double(std::max<size_t>(per_chunk, 1));
  return ParallelConfig{.TaskFactor = std::max(1.0, chunks / NumCpu())};
}

size_t ParallelChunkCount(size_t n, const ParallelConfig& config) {
  if (NoParallel() || n < config.InlineBelow) return 1;
  return std::max<size_t>(PlanChunks(n, NumCpu(), config.TaskFactor).count, 1);
}

int LoopThreads() {
  if (NoParallel()) return 1;
  const size_t allowed =
      tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const int arena = tbb::this_task_arena::max_concurrency();
  // Capped before the cast, since the size_t limit may not fit an int.
  const auto limit = static_cast<int>(std::min<size_t>(allowed, 1 << 20));
  return std::max(1, std::min({NumCpu(), arena, limit}));
}

std::vector<size_t> EvenCuts(size_t n, int parts) {
  parts = std::max(parts, 1);
  std::vector<size_t> cuts(static_cast<size_t>(parts) + 1);
  for (int k = 0; k <= parts; ++k) {
    // Multiplying first spreads the remainder and makes the last cut n: 10 values in 4 parts give
    // 0, 2, 5, 7, 10.
    cuts[k] = n * static_cast<size_t>(k) / static_cast<size_t>(parts);
  }
  return cuts;
}

}  // namespace veloria
