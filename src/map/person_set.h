#ifndef VELORIA_MAP_PERSON_SET_H_
#define VELORIA_MAP_PERSON_SET_H_

// A set of persons kept as a vector sorted by person id, so that the list
// readers see (an AOI's persons, crowd, parked vehicles) has the same order
// in every run whatever order the person threads buffered their changes in.
// Changes are applied in batches: each batch is sorted and merged into the
// members in one pass instead of one insertion or erasure per person.

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "map/entity.h"

namespace veloria::map {

// By id; distinct persons that share an id (a broken population) are still
// told apart by address.
inline bool PersonLess(const IPerson* a, const IPerson* b) {
  if (a->ID() != b->ID()) return a->ID() < b->ID();
  return std::less<const IPerson*>()(a, b);
}

class PersonSet {
 public:
  const std::vector<IPerson*>& list() const { return members_; }
  size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  bool Contains(const IPerson* person) const {
    return std::binary_search(members_.begin(), members_.end(), person, PersonLess);
  }

  // Deletes every person of `removals` (which is sorted in place). Calls
  // on_absent(person) for each removal of a non-member, in id order; a
  // person removed twice is absent the second time.
  template <typename OnAbsent>
  void RemoveAll(std::vector<IPerson*>& removals, OnAbsent&& on_absent) {
    if (removals.empty()) return;
    std::sort(removals.begin(), removals.end(), PersonLess);
    scratch_.clear();
    scratch_.reserve(members_.size());
    size_t i = 0;
    for (size_t k = 0; k < removals.size(); ++k) {
      IPerson* person = removals[k];
      if (k > 0 && removals[k - 1] == person) {
        on_absent(person);
        continue;
      }
      while (i < members_.size() && PersonLess(members_[i], person)) scratch_.push_back(members_[i++]);
      if (i < members_.size() && members_[i] == person) {
        ++i;
      } else {
        on_absent(person);
      }
    }
    scratch_.insert(scratch_.end(), members_.begin() + static_cast<std::ptrdiff_t>(i),
                    members_.end());
    members_.swap(scratch_);
  }

  // Inserts every person of `additions` (which is sorted in place). Calls
  // on_present(person) for each addition of a member, in id order; a person
  // added twice is present the second time.
  template <typename OnPresent>
  void AddAll(std::vector<IPerson*>& additions, OnPresent&& on_present) {
    if (additions.empty()) return;
    std::sort(additions.begin(), additions.end(), PersonLess);
    scratch_.clear();
    scratch_.reserve(members_.size() + additions.size());
    size_t i = 0;
    for (size_t k = 0; k < additions.size(); ++k) {
      IPerson* person = additions[k];
      if (k > 0 && additions[k - 1] == person) {
        on_present(person);
        continue;
      }
      while (i < members_.size() && PersonLess(members_[i], person)) scratch_.push_back(members_[i++]);
      if (i < members_.size() && members_[i] == person) {
        on_present(person);
      } else {
        scratch_.push_back(person);
      }
    }
    scratch_.insert(scratch_.end(), members_.begin() + static_cast<std::ptrdiff_t>(i),
                    members_.end());
    members_.swap(scratch_);
  }

 private:
  std::vector<IPerson*> members_;
  std::vector<IPerson*> scratch_;  // the next members while a batch merges
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_PERSON_SET_H_
