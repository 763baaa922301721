#ifndef VELORIA_GEOMETRY_INCREMENTAL_ARRAY_H_
#define VELORIA_GEOMETRY_INCREMENTAL_ARRAY_H_

// An unordered array whose insertions and removals are buffered and applied in
// one batch. Worker threads call `Add` and `Remove` at any time during a
// phase; `Prepare`, `Data` and `Len` run between phases, when nobody adds or
// removes.
//
// Every element records its own position, so `Prepare` fills the holes left
// by removed elements first with added ones, then with elements moved down
// from the tail. Positions are read at the moment of use: a removed element
// that sits in the tail may already have been moved into an earlier hole, and
// is then found (and overwritten) at its new place. After `Prepare`, for every
// element e, Data()[e.Index()] is e. Order is not preserved.
//
// Callers keep the preconditions: a removed element is in the array and
// removed once per batch; an added element is not in the array.

#include <mutex>
#include <vector>

#include "geometry/pointee.h"

namespace veloria::container {

// Embedded in an element type to let it know its position in the array.
class IncrementalItemBase {
 public:
  int Index() const { return index_; }
  void SetIndex(int index) { index_ = index; }

 private:
  int index_ = 0;
};

template <typename T>
class IncrementalArray {
 public:
  void Add(T element) {
    std::lock_guard lock(add_mutex_);
    add_.push_back(std::move(element));
  }

  void Remove(T element) {
    std::lock_guard lock(remove_mutex_);
    remove_.push_back(std::move(element));
  }

  void Prepare() {
    const int a = static_cast<int>(add_.size());
    const int r = static_cast<int>(remove_.size());
    const int n = static_cast<int>(data_.size());
    if (a >= r) {
      for (int i = 0; i < r; ++i) {
        Place(add_[i], Pointee(remove_[i]).Index());
      }
      data_.reserve(n + a - r);
      for (int i = r; i < a; ++i) {
        Pointee(add_[i]).SetIndex(n + i - r);
        data_.push_back(add_[i]);
      }
    } else {
      for (int i = 0; i < a; ++i) {
        Place(add_[i], Pointee(remove_[i]).Index());
      }
      const int m = n + a - r;
      for (int i = 0; i < r - a; ++i) {
        Place(data_[m + i], Pointee(remove_[a + i]).Index());
      }
      data_.erase(data_.begin() + m, data_.end());
    }
    add_.clear();
    remove_.clear();
  }

  const std::vector<T>& Data() const { return data_; }
  int Len() const { return static_cast<int>(data_.size()); }

 private:
  void Place(T element, int index) {
    Pointee(element).SetIndex(index);
    data_[index] = std::move(element);
  }

  std::vector<T> data_;
  std::vector<T> add_;
  std::vector<T> remove_;
  std::mutex add_mutex_;
  std::mutex remove_mutex_;
};

}  // namespace veloria::container

#endif  // VELORIA_GEOMETRY_INCREMENTAL_ARRAY_H_
