/*
 * Keeps a lane's vehicles sorted by position while many threads read them. Writers never touch the
 * published slots: staying vehicles write into the parallel array of next keys, and arrivals and
 * departures wait in locked buffers. The prepare step then folds all three into the slots,
 * re-sorts them and seeds the next keys again. Lookups depend on callers passing back exactly the
 * key that was last published.
 */
#include "map/lane_vehicles.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/panic.h"

namespace veloria::map {

int LaneVehicles::Find(const IPerson* person, double s, int hint) const {
  const int n = Len();
  if (n == 0) return -1;
  // The lower bound of `s`, by walking from the hint or else by halving.
  constexpr int kMaxWalk = 4;
  int i = -1;
  if (hint >= 0) {
    i = std::min(hint, n - 1);
    int walked = 0;
    // Either loop gives up after five steps in total. From hint 7 a lower bound at 4 is reached in
    // three steps, while one at 1 would need six and falls back to the binary search.
    while (i > 0 && slots_[i - 1].S >= s && walked <= kMaxWalk) {
      --i;
      ++walked;
    }
    while (i < n && slots_[i].S < s && walked <= kMaxWalk) {
      ++i;
      ++walked;
    }
    if (walked > kMaxWalk) i = -1;
  }
  if (i < 0) i = LowerBound(s);
  // Several vehicles may share a key, so the whole run of equal keys is searched for the person.
  // The comparison is exact, so a recomputed position that differs by rounding is not found.
  for (; i < n && slots_[i].S == s; ++i) {
    if (slots_[i].Value == person) return i;
  }
  return -1;
}

int LaneVehicles::LowerBound(double s) const {
  auto it = std::lower_bound(slots_.begin(), slots_.end(), s,
                             [](const VehicleSlot& slot, double key) { return slot.S < key; });
  return static_cast<int>(it - slots_.begin());
}

int LaneVehicles::FirstAtFraction(double r, double length) const {
  // The fraction of a lane of no length is 0 everywhere.
  if (length <= 0) return r <= 0 ? 0 : Len();
  // With a length of 200 and r = 0.25 this finds the first slot at 50 m or beyond.
  auto it = std::lower_bound(
      slots_.begin(), slots_.end(), r,
      [length](const VehicleSlot& slot, double fraction) { return slot.S / length < fraction; });
  return static_cast<int>(it - slots_.begin());
}

void LaneVehicles::Add(IPerson* person, double s, double v, double length) {
  std::lock_guard guard(add_mutex_);
  add_buffer_.push_back({s, v, length, person});
}

void LaneVehicles::Remove(IPerson* person, double s) {
  std::lock_guard guard(remove_mutex_);
  remove_buffer_.push_back({person, s});
}

int LaneVehicles::SetKey(IPerson* person, double old_s, double s, double v, int hint) {
  const int i = Find(person, old_s, hint);
  if (i < 0) PanicNotListed(person, old_s, "set the key of");
  // Only the next key changes, so other drivers keep reading the old position and speed until the
  // next prepare.
  next_[i] = {s, v};
  return i;
}

void LaneVehicles::SetPendingKey(IPerson* person, double s, double v) {
  std::lock_guard guard(add_mutex_);
  for (VehicleSlot& added : add_buffer_) {
    if (added.Value == person) {
      added.S = s;
      added.V = v;
      return;
    }
  }
  PanicNotListed(person, s, "set the pending key of");
}

void LaneVehicles::CancelPending(IPerson* person) {
  std::lock_guard guard(add_mutex_);
  auto it = std::find_if(add_buffer_.begin(), add_buffer_.end(),
                         [person](const VehicleSlot& added) { return added.Value == person; });
  if (it == add_buffer_.end()) PanicNotListed(person, 0, "withdraw the addition of");
  add_buffer_.erase(it);
}

void LaneVehicles::Prepare() {
  // Removals name slots by their published keys, so they go first.
  for (const Removal& removal : remove_buffer_) {
    const int i = Find(removal.person, removal.s);
    if (i < 0) PanicNotListed(removal.person, removal.s, "remove");
    // The slot is only marked and keeps its S, so the array stays sorted for the searches of the
    // remaining removals.
    slots_[i].Value = nullptr;
  }
  const bool removed = !remove_buffer_.empty();
  remove_buffer_.clear();
  // The new keys, dropping the removed slots.
  size_t kept = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (removed && slots_[i].Value == nullptr) continue;
    // Compacts in place: kept never passes i, so no unread slot is overwritten, and next_ is read
    // at the old index i, where its vehicle still is.
    slots_[kept] = {next_[i].s, next_[i].v, slots_[i].L, slots_[i].Value};
    ++kept;
  }
  slots_.resize(kept);
  if (!add_buffer_.empty()) {
    // Additions arrive in thread order; person order keeps the result
    // independent of it.
    std::sort(add_buffer_.begin(), add_buffer_.end(),
              [](const VehicleSlot& a, const VehicleSlot& b) {
                return a.Value->ID() < b.Value->ID();
              });
    slots_.insert(slots_.end(), add_buffer_.begin(), add_buffer_.end());
    add_buffer_.clear();
  }
  // Stable insertion sort: the array is nearly sorted (overtaking is rare,
  // additions mostly enter at the rear of short arrays).
  for (size_t i = 1; i < slots_.size(); ++i) {
    // The strict comparison leaves equal keys in place, which keeps the sort stable and additions
    // behind vehicles already listed.
    if (!(slots_[i].S < slots_[i - 1].S)) continue;
    const VehicleSlot moving = slots_[i];
    size_t j = i;
    // For keys 10, 30, 20 the 30 shifts one place up and 20 lands at index 1.
    while (j > 0 && moving.S < slots_[j - 1].S) {
      slots_[j] = slots_[j - 1];
      --j;
    }
    slots_[j] = moving;
  }
  next_.resize(slots_.size());
  double v_sum = 0;
  for (size_t i = 0; i < slots_.size(); ++i) {
    // A vehicle whose driver sets no key in the next update phase thus keeps its position and
    // speed.
    next_[i] = {slots_[i].S, slots_[i].V};
    v_sum += slots_[i].V;
  }
  v_sum_ = v_sum;
  ++generation_;
}

std::vector<double> LaneVehicles::Keys() const {
  std::vector<double> keys;
  keys.reserve(slots_.size());
  for (const VehicleSlot& slot : slots_) keys.push_back(slot.S);
  return keys;
}

std::vector<IPerson*> LaneVehicles::Values() const {
  std::vector<IPerson*> values;
  values.reserve(slots_.size());
  for (const VehicleSlot& slot : slots_) values.push_back(slot.Value);
  return values;
}

std::string LaneVehicles::String() const { return fmt::format("LaneVehicles{{ID:{}}}", id_); }

void LaneVehicles::PanicNotListed(const IPerson* person, double s, const char* what) const {
  Panic(fmt::format("{} vehicle {} (key {}) on {}: not listed", what, person->ID(), s, String()));
}

}  // namespace veloria::map
