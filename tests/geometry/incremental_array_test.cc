/*
 * Tests an array that takes additions and removals in batches and lets each element know its own
 * index. The tests call Add and Remove, then Prepare, and look at Data, Len and Index after that.
 * One test fixes the exact resulting order, one compares random batches with a plain set, and one
 * changes the array from several threads. The array holds raw pointers, so the walkers live in
 * deques that outlast it.
 */
#include "geometry/incremental_array.h"

#include <algorithm>
#include <deque>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace veloria::container {
namespace {

struct Walker : IncrementalItemBase {
  std::string name;
};

using Array = IncrementalArray<Walker*>;

// Checks that every element sits at its own index.
void ExpectIndexed(const Array& array) {
  for (int i = 0; i < array.Len(); ++i) {
    EXPECT_EQ(array.Data()[i]->Index(), i) << array.Data()[i]->name;
  }
}

std::vector<std::string> Names(const Array& array) {
  std::vector<std::string> names;
  for (const Walker* w : array.Data()) names.push_back(w->name);
  return names;
}

// Taking B from {A, B, C} and adding X and Y puts X into B's slot 1 and Y at the end, giving {A,
// X, C, Y}. With E, D and A taken from {A, B, C, D, E}, C ends up in slot 0 and B stays in slot 1.
TEST(IncrementalArrayTest, PrepareFillsHolesInAFixedOrder) {
  struct Case {
    std::vector<std::string> data;
    std::vector<std::string> removed;
    std::vector<std::string> added;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, {}, {}},
      {{}, {}, {"X", "Y"}, {"X", "Y"}},
      // The tail moves into the holes; a removed tail element that was moved
      // is found at its new place.
      {{"A", "B", "C", "D"}, {"D", "A"}, {}, {"C", "B"}},
      {{"A", "B", "C", "D"}, {"A", "C"}, {}, {"D", "B"}},
      {{"A", "B", "C"}, {"C", "A"}, {"X"}, {"X", "B"}},
      {{"A", "B", "C"}, {"B"}, {"X", "Y"}, {"A", "X", "C", "Y"}},
      {{"A", "B", "C"}, {"A", "B", "C"}, {}, {}},
      {{"A", "B", "C", "D", "E"}, {"E", "D", "A"}, {}, {"C", "B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data) + " - " +
                 testing::PrintToString(c.removed) + " + " +
                 testing::PrintToString(c.added));
    std::deque<Walker> walkers;
    // Returns the walker of that name, making it on first use, so that Remove gets the same object
    // that Add got. A deque keeps earlier pointers valid while it grows at the end.
    auto find = [&](const std::string& name) {
      for (Walker& w : walkers) {
        if (w.name == name) return &w;
      }
      return &walkers.emplace_back(Walker{{}, name});
    };
    Array array;
    for (const std::string& name : c.data) array.Add(find(name));
    // Applies the starting data by itself, so the second Prepare has just the removals and
    // additions of the case to deal with.
    array.Prepare();
    ASSERT_EQ(Names(array), c.data);
    for (const std::string& name : c.removed) array.Remove(find(name));
    for (const std::string& name : c.added) array.Add(find(name));
    array.Prepare();
    EXPECT_EQ(Names(array), c.expected);
    ExpectIndexed(array);
  }
}

TEST(IncrementalArrayTest, RandomBatchesKeepEveryElementAtItsIndex) {
  std::mt19937 rng(11);
  std::deque<Walker> walkers(400);
  std::vector<Walker*> outside;
  for (Walker& w : walkers) outside.push_back(&w);
  std::set<Walker*> inside;
  Array array;
  for (int batch = 0; batch < 200; ++batch) {
    // A copy, because shuffling must not disturb the array's own order and indices.
    std::vector<Walker*> current(array.Data().begin(), array.Data().end());
    std::shuffle(current.begin(), current.end(), rng);
    std::shuffle(outside.begin(), outside.end(), rng);
    const int removed = std::uniform_int_distribution<int>(
        0, static_cast<int>(current.size()))(rng);
    const int added = std::uniform_int_distribution<int>(
        0, std::min<int>(60, outside.size()))(rng);
    for (int i = 0; i < removed; ++i) {
      array.Remove(current[i]);
      inside.erase(current[i]);
    }
    for (int i = 0; i < added; ++i) {
      array.Add(outside[i]);
      inside.insert(outside[i]);
    }
    // The removed walkers join outside after the additions were picked, so no walker is removed
    // and added in one batch.
    outside.erase(outside.begin(), outside.begin() + added);
    outside.insert(outside.end(), current.begin(), current.begin() + removed);

    array.Prepare();
    ASSERT_EQ(std::set<Walker*>(array.Data().begin(), array.Data().end()),
              inside);
    // The set comparison hides duplicates; the length reveals them.
    ASSERT_EQ(array.Len(), static_cast<int>(inside.size()));
    for (Walker* w : array.Data()) ASSERT_EQ(array.Data()[w->Index()], w);
  }
}

TEST(IncrementalArrayTest, ConcurrentAddsAndRemovesAreAllApplied) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::deque<Walker> walkers(2 * kThreads * kPerThread);
  Array array;
  // The first half starts inside and is removed; the second half is added.
  const int half = kThreads * kPerThread;
  for (int i = 0; i < half; ++i) array.Add(&walkers[i]);
  array.Prepare();

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value since the loop changes it while threads run. Thread 1 handles i = 1,
    // 5, 9 and so on, so no two threads touch the same walker, and Prepare waits until the threads
    // have joined.
    threads.emplace_back([&, t] {
      for (int i = t; i < half; i += kThreads) {
        array.Remove(&walkers[i]);
        array.Add(&walkers[half + i]);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  array.Prepare();

  std::set<Walker*> expected;
  for (int i = half; i < 2 * half; ++i) expected.insert(&walkers[i]);
  EXPECT_EQ(std::set<Walker*>(array.Data().begin(), array.Data().end()),
            expected);
  EXPECT_EQ(array.Len(), half);
  ExpectIndexed(array);
}

}  // namespace
}  // namespace veloria::container
