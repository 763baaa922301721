#ifndef VELORIA_GEOMETRY_LIST_H_
#define VELORIA_GEOMETRY_LIST_H_

// An intrusive doubly linked list kept ascending by a floating-point key `S`.
//
// Lanes keep their pedestrians in such lists, head = rearmost,
// tail = front-most. Nodes belong to their occupants; a list only links them,
// and a node is linked into at most one list at a time. Nothing here locks:
// all linking happens on one thread between the phases of a step, while the
// owners update `S` in place during a phase. At the next prepare the owner
// calls `PopUnsorted` to take out the nodes whose keys moved out of order and
// `Merge` to put them (and any newly added nodes) back at their sorted places.
//
// Both of those work on a caller-owned vector so that a lane's prepare does not
// allocate once its buffers have grown. `PopUnsorted` keeps the first node of
// every out-of-order run and pops the nodes it overtook (1,5,2,3,6 keeps
// 1,5,6 and pops 2,3). `Merge` sorts its input with a fixed exchange sort, so
// that nodes with equal keys always end in the same order, and places an added
// node before any linked node with the same key.

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/panic.h"

namespace veloria::container {

// Payload of lists that carry nothing besides their occupant.
struct Empty {};

template <typename T, typename X>
class List;

template <typename T, typename X>
class ListNode {
 public:
  ListNode() = default;
  ListNode(double s, T value) : S(s), Value(std::move(value)) {}
  ListNode(double s, T value, X extra)
      : S(s), Value(std::move(value)), Extra(std::move(extra)) {}

  // A node's identity is its address: lists point at it.
  ListNode(const ListNode&) = delete;
  ListNode& operator=(const ListNode&) = delete;

  ListNode* Next() const { return next_; }
  ListNode* Prev() const { return prev_; }
  List<T, X>* Parent() const { return parent_; }

  // The occupant's length (m) and speed (m/s), as its owner published them
  // together with the key: whoever walks a list finds them on the node it
  // already holds instead of in the occupant, which lies elsewhere in memory.
  double L() const { return length_; }
  double V() const { return v_; }
  void PublishOccupant(double length, double v) {
    length_ = length;
    v_ = v;
  }

  // Links `add` right after this node, into this node's list.
  void InsertAfter(ListNode* add) {
    CheckInsert(add);
    add->parent_ = parent_;
    add->prev_ = this;
    add->next_ = next_;
    if (next_ != nullptr) {
      next_->prev_ = add;
    } else {
      parent_->tail_ = add;
    }
    next_ = add;
    ++parent_->length_;
  }

  // Links `add` right before this node, into this node's list.
  void InsertBefore(ListNode* add) {
    CheckInsert(add);
    add->parent_ = parent_;
    add->next_ = this;
    add->prev_ = prev_;
    if (prev_ != nullptr) {
      prev_->next_ = add;
    } else {
      parent_->head_ = add;
    }
    prev_ = add;
    ++parent_->length_;
  }

  std::string String() const;

  // Sort key; on lanes the occupant's distance along the lane (m).
  double S = 0;
  T Value{};

 private:
  friend class List<T, X>;

  void CheckInsert(const ListNode* add) const {
    if (add->parent_ != nullptr) {
      Panic("push back node who already in list");
    }
    if (parent_ == nullptr) {
      Panic("insert next to node who is not in list");
    }
  }

  List<T, X>* parent_ = nullptr;
  ListNode* prev_ = nullptr;
  ListNode* next_ = nullptr;
  double length_ = 0;
  double v_ = 0;

 public:
  // The payload, after what a walk along the list reads (key, occupant,
  // links, length and speed), which so fits in one cache line.
  X Extra{};
};

template <typename T, typename X>
class List {
 public:
  using Node = ListNode<T, X>;

  explicit List(std::string id = {}) : id_(std::move(id)) {}

  // Linked nodes point back at their list.
  List(const List&) = delete;
  List& operator=(const List&) = delete;

  const std::string& ID() const { return id_; }
  void SetID(std::string id) { id_ = std::move(id); }

  Node* First() const { return head_; }
  Node* Last() const { return tail_; }
  int Len() const { return length_; }

  // Appends at the tail without looking at the key.
  void PushBack(Node* node) {
    CheckUnlinked(node);
    node->parent_ = this;
    node->prev_ = tail_;
    node->next_ = nullptr;
    if (tail_ != nullptr) {
      tail_->next_ = node;
    } else {
      head_ = node;
    }
    tail_ = node;
    ++length_;
  }

  // Inserts at the head without looking at the key.
  void PushFront(Node* node) {
    CheckUnlinked(node);
    node->parent_ = this;
    node->next_ = head_;
    node->prev_ = nullptr;
    if (head_ != nullptr) {
      head_->prev_ = node;
    } else {
      tail_ = node;
    }
    head_ = node;
    ++length_;
  }

  void Remove(Node* node) {
    if (node->parent_ != this) {
      Panic("remove node from wrong list");
    }
    if (node->prev_ != nullptr) {
      node->prev_->next_ = node->next_;
    } else {
      head_ = node->next_;
    }
    if (node->next_ != nullptr) {
      node->next_->prev_ = node->prev_;
    } else {
      tail_ = node->prev_;
    }
    node->parent_ = nullptr;
    node->prev_ = nullptr;
    node->next_ = nullptr;
    --length_;
  }

  // Unlinks every node whose predecessor has a strictly greater key and
  // appends it to `popped`, in list order. The remaining list is ascending.
  void PopUnsorted(std::vector<Node*>& popped) {
    for (Node* node = head_; node != nullptr;) {
      Node* next = node->next_;
      if (node->prev_ != nullptr && node->prev_->S > node->S) {
        Remove(node);
        popped.push_back(node);
      }
      node = next;
    }
  }

  // Links the unlinked nodes of `adds` at their sorted places. `adds` is
  // sorted in place first. One walk of the list serves all of them because
  // the cursor only moves forward.
  void Merge(std::vector<Node*>& adds) {
    const std::size_t n = adds.size();
    // A fixed exchange sort rather than std::sort: the batches are a handful
    // of nodes, and its order for equal keys must not depend on the library.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        if (adds[i]->S > adds[j]->S) {
          std::swap(adds[i], adds[j]);
        }
      }
    }
    Node* cursor = head_;
    for (Node* add : adds) {
      while (cursor != nullptr && cursor->S < add->S) {
        cursor = cursor->next_;
      }
      if (cursor == nullptr) {
        PushBack(add);
      } else {
        cursor->InsertBefore(add);
      }
    }
  }

  std::vector<double> Keys() const {
    std::vector<double> keys;
    keys.reserve(length_);
    for (const Node* node = head_; node != nullptr; node = node->next_) {
      keys.push_back(node->S);
    }
    return keys;
  }

  std::vector<T> Values() const {
    std::vector<T> values;
    values.reserve(length_);
    for (const Node* node = head_; node != nullptr; node = node->next_) {
      values.push_back(node->Value);
    }
    return values;
  }

  std::string String() const { return fmt::format("List{{ID:{}}}", id_); }

 private:
  friend class ListNode<T, X>;

  static void CheckUnlinked(const Node* node) {
    if (node->parent_ != nullptr) {
      Panic("push back node who already in list");
    }
  }

  Node* head_ = nullptr;
  Node* tail_ = nullptr;
  int length_ = 0;
  std::string id_;  // after the ends and the length, which every reader wants
};

}  // namespace veloria::container

// `Empty` prints like any record without fields.
template <>
struct fmt::formatter<veloria::container::Empty> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const veloria::container::Empty&, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{{}}");
  }
};

namespace veloria::container {

namespace internal {

// Renders a node payload for diagnostics: with its fmt formatter when it has
// one (through the pointer for pointer payloads), "<nil>" for a null pointer,
// the address for a pointer to an unformattable type, "{...}" otherwise.
template <typename P>
std::string FormatPayload(const P& payload) {
  if constexpr (std::is_pointer_v<P> &&
                !std::is_same_v<std::remove_cv_t<std::remove_pointer_t<P>>,
                                char>) {
    using Pointed = std::remove_cv_t<std::remove_pointer_t<P>>;
    if (payload == nullptr) {
      return "<nil>";
    }
    if constexpr (fmt::is_formattable<Pointed>::value) {
      return fmt::format("{}", *payload);
    } else {
      return fmt::format("{}", fmt::ptr(payload));
    }
  } else if constexpr (fmt::is_formattable<P>::value) {
    return fmt::format("{}", payload);
  } else {
    return "{...}";
  }
}

}  // namespace internal

template <typename T, typename X>
std::string ListNode<T, X>::String() const {
  return fmt::format("Node{{Key:{}, Value:{}, Extra:{}}}", S,
                     internal::FormatPayload(Value),
                     internal::FormatPayload(Extra));
}

}  // namespace veloria::container

#endif  // VELORIA_GEOMETRY_LIST_H_
