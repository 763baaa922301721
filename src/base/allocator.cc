#include "base/allocator.h"

#include <cstdint>

#ifdef VELORIA_JEMALLOC
#include <sys/prctl.h>

#include <jemalloc/jemalloc.h>

// Read by jemalloc when the process starts (every executable pulls this file
// in; see the top-level CMakeLists). "thp:always" puts the arenas on huge
// pages, "metadata_thp:always" its own bookkeeping too.
extern "C" {
const char* malloc_conf = "thp:always,metadata_thp:always";
}
#else
#include <malloc.h>
#endif

namespace veloria {

#ifdef VELORIA_JEMALLOC

size_t HeapBytesInUse() {
  // The statistics are refreshed by writing the epoch.
  uint64_t epoch = 1;
  size_t size = sizeof(epoch);
  mallctl("epoch", &epoch, &size, &epoch, size);
  size_t allocated = 0;
  size = sizeof(allocated);
  if (mallctl("stats.allocated", &allocated, &size, nullptr, 0) != 0) return 0;
  return allocated;
}

const char* AllocatorName() { return "jemalloc (huge pages)"; }

void SetHeapPhase(HeapPhase phase) {
  // The kernel's switch for the whole process: faults in the arenas'
  // huge-page ranges then take small pages.
  prctl(PR_SET_THP_DISABLE, phase == HeapPhase::kRunning ? 1 : 0, 0, 0, 0);
}

bool HeapGrowsInHugePages() { return prctl(PR_GET_THP_DISABLE, 0, 0, 0, 0) == 0; }

#else

size_t HeapBytesInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

const char* AllocatorName() { return "glibc"; }

void SetHeapPhase(HeapPhase) {}

bool HeapGrowsInHugePages() { return false; }

#endif

}  // namespace veloria
