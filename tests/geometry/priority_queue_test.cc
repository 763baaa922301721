/*
 * Exercises a heap that pops the smallest priority first and whose items know their own slot. Push
 * only appends, so the tests push everything, call Heapify once and then pop through Drain.
 * Popping order is pinned even among equal priorities, so a change in how the heap settles ties
 * fails here.
 */
#include "geometry/priority_queue.h"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace veloria::container {
namespace {

// Pops everything, checking each popped item is detached.
std::vector<std::pair<int, double>> Drain(PriorityQueue<int>& queue) {
  std::vector<std::pair<int, double>> popped;
  while (!queue.Empty()) {
    PriorityQueue<int>::Item item = queue.HeapPop();
    EXPECT_EQ(item.Index(), -1);
    popped.emplace_back(item.Value, item.Priority);
  }
  return popped;
}

TEST(PriorityQueueTest, EqualPrioritiesComeOutInAFixedOrder) {
  struct Case {
    std::vector<double> priorities;
    std::vector<int> order;  // values (push positions) in pop order
  };
  // For five equal priorities the order fits a pop that moves the last item to the root, where a
  // tie leaves it: after 0 goes, 4 takes the root, then 3, 2 and 1.
  const std::vector<Case> cases = {
      {{-3, -7, -7, -1}, {1, 2, 0, 3}},
      {{5}, {0}},
      {{2, 2, 2, 2, 2}, {0, 4, 3, 2, 1}},
      {{1, 0, 0, 1, 0}, {1, 4, 2, 3, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.priorities));
    PriorityQueue<int> queue;
    for (int i = 0; i < static_cast<int>(c.priorities.size()); ++i) {
      queue.Push(i, c.priorities[i]);
    }
    queue.Heapify();
    std::vector<int> order;
    for (const auto& [value, priority] : Drain(queue)) order.push_back(value);
    EXPECT_EQ(order, c.order);
  }
}

TEST(PriorityQueueTest, PushKeepsArrivalOrderUntilHeapify) {
  PriorityQueue<int> queue;
  // Priorities fall from 10 to 7, so any sifting during Push would disturb the slots checked
  // below.
  for (int i = 0; i < 4; ++i) queue.Push(i, 10.0 - i);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(queue.At(i).Value, i);
    EXPECT_EQ(queue.At(i).Index(), i);
  }
  EXPECT_FALSE(queue.Less(0, 1));
  // Swap has to update the stored index of both items as well as their places.
  queue.Swap(0, 3);
  EXPECT_EQ(queue.At(0).Value, 3);
  EXPECT_EQ(queue.At(0).Index(), 0);
  EXPECT_EQ(queue.At(3).Value, 0);
  EXPECT_EQ(queue.At(3).Index(), 3);
}

TEST(PriorityQueueTest, RandomPrioritiesPopAscendingWithIndicesKept) {
  std::mt19937 rng(3);
  for (int round = 0; round < 50; ++round) {
    const int n = std::uniform_int_distribution<int>(0, 60)(rng);
    PriorityQueue<int> queue;
    std::vector<bool> seen(n, false);
    for (int i = 0; i < n; ++i) {
      // Eleven possible priorities for up to 60 items make ties frequent.
      queue.Push(i, std::uniform_int_distribution<int>(-5, 5)(rng));
    }
    queue.Heapify();
    for (int i = 0; i < queue.Len(); ++i) {
      ASSERT_EQ(queue.At(i).Index(), i);
      if (i > 0) {
        // The parent of slot i is (i - 1) / 2, so slots 3 and 4 are both compared with slot 1. A
        // child may equal its parent but not be less.
        ASSERT_FALSE(queue.Less(i, (i - 1) / 2));
      }
    }
    double last = -1e9;
    for (const auto& [value, priority] : Drain(queue)) {
      EXPECT_GE(priority, last);
      last = priority;
      EXPECT_FALSE(seen[value]);
      seen[value] = true;
    }
    // With no value seen twice, a count of n means that nothing was lost either.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), n);
  }
}

TEST(PriorityQueueDeathTest, PopFromEmptyAborts) {
  PriorityQueue<int> queue;
  EXPECT_DEATH(queue.HeapPop(), "pop from empty priority queue");
}

}  // namespace
}  // namespace veloria::container
