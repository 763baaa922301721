#ifndef VELORIA_MAP_LANE_VEHICLES_H_
#define VELORIA_MAP_LANE_VEHICLES_H_

// The vehicles on one lane: a contiguous array ascending by position (index
// 0 = rearmost), rebuilt between phases.
//
// Everything a driver reads of the vehicles around it (position, speed,
// length, who) sits in one 32-byte slot, so that finding the leader, the
// follower or the neighbours beside is a step or a binary search in a small
// array instead of a walk through other persons' memory; the arrays of a
// whole city fit in the processor's second-level cache.
//
// During the update phase the slots are read-only. A driver that stays on the
// lane writes its next position and speed into its own entry of a second
// array (`SetKey`, no lock: nobody else writes that entry); arrivals and
// departures go into buffers under small mutexes. `Prepare` applies all of it
// on one thread per lane: removals, the new keys, the additions, then a stable
// insertion sort, cheap because vehicles rarely overtake.
//
// A vehicle is named by its person and the key it last published (its
// position at the last prepare, or the one given to `Add`), which finds its
// slot by binary search. A vehicle has at most one entry per lane.
//
// Order of equal keys: entries keep their order from the last prepare, and
// additions (put in person-id order first, so that the result does not depend
// on the threads) go after them.

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "map/entity.h"

namespace veloria::map {

// A vehicle as its lane published it at the last prepare.
struct VehicleSlot {
  double S = 0;  // the vehicle's front, metres along the lane
  double V = 0;  // speed, m/s
  double L = 0;  // length, m
  IPerson* Value = nullptr;
};

class LaneVehicles {
 public:
  explicit LaneVehicles(std::string id = {}) : id_(std::move(id)) {}
  LaneVehicles(const LaneVehicles&) = delete;
  LaneVehicles& operator=(const LaneVehicles&) = delete;

  void SetID(std::string id) { id_ = std::move(id); }

  // The published vehicles, rearmost first; unchanged during the update phase.
  std::span<const VehicleSlot> All() const { return slots_; }
  int Len() const { return static_cast<int>(slots_.size()); }
  const VehicleSlot* First() const { return slots_.empty() ? nullptr : &slots_.front(); }
  const VehicleSlot* Last() const { return slots_.empty() ? nullptr : &slots_.back(); }
  // Index of `person`'s slot published with key `s`, or -1. The search
  // starts at `hint` (where the slot was a step ago, say): vehicles move
  // only a few places per step, so a short walk usually finds it, and a
  // binary search takes over after a few places.
  int Find(const IPerson* person, double s, int hint = -1) const;
  // Index of the first slot with S >= s (Len() when none).
  int LowerBound(double s) const;
  // Index of the first slot whose position is at least the fraction `r` of
  // `length` (Len() when none).
  int FirstAtFraction(double r, double length) const;
  // Asks for the memory of slot `index` and of its next key, when it exists.
  void Prefetch(int index) const {
    if (index < 0 || index >= Len()) return;
    __builtin_prefetch(&slots_[index]);
    __builtin_prefetch(&next_[index], 1);
  }
  // The listed speeds summed by the last prepare.
  double VSum() const { return v_sum_; }
  // How many prepares ran: a writer that remembers it knows whether its
  // buffered changes were applied since.
  uint64_t Generation() const { return generation_; }

  // Update phase, any thread. Stop the process for a vehicle that is not
  // listed (Remove, SetKey) or not pending (the Pending ones).
  void Add(IPerson* person, double s, double v, double length);
  void Remove(IPerson* person, double s);
  // The next key of a listed vehicle; only its own driver calls this.
  // Returns the vehicle's index.
  int SetKey(IPerson* person, double old_s, double s, double v, int hint = -1);
  // A vehicle added in this update phase: a new key for its addition, or the
  // addition withdrawn.
  void SetPendingKey(IPerson* person, double s, double v);
  void CancelPending(IPerson* person);

  bool HasBuffered() const { return !add_buffer_.empty() || !remove_buffer_.empty(); }

  // Between phases, on one thread; nothing else touches this lane then.
  void Prepare();

  std::vector<double> Keys() const;
  std::vector<IPerson*> Values() const;
  std::string String() const;

 private:
  struct Key {
    double s;
    double v;
  };
  struct Removal {
    IPerson* person;
    double s;
  };
  [[noreturn]] void PanicNotListed(const IPerson* person, double s, const char* what) const;

  // Read by every driver around: first.
  std::vector<VehicleSlot> slots_;
  std::vector<Key> next_;  // parallel to `slots_`; starts as the published keys
  double v_sum_ = 0;
  uint64_t generation_ = 0;
  std::vector<VehicleSlot> add_buffer_;
  std::vector<Removal> remove_buffer_;
  std::mutex add_mutex_;
  std::mutex remove_mutex_;
  std::string id_;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_LANE_VEHICLES_H_
