#ifndef VELORIA_GEOMETRY_PRIORITY_QUEUE_H_
#define VELORIA_GEOMETRY_PRIORITY_QUEUE_H_

// A binary min-heap of (value, priority) items, filled with `Push` and then
// ordered once with `Heapify`. Sifting moves an item only past a strictly
// smaller priority, so equal priorities leave the heap in an order fixed by
// the push order alone.

#include <utility>
#include <vector>

#include "base/panic.h"

namespace veloria::container {

template <typename V>
class PriorityQueue {
 public:
  class Item {
   public:
    Item(V value, double priority, int index)
        : Value(std::move(value)), Priority(priority), index_(index) {}

    // Position in the heap; -1 once popped.
    int Index() const { return index_; }

    V Value;
    double Priority;

   private:
    friend class PriorityQueue;
    int index_;
  };

  // Appends without restoring the heap order; call `Heapify` before popping.
  void Push(V value, double priority) {
    queue_.emplace_back(std::move(value), priority,
                        static_cast<int>(queue_.size()));
  }

  void Heapify() {
    const int n = Len();
    for (int i = n / 2 - 1; i >= 0; --i) {
      SiftDown(i, n);
    }
  }

  // Removes and returns the item with the smallest priority.
  Item HeapPop() {
    if (queue_.empty()) {
      Panic("pop from empty priority queue");
    }
    const int last = Len() - 1;
    Swap(0, last);
    SiftDown(0, last);
    Item item = std::move(queue_.back());
    queue_.pop_back();
    item.index_ = -1;
    return item;
  }

  bool Less(int i, int j) const {
    return queue_[i].Priority < queue_[j].Priority;
  }

  void Swap(int i, int j) {
    std::swap(queue_[i], queue_[j]);
    queue_[i].index_ = i;
    queue_[j].index_ = j;
  }

  int Len() const { return static_cast<int>(queue_.size()); }
  bool Empty() const { return queue_.empty(); }
  const Item& At(int i) const { return queue_[i]; }

 private:
  // Sifts item i down over the first k items.
  void SiftDown(int i, int k) {
    while (true) {
      int j = 2 * i + 1;
      if (j >= k) {
        return;
      }
      if (j + 1 < k && Less(j + 1, j)) {
        ++j;
      }
      if (!Less(j, i)) {
        return;
      }
      Swap(i, j);
      i = j;
    }
  }

  std::vector<Item> queue_;
};

}  // namespace veloria::container

#endif  // VELORIA_GEOMETRY_PRIORITY_QUEUE_H_
