#ifndef VELORIA_BASE_PARALLEL_PARTS_H_
#define VELORIA_BASE_PARALLEL_PARTS_H_

// Loops whose values keep their thread from one loop to the next.
//
// A step touches the same persons and lanes in several loops (prepare,
// update, and again at the next step). When a value's lines were last
// written by another processor, reading them costs a transfer between the
// processors' caches: tens of nanoseconds between cores that share a
// last-level cache, hundreds between cores that do not (measured on a
// virtual machine whose processors lie on several dies). Chunks handed out
// by work stealing land on any thread, so about half of such lines cross
// over at every loop.
//
// Here the values [0, n) are cut into parts, one per thread, by `cuts`
// (cuts[0] = 0, cuts.back() = n, ascending). Part k is first taken by the
// thread in slot k of the task arena, which works through it chunk by chunk
// from its front; a thread done with its own part takes chunks from the back
// of the others', so that an uneven cut costs no waiting, and only the
// values at a part's far end change threads. Loops over the same cuts (and
// loops over other values cut in step with them) therefore see their values
// on the same thread from step to step.
//
// Every value is visited exactly once whatever the scheduling; with one
// part, `NoParallel()`, or one thread the parts run in order on the calling
// thread.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "base/parallel.h"

namespace veloria {

// The threads a loop of this thread can use at most: the arena's, the
// process-wide limit (tbb::global_control) and `NumCpu()`, 1 under
// `NoParallel()`.
int LoopThreads();

// `parts` cuts of [0, n) into runs of about equal length (cuts.size() =
// parts + 1).
std::vector<size_t> EvenCuts(size_t n, int parts);

namespace parallel_internal {

// The chunks of one part not yet taken: [front, back), both in one word so
// that the owner (front) and thieves (back) claim without a lock.
class alignas(64) PartClaims {
 public:
  void Reset(uint32_t chunks) { range_.store(Pack(0, chunks), std::memory_order_relaxed); }
  // The next chunk from the front (the owner) or the back (a thief); false
  // when none is left.
  bool TakeFront(uint32_t& chunk) { return Take(chunk, true); }
  bool TakeBack(uint32_t& chunk) { return Take(chunk, false); }

 private:
  static uint64_t Pack(uint32_t front, uint32_t back) { return uint64_t{front} << 32 | back; }
  bool Take(uint32_t& chunk, bool front) {
    uint64_t range = range_.load(std::memory_order_relaxed);
    for (;;) {
      const auto f = static_cast<uint32_t>(range >> 32);
      const auto b = static_cast<uint32_t>(range);
      if (f >= b) return false;
      const uint64_t next = front ? Pack(f + 1, b) : Pack(f, b - 1);
      if (range_.compare_exchange_weak(range, next, std::memory_order_relaxed)) {
        chunk = front ? f : b - 1;
        return true;
      }
    }
  }
  std::atomic<uint64_t> range_{0};
};

}  // namespace parallel_internal

// Calls body(part, begin, end) for chunks of at most `chunk` values that
// together cover every part [cuts[k], cuts[k + 1]) once, in order inside a
// part for its owner.
template <typename Body>
void ForEachPartChunk(std::span<const size_t> cuts, size_t chunk, Body&& body) {
  if (cuts.size() < 2) return;
  const int parts = static_cast<int>(cuts.size()) - 1;
  chunk = std::max<size_t>(chunk, 1);
  auto run_chunk = [&](int k, uint32_t c) {
    const size_t begin = cuts[k] + size_t{c} * chunk;
    body(k, begin, std::min(begin + chunk, cuts[k + 1]));
  };
  auto chunks_of = [&](int k) {
    return static_cast<uint32_t>((cuts[k + 1] - cuts[k] + chunk - 1) / chunk);
  };
  if (parts == 1 || LoopThreads() == 1) {
    for (int k = 0; k < parts; ++k) {
      for (uint32_t c = 0, n = chunks_of(k); c < n; ++c) run_chunk(k, c);
    }
    return;
  }
  std::unique_ptr<parallel_internal::PartClaims[]> claims(
      new parallel_internal::PartClaims[static_cast<size_t>(parts)]);
  for (int k = 0; k < parts; ++k) claims[k].Reset(chunks_of(k));
  // One task per part; a task does not know its part until it runs, and
  // then takes the part of the slot it runs in, so that the same thread
  // gets the same part whichever task it picked up.
  auto work = [&] {
    const int slot = tbb::this_task_arena::current_thread_index();
    const int own = (slot < 0 ? 0 : slot) % parts;
    uint32_t c = 0;
    while (claims[own].TakeFront(c)) run_chunk(own, c);
    for (int d = 1; d < parts; ++d) {
      const int k = (own + d) % parts;
      while (claims[k].TakeBack(c)) run_chunk(k, c);
    }
  };
  tbb::parallel_for(
      tbb::blocked_range<int>(0, parts, 1),
      [&](const tbb::blocked_range<int>& tasks) {
        for (int t = tasks.begin(); t != tasks.end(); ++t) work();
      },
      tbb::simple_partitioner());
}

}  // namespace veloria

#endif  // VELORIA_BASE_PARALLEL_PARTS_H_
