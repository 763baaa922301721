#ifndef VELORIA_MAP_SORTED_ID_MAP_H_
#define VELORIA_MAP_SORTED_ID_MAP_H_

// A small map from entity id to value kept as a vector sorted by id: an
// entity's handful of lanes, gates or POIs iterate in a fixed order and are
// looked up by binary search without a node per entry.

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace veloria::map {

template <typename V>
class SortedIdMap {
 public:
  using Entry = std::pair<int32_t, V>;

  // Inserts, or overwrites the value of an id already present (a later
  // record of the same id wins).
  void Set(int32_t id, V value) {
    auto it = LowerBound(id);
    if (it != entries_.end() && it->first == id) {
      it->second = std::move(value);
    } else {
      entries_.insert(it, Entry{id, std::move(value)});
    }
  }

  const V* Find(int32_t id) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                               [](const Entry& e, int32_t key) { return e.first < key; });
    return it != entries_.end() && it->first == id ? &it->second : nullptr;
  }
  bool Contains(int32_t id) const { return Find(id) != nullptr; }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  typename std::vector<Entry>::iterator LowerBound(int32_t id) {
    return std::lower_bound(entries_.begin(), entries_.end(), id,
                            [](const Entry& e, int32_t key) { return e.first < key; });
  }

  std::vector<Entry> entries_;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_SORTED_ID_MAP_H_
