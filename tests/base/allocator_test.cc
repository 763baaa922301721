#include "base/allocator.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace veloria {
namespace {

// Kilobytes of anonymous memory the process has mapped in huge pages.
int64_t HugeKilobytes() {
  std::ifstream status("/proc/self/smaps_rollup");
  std::string line;
  int64_t kb = 0;
  while (std::getline(status, line)) {
    if (std::sscanf(line.c_str(), "AnonHugePages: %ld kB", &kb) == 1) return kb;
  }
  return 0;
}

TEST(AllocatorTest, RunningPhaseGrowsTheHeapInSmallPages) {
  if (std::string(AllocatorName()) == "glibc") {
    SetHeapPhase(HeapPhase::kRunning);
    EXPECT_FALSE(HeapGrowsInHugePages());
    GTEST_SKIP() << "the system allocator keeps the kernel's page choice";
  }
  constexpr size_t kBytes = 32 << 20;
  // Huge kilobytes added by touching a fresh block; the blocks are held to
  // the end, so that each one is new memory.
  std::vector<std::unique_ptr<char[]>> blocks;
  auto huge_kilobytes_of_new_block = [&blocks] {
    const int64_t before = HugeKilobytes();
    char* block = blocks.emplace_back(new char[kBytes]).get();
    std::memset(block, 1, kBytes);
    return HugeKilobytes() - before;
  };
  SetHeapPhase(HeapPhase::kBuilding);
  EXPECT_TRUE(HeapGrowsInHugePages());
  std::ifstream thp("/sys/kernel/mm/transparent_hugepage/enabled");
  std::stringstream modes;
  modes << thp.rdbuf();
  // Where the kernel offers huge pages, the building phase gets them.
  if (!modes.str().empty() && modes.str().find("[never]") == std::string::npos) {
    EXPECT_GT(huge_kilobytes_of_new_block(), 0);
  }
  SetHeapPhase(HeapPhase::kRunning);
  EXPECT_FALSE(HeapGrowsInHugePages());
  EXPECT_EQ(huge_kilobytes_of_new_block(), 0);
  SetHeapPhase(HeapPhase::kBuilding);
  EXPECT_TRUE(HeapGrowsInHugePages());
}

}  // namespace
}  // namespace veloria
