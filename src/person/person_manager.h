#ifndef VELORIA_PERSON_PERSON_MANAGER_H_
#define VELORIA_PERSON_PERSON_MANAGER_H_

// The population: creates the persons from the input, admits persons added
// while the city runs, and runs the two phases of every step for all
// persons in parallel. Persons are never removed; they live in stable
// storage (one allocation each, owned here) and are reached by index
// through `persons()` and by id through `Get`.
//
// Each prepare sorts the persons into groups by status (rebuilt every step,
// storage reused); the update runs the groups as parallel tasks and waits
// for all of them, then for the route answers taken in during the step.
// Idle sleepers (`Person::IdleUntil`) stay in their group but sit out the
// three phases until their departure: at any moment most of a city sleeps,
// and visiting each sleeper's memory every step cost the step about a tenth
// of its time.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "city/person/v2/person.pb.h"
#include "microstatistics/v1/microstatistics.pb.h"
#include "person/output_rows.h"
#include "person/pedestrian/collision_avoidance.h"
#include "person/person.h"
#include "person/remote_control.h"
#include "person/world.h"

namespace veloria::person {

// The groups a prepare sorts the persons into; each is updated by its own task.
enum class PersonGroup : int {
  kCrowds = 0,
  kNormalPersons,
  kNormalPassengers,
  kSubways,
  kTaxis,
  kControlledVehicles,       // driven by an outside program this step
  kRouteControlledVehicles,  // routed by an outside program this step
  kCount,
};

class PersonManager final : public PersonRowsSource {
 public:
  explicit PersonManager(World world);
  ~PersonManager() override;

  // Builds the population of a day from `records` (in parallel); the
  // persons join the step at the first `PrepareNode`.
  // Replaces the population (and the persons added during the day before).
  void Init(const std::vector<city::person::v2::Person>& records);
  // Where finished trips go; the task context opens a new log each day.
  void SetTripLog(ITripLog* trip_log) { world_.trip_log = trip_log; }

  void PrepareNode();
  void Prepare();
  void Update(double dt);

  // Unknown ids: null / an error "no id %d in person data".
  Person* Get(int32_t id) const;
  Result<Person*> GetOrError(int32_t id) const;
  // Adds a person while the city runs (thread-safe): an id of 0 gets the
  // next free id; an id in use fails with "Person ID %v already exists!";
  // a record failing `Person::CheckRecord` fails with its message. An
  // explicit id moves the next free id past it, so that the two kinds of
  // ids never meet. The person joins the step at the next `PrepareNode`.
  Result<int32_t> Add(city::person::v2::Person record);

  // Remote control. The ids take effect at the next prepare (driving
  // persons only); the vehicles of the two controlled groups exchange with
  // the outside program through `remote_control()` in their update.
  void SetControlledVehicleIDs(std::vector<int32_t> action_ids, std::vector<int32_t> route_ids);
  RemoteControl& remote_control() { return *remote_control_; }
  // The persons of group `g` at the last prepare, in the person array's
  // order (built on each call).
  std::vector<Person*> Members(PersonGroup g) const;
  // The awake ordinary persons in the order the update runs them, and its
  // cuts into parts (see the private part), as the last prepare left them.
  std::span<Person* const> UpdateOrder() const {
    return awake_groups_[static_cast<int>(PersonGroup::kNormalPersons)];
  }
  std::span<const size_t> OrderCuts() const { return order_cuts_; }

  // Persons by status at the start of the day's last step, and for those
  // still driving why: stuck at a closed lane, standing, or moving.
  std::string DaySummary() const;

  // Service requests for a person, applied at the next prepare (so that
  // the person's own update never races a service thread): a new schedule
  // list, installed in that prepare, and a position reset, applied in the
  // update after it.
  void RequestSchedules(Person* person, std::vector<city::trip::v2::Schedule> schedules);
  void RequestPositionReset(Person* person, city::geo::v2::Position position);

  // No person in the population and none waiting to join it.
  bool Empty() const;

  // All persons in the order of the manager's array.
  const std::vector<Person*>& persons() const { return persons_; }
  const World& world() const { return world_; }

  // The last step of every ordinary person's vehicle, for the micro
  // statistics files.
  microstatistics::v1::VehicleMicroStatistics DumpVehicleMicroStatistics() const;

  // "#persons: (%d|%d)" with the number of persons and of crowd members.
  std::string Log() const;

  // Rows of the per-step tables, from the snapshots.
  std::vector<CommonPersonRow> ToCommonPersonOutput(map::StatRow& stat) const override;
  CommonVehicleRows ToCommonVehicleOutput(map::StatRow& stat) const override;
  std::vector<SimplePersonRow> ToSimplePersonOutput() const override;
  std::vector<SimpleVehicleRow> ToSimpleVehicleOutput() const override;
  std::vector<SimpleVehicleRow> ToSimpleSubwayOutput() const override;

 private:
  World world_;
  std::vector<std::unique_ptr<Person>> owned_;
  std::vector<Person*> persons_;
  std::unordered_map<int32_t, Person*> data_;
  mutable std::mutex inserted_mutex_;
  std::vector<std::unique_ptr<Person>> inserted_;
  std::mutex requests_mutex_;
  std::vector<std::pair<Person*, std::vector<city::trip::v2::Schedule>>> schedule_requests_;
  std::vector<std::pair<Person*, city::geo::v2::Position>> reset_requests_;
  int32_t next_person_id_ = 1;
  // The update's order of the awake ordinary persons (most of the city):
  // `awake_groups_[kNormalPersons]`, sorted by the work rank of their lanes
  // (`map::LaneManager::WorkRank`; persons neither driving nor walking last). The drivers of
  // a lane, and of the lanes around it, are updated together, so the lanes'
  // lines serve many drivers while in the cache; the order is cut into one
  // part per thread (`order_cuts_`, regions of the map), and the lanes'
  // loops are cut at the same ranks (`lane_cuts_`), so that a driver, its
  // lane and its neighbours stay on one thread from phase to phase and step
  // to step (base/parallel_parts.h). The next prepare runs the order by the
  // same parts, notes each person's next key beside it (`next_key_`), and
  // `BuildOrder` sorts the order again from those keys and the persons
  // joining it.
  void BuildOrder(uint32_t past_lanes);
  void CutOrder(uint32_t past_lanes);
  static constexpr uint32_t kLeftOrder = UINT32_MAX;  // a next key: not ordinary or asleep
  std::vector<uint32_t> order_index_;  // person index of each place in the order
  std::vector<uint32_t> order_key_;    // key of each place
  std::vector<size_t> order_cuts_;
  std::vector<size_t> lane_cuts_;
  std::vector<uint32_t> next_key_;
  std::vector<uint32_t> joining_;      // person indices joining the order
  // What each chunk of the prepare's loop over the person array found:
  // persons of the small groups (all and awake) and those joining the order.
  struct ChunkLists {
    std::array<std::vector<Person*>, static_cast<int>(PersonGroup::kCount)> groups;
    std::array<std::vector<Person*>, static_cast<int>(PersonGroup::kCount)> awake;
    std::vector<uint32_t> joining;
  };
  std::vector<ChunkLists> chunk_lists_;
  std::vector<uint8_t> in_order_;      // by person index
  // Persons changing place in the order (`BuildOrder`); storage reused.
  struct Moved {
    uint32_t key;
    uint32_t tie;
    uint32_t index;
    Person* person;
  };
  std::vector<Moved> moved_;
  std::vector<Person*> next_order_;  // storage swapped with the order's
  std::vector<uint32_t> next_order_index_;
  std::vector<uint32_t> next_order_key_;
  // The listed persons of group `g`: the ordinary persons, most of the
  // city, are not listed (empty; see `Members`).
  const std::vector<Person*>& group(PersonGroup g) const {
    return groups_[static_cast<int>(g)];
  }
  // Groups of the current step but the ordinary persons (storage reused).
  std::array<std::vector<Person*>, static_cast<int>(PersonGroup::kCount)> groups_;
  std::vector<uint8_t> group_of_;  // by person index, written in parallel
  // The groups without the idle persons: what the update runs.
  std::array<std::vector<Person*>, static_cast<int>(PersonGroup::kCount)> awake_groups_;
  // The key of each person prepared outside the order, by index.
  std::vector<uint32_t> order_key_of_;
  // `Person::IdleUntil` of each person after its last update, by index.
  std::vector<double> idle_until_;
  // Whether each person walked after its last update (or may: a new
  // person), by index: only walkers have work in `PrepareNode`, and this
  // saves the others' lines there.
  std::vector<uint8_t> walking_;
  // Notes what the next phases need to know of `p` after its update.
  void NoteUpdated(Person& p);
  // Remote control.
  mutable std::mutex controlled_mutex_;
  std::vector<int32_t> controlled_ids_;
  std::vector<int32_t> route_controlled_ids_;
  std::unordered_set<int32_t> controlled_set_;
  std::unordered_set<int32_t> route_controlled_set_;
  std::unique_ptr<RemoteControl> remote_control_;
  // With collision avoidance only.
  std::unique_ptr<CollisionAvoidance> collision_avoidance_;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_PERSON_MANAGER_H_
