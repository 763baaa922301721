#ifndef VELORIA_MAP_LANE_LIST_H_
#define VELORIA_MAP_LANE_LIST_H_

// One sorted person list of a lane with its two buffers. Persons add and
// remove their nodes during the update phase (any thread, under the buffer's
// mutex); `Prepare` applies the buffers between phases: removals first, then
// the nodes that moved out of order are popped and merged back together with
// the additions. A node may be removed only while it is linked into this
// list, so removing a node in the step it was added stops the process.

#include <algorithm>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/panic.h"

namespace veloria::map {

template <typename Node>
class LaneList {
 public:
  // Node values are persons (IPerson*).
  using ListType = std::remove_pointer_t<decltype(std::declval<Node>().Parent())>;

  void SetID(std::string id) { list_.SetID(std::move(id)); }
  ListType& list() { return list_; }
  const ListType& list() const { return list_; }

  void Add(Node* node) {
    if (node->Parent() != nullptr) Panic("add node who has parent");
    std::lock_guard guard(add_mutex_);
    add_buffer_.push_back(node);
  }

  void Remove(Node* node) {
    if (node->Parent() != &list_) {
      Panic(fmt::format("remove node {} (parent={}) from wrong parent {}", node->String(),
                        node->Parent() == nullptr ? std::string("<nil>") : node->Parent()->String(),
                        list_.String()));
    }
    std::lock_guard guard(remove_mutex_);
    remove_buffer_.push_back(node);
  }

  bool HasBuffered() const { return !add_buffer_.empty() || !remove_buffer_.empty(); }

  // Between phases, on one thread per lane; no writer runs then, so nothing
  // is locked.
  void Prepare() {
    if (!remove_buffer_.empty()) {
      for (Node* node : remove_buffer_) list_.Remove(node);
      remove_buffer_.clear();
    }
    if (add_buffer_.empty() && list_.Len() < 2) return;
    // Additions arrive in thread order; putting them in person order first
    // keeps the merge (and so the order of equal keys) independent of it.
    if (add_buffer_.size() > 1) {
      std::sort(add_buffer_.begin(), add_buffer_.end(),
                [](const Node* a, const Node* b) { return a->Value->ID() < b->Value->ID(); });
    }
    merge_scratch_.swap(add_buffer_);  // additions first, then the popped nodes
    list_.PopUnsorted(merge_scratch_);
    if (!merge_scratch_.empty()) {
      list_.Merge(merge_scratch_);
      merge_scratch_.clear();
    }
  }

 private:
  // The list first: an idle lane's prepare reads only its length and the
  // two buffers' sizes.
  ListType list_;
  std::vector<Node*> add_buffer_;
  std::vector<Node*> remove_buffer_;
  std::vector<Node*> merge_scratch_;  // kept to avoid allocating each step
  std::mutex add_mutex_;
  std::mutex remove_mutex_;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_LANE_LIST_H_
