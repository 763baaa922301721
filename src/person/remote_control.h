#ifndef VELORIA_PERSON_REMOTE_CONTROL_H_
#define VELORIA_PERSON_REMOTE_CONTROL_H_

// Remote control of chosen vehicles by an outside program, in lock step with
// the city. Two groups: action-controlled vehicles ask for their action
// every step; route-controlled vehicles ask for a new route each time they
// enter a new road.
//
// One exchange per step:
//   1. The prepare sorts the driving persons by the controlled ids (kept by
//      the person manager) and announces the groups' sizes (`BeginStep`).
//   2. In the update every vehicle of the groups runs on its own thread
//      (`UpdateGroups`): it publishes its environment and blocks in
//      `ExchangeAction` / `ExchangeRoute`. Vehicles that finish their update
//      without asking (a leg that ends first) count as settled too.
//   3. Once every vehicle has settled, the environments (in arrival order)
//      are ready; the program takes them with `FetchEnvs`, at most once per
//      step, and answers with `SetActions`, which is checked whole before
//      any vehicle is released: an answer that misses a waiting vehicle, or
//      a journey that is not a driving route from the vehicle's road to its
//      destination's road, is refused and the vehicles keep waiting.
//
// The program is a partner in lock step, so the update waits for it, but a
// program that stops answering must not stall the city forever: when it has
// not fetched within `partner_timeout` of the environments being ready, or
// not answered within `partner_timeout` of its fetch, the waiting vehicles
// decide by their own controller (and keep their own route), a warning is
// logged, and the program counts as gone: later steps do not wait for it
// until it calls `FetchEnvs` or `AcceptControlledIds` again.
//
// Steps are the clock's internal steps; a step whose prepare announced no
// groups (a city without persons skips the persons' prepare) controls nobody.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "city/person/v2/person_service.pb.h"
#include "city/person/v2/vehicle.pb.h"
#include "person/vehicle/vehicle.h"
#include "person/world.h"

namespace veloria::person {

class Person;
class BlockingThreads;

struct ControlledEnvs {
  std::vector<city::person::v2::VehicleEnv> vehicle_envs;
  std::vector<city::person::v2::VehicleEnv> route_vehicle_envs;
};

class RemoteControl final : public IRemoteDriver {
 public:
  struct Options {
    std::chrono::milliseconds partner_timeout{30000};
  };

  // `world` (for the lanes and roads the answers name) must outlive this.
  explicit RemoteControl(const World* world) : RemoteControl(world, Options{}) {}
  RemoteControl(const World* world, Options options);
  ~RemoteControl() override;
  RemoteControl(const RemoteControl&) = delete;
  RemoteControl& operator=(const RemoteControl&) = delete;

  void set_partner_timeout(std::chrono::milliseconds timeout) {
    std::lock_guard lock(mutex_);
    options_.partner_timeout = timeout;
  }

  // --- The outside program's side (RPC threads). ---

  // Checks the id lists a program sets (the manager keeps them): an id in
  // both is refused with "vehicleIds and routeVehicleIds overlap: [2]".
  // Accepted lists count the program as present again.
  Result<void> AcceptControlledIds(const std::vector<int32_t>& vehicle_ids,
                                   const std::vector<int32_t>& route_vehicle_ids);
  // The environments of the current step, waiting until every controlled
  // vehicle has reported; empty lists at once without controlled vehicles.
  // A second fetch in a step is refused.
  Result<ControlledEnvs> FetchEnvs();
  // Hands the answers to the vehicles fetched in this step.
  Result<void> SetActions(const city::person::v2::SetControlledVehicleActionsRequest& request);

  // --- The manager's side (driver thread). ---

  // In the prepare of internal step `step`, after sorting.
  void BeginStep(int32_t step, size_t action_group_size, size_t route_group_size);
  // For a city that is closing (any thread): the vehicles of this step stop
  // waiting for the program and decide themselves, and so do those of later
  // steps until the program fetches again.
  void StopWaiting();
  // Updates the persons of both groups, each on its own thread, and returns
  // when all have finished (waiting for the program as described above).
  void UpdateGroups(std::span<Person* const> action_group, std::span<Person* const> route_group,
                    double dt);

  // --- The vehicles' side (their threads, inside `UpdateGroups`). ---

  DriveAction ExchangeAction(int32_t vehicle_id, city::person::v2::VehicleEnv env) override;
  city::routing::v2::Journey ExchangeRoute(int32_t vehicle_id,
                                           city::person::v2::VehicleEnv env) override;

 private:
  enum class Phase {
    kIdle,        // no vehicle waits in this step
    kCollecting,  // vehicles are still running up to their question
    kReady,       // every vehicle has settled; the environments wait for the fetch
    kFetched,     // waiting for the answers
    kAnswered,    // the answers are handed out
    kAbandoned,   // the program did not answer in time: vehicles decide themselves
  };
  struct Waiting {
    int32_t id = 0;
    city::person::v2::VehicleEnv env;
  };
  struct Group {
    size_t size = 0;     // vehicles in the group this step
    size_t settled = 0;  // asked, or finished without asking
    std::vector<Waiting> waiting;  // arrival order
  };
  using Clock = std::chrono::steady_clock;

  // Under `mutex_`.
  void StartStep(int32_t step, size_t action_group_size, size_t route_group_size);
  void Settle(Group& group);
  void EnterPhase(Phase phase);
  void Abandon(const char* what);
  Result<void> CheckJourney(const Waiting& vehicle, const city::routing::v2::Journey& journey) const;
  // A vehicle's wait; true when its answer is there, false when the step
  // was given up.
  bool WaitForAnswer(std::unique_lock<std::mutex>& lock);

  const World* world_;
  Options options_;
  Logger logger_{"person/remote"};
  std::unique_ptr<BlockingThreads> threads_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool partner_gone_ = false;
  double dt_ = 1;  // of the step under way, for the vehicles' own decisions
  int32_t step_ = 0;
  int32_t last_fetch_step_ = 0;
  int32_t last_route_fetch_step_ = 0;
  Phase phase_ = Phase::kIdle;
  Clock::time_point phase_since_;
  Group actions_;
  Group routes_;
  std::unordered_map<int32_t, DriveAction> action_replies_;
  std::unordered_map<int32_t, city::routing::v2::Journey> route_replies_;
};

}  // namespace veloria::person

#endif  // VELORIA_PERSON_REMOTE_CONTROL_H_
