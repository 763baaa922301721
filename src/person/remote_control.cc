/*
 * Runs the meeting between a step's vehicles and an outside program as one state machine, guarded
 * by `mutex_` and announced through `changed_`. `BeginStep` sets the group sizes, `UpdateGroups`
 * gives each person a thread, and a vehicle that asks leaves its environment in a waiting list and
 * sleeps. The last vehicle to settle moves the phase from collecting to ready; `FetchEnvs` moves
 * it to fetched and `SetActions` to answered, which wakes the sleepers to pick their reply by id.
 * A timeout or `StopWaiting` moves it to abandoned instead, and the vehicles fall back on their
 * own controller or route.
 */
#include "person/remote_control.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include "map/id_lookup.h"
#include "map/junction.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/road.h"
#include "map/road_manager.h"
#include "person/person.h"
#include "person/vehicle/driving.h"

namespace veloria::person {

namespace pb = ::city::person::v2;
using city::routing::v2::Journey;

// Threads that run jobs which block until all of them have reached a common
// point: every job of a batch gets a thread of its own (the pool grows to
// the largest batch and keeps its threads), which a task pool of the
// machine's size cannot promise.
class BlockingThreads {
 public:
  ~BlockingThreads() {
    {
      // Set under the mutex: a thread that has just found nothing to do could otherwise miss the
      // notification before it sleeps, and the join would hang.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    work_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // Starts job(0) ... job(n - 1) at once; the previous batch must be done.
  void Start(size_t n, std::function<void(size_t)> job) {
    // New threads block on this mutex in `Loop` until the counters are set, so they see the whole
    // batch. The earlier batch must be over because `job_` is called without the lock and is
    // replaced here.
    std::lock_guard lock(mutex_);
    while (threads_.size() < n) threads_.emplace_back([this] { Loop(); });
    job_ = std::move(job);
    next_ = 0;
    count_ = n;
    unfinished_ = n;
    work_.notify_all();
  }

  void Wait() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return unfinished_ == 0; });
  }

 private:
  // Each thread takes the next index under the lock and runs the job without it, so that jobs can
  // block on one another. With n = 3, three threads take 0, 1 and 2; then `next_` equals `count_`
  // and all sleep until the next `Start`.
  void Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [this] { return stop_ || next_ < count_; });
      if (stop_) return;
      const size_t i = next_++;
      lock.unlock();
      job_(i);
      lock.lock();
      if (--unfinished_ == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  std::function<void(size_t)> job_;
  size_t next_ = 0;
  size_t count_ = 0;
  size_t unfinished_ = 0;
  bool stop_ = false;
};

namespace {

// The vehicle whose update runs on this thread, and whether it has asked
// the program this step.
thread_local Person* current_vehicle = nullptr;
// Tells the job in `UpdateGroups` whether the exchange has already settled this vehicle; a vehicle
// must count once, or the collection could end while others are still running.
thread_local bool current_vehicle_asked = false;

std::string FormatErrors(const std::vector<std::string>& errors) {
  return fmt::format("[{}]", fmt::join(errors, " "));
}

std::string FormatActions(const std::unordered_map<int32_t, pb::VehicleAction>& actions) {
  std::vector<std::string> parts;
  parts.reserve(actions.size());
  for (const auto& [id, action] : actions) parts.push_back(action.ShortDebugString());
  return FormatErrors(parts);
}

std::string FormatJourneys(const std::unordered_map<int32_t, Journey>& journeys) {
  std::vector<std::string> parts;
  parts.reserve(journeys.size());
  for (const auto& [id, journey] : journeys) {
    parts.push_back(fmt::format("{}:{}", id, journey.ShortDebugString()));
  }
  return FormatErrors(parts);
}

}  // namespace

RemoteControl::RemoteControl(const World* world, Options options)
    : world_(world), options_(options), threads_(std::make_unique<BlockingThreads>()) {}

// Defaulted here rather than in the header, where `BlockingThreads` is only declared and
// `unique_ptr` could not delete it.
RemoteControl::~RemoteControl() = default;

// Looks for ids in both lists with a hash set; with {1, 2} and {2, 3} the overlap is [2].
// Accepting changes nothing in a step already abandoned: the cleared `partner_gone_` is read when
// the next step starts.
Result<void> RemoteControl::AcceptControlledIds(const std::vector<int32_t>& vehicle_ids,
                                                const std::vector<int32_t>& route_vehicle_ids) {
  const std::unordered_set<int32_t> actions(vehicle_ids.begin(), vehicle_ids.end());
  std::vector<int32_t> overlap;
  for (int32_t id : route_vehicle_ids) {
    if (actions.contains(id)) overlap.push_back(id);
  }
  if (!overlap.empty()) {
    return Error{
        fmt::format("vehicleIds and routeVehicleIds overlap: {}", map::FormatIdList(overlap))};
  }
  logger_.Debug("RPC: SetControlledVehicleIDs: vehicleIds={}, routeVehicleIds={}",
                map::FormatIdList(vehicle_ids), map::FormatIdList(route_vehicle_ids));
  std::lock_guard lock(mutex_);
  partner_gone_ = false;
  return {};
}

void RemoteControl::BeginStep(int32_t step, size_t action_group_size, size_t route_group_size) {
  std::lock_guard lock(mutex_);
  StartStep(step, action_group_size, route_group_size);
}

// Drops what the last step left and picks the first phase. Vehicles of the last step must have
// finished, since their replies are cleared here. Without controlled vehicles the step is idle
// even when the program is gone, so a fetch gets empty lists and no error.
void RemoteControl::StartStep(int32_t step, size_t action_group_size, size_t route_group_size) {
  step_ = step;
  actions_.size = action_group_size;
  actions_.settled = 0;
  actions_.waiting.clear();
  routes_.size = route_group_size;
  routes_.settled = 0;
  routes_.waiting.clear();
  action_replies_.clear();
  route_replies_.clear();
  if (action_group_size + route_group_size == 0) {
    EnterPhase(Phase::kIdle);
  } else if (partner_gone_) {
    logger_.Debug("step {}: the controller is gone; {} controlled vehicles decide themselves",
                  step, action_group_size + route_group_size);
    EnterPhase(Phase::kAbandoned);
  } else {
    EnterPhase(Phase::kCollecting);
  }
}

void RemoteControl::EnterPhase(Phase phase) {
  phase_ = phase;
  phase_since_ = Clock::now();
  changed_.notify_all();
}

// Counts one vehicle, and ends the collection when both groups are complete. With sizes 2 and 1,
// the counts 2 and 0 keep collecting and 2 and 1 end it. A vehicle that asks must join `waiting`
// before it settles; otherwise the last one could leave the step idle while it waits for an
// answer.
void RemoteControl::Settle(Group& group) {
  ++group.settled;
  if (phase_ != Phase::kCollecting) return;
  if (actions_.settled < actions_.size || routes_.settled < routes_.size) return;
  logger_.Debug("PersonManager: gatherChan closed, len(controlChans)={}", actions_.waiting.size());
  logger_.Debug("PersonManager: gatherChan for route closed, len(controlChans)={}",
                routes_.waiting.size());
  const bool anyone_waits = !actions_.waiting.empty() || !routes_.waiting.empty();
  EnterPhase(anyone_waits ? Phase::kReady : Phase::kIdle);
}

void RemoteControl::Abandon(const char* what) {
  logger_.Warn(
      "step {}: the vehicle controller has not {} within {} ms; {} controlled vehicles decide "
      "themselves, and later steps do not wait for the controller until it fetches again",
      step_, what, options_.partner_timeout.count(),
      actions_.waiting.size() + routes_.waiting.size());
  // Outlives the step: `StartStep` reads it and opens later steps abandoned, so a lost program
  // costs one timeout and not one per step.
  partner_gone_ = true;
  EnterPhase(Phase::kAbandoned);
}

void RemoteControl::StopWaiting() {
  std::lock_guard lock(mutex_);
  partner_gone_ = true;
  if (phase_ == Phase::kIdle || phase_ == Phase::kAnswered || phase_ == Phase::kAbandoned) return;
  logger_.Info("step {}: the city is closing; controlled vehicles stop waiting for the controller",
               step_);
  EnterPhase(Phase::kAbandoned);
}

void RemoteControl::UpdateGroups(std::span<Person* const> action_group,
                                 std::span<Person* const> route_group, double dt) {
  logger_.Debug("PersonManager: routeControlledVehicles={}", route_group.size());
  const size_t n = action_group.size() + route_group.size();
  if (n == 0) return;
  size_t running = n;
  // Written before `Start`, whose mutex makes it visible to the vehicle threads; they read it
  // without `mutex_` when they decide for themselves.
  dt_ = dt;
  // Captures the locals by reference, which holds because this method does not return before every
  // job has. Action vehicles take the first indices: with groups of 2 and 3, index 3 is
  // `route_group[1]`.
  threads_->Start(n, [&](size_t i) {
    const bool by_route = i >= action_group.size();
    Person* person = by_route ? route_group[i - action_group.size()] : action_group[i];
    current_vehicle = person;
    current_vehicle_asked = false;
    person->Update(by_route ? nullptr : this, by_route ? this : nullptr, dt);
    current_vehicle = nullptr;
    std::lock_guard lock(mutex_);
    // A vehicle whose update ended without a question is settled here, or the vehicles that did
    // ask would wait for it without end.
    if (!current_vehicle_asked) Settle(by_route ? routes_ : actions_);
    --running;
    changed_.notify_all();
  });
  {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return running == 0; });
  }
  // `running` drops to 0 inside the last job, before the pool has counted that job as finished.
  // Waiting for the pool as well keeps the rule that `Start` needs the earlier batch to be over.
  threads_->Wait();
}

bool RemoteControl::WaitForAnswer(std::unique_lock<std::mutex>& lock) {
  // Every waiting vehicle watches the clock; the first to see the program
  // late gives the step up for all of them.
  while (phase_ != Phase::kAnswered && phase_ != Phase::kAbandoned) {
    if (phase_ != Phase::kReady && phase_ != Phase::kFetched) {
      changed_.wait(lock);
      continue;
    }
    // Worked out anew in each round, because the fetch enters a new phase with a new start time.
    // With a timeout of 30 s, environments ready at 10 s must be fetched by 40 s; a fetch at 25 s
    // moves the limit for the answer to 55 s.
    const Clock::time_point deadline = phase_since_ + options_.partner_timeout;
    if (Clock::now() >= deadline) {
      Abandon(phase_ == Phase::kReady ? "fetched the environments" : "set the actions");
      break;
    }
    changed_.wait_until(lock, deadline);
  }
  return phase_ == Phase::kAnswered;
}

DriveAction RemoteControl::ExchangeAction(int32_t vehicle_id, pb::VehicleEnv env) {
  current_vehicle_asked = true;
  std::unique_lock lock(mutex_);
  // Only an announced group in collection waits; otherwise (the program is
  // gone, or the vehicle was not counted) the vehicle decides itself.
  if (phase_ == Phase::kCollecting) {
    actions_.waiting.push_back(Waiting{vehicle_id, std::move(env)});
    Settle(actions_);
    // `at` finds the id: `SetActions` refuses an answer that leaves out a waiting vehicle, and the
    // replies stay until the next step starts.
    if (WaitForAnswer(lock)) return action_replies_.at(vehicle_id);
  } else {
    Settle(actions_);
  }
  lock.unlock();
  // The program did not answer: the vehicle's own controller decides.
  // Outside a group update (the protocol's tests) there is no vehicle to
  // ask and the vehicle keeps its speed.
  if (current_vehicle == nullptr) {
    DriveAction keep_speed;
    keep_speed.A = 0;
    return keep_speed;
  }
  return current_vehicle->vehicle.Controller.Update(nullptr, nullptr, dt_);
}

Journey RemoteControl::ExchangeRoute(int32_t vehicle_id, pb::VehicleEnv env) {
  current_vehicle_asked = true;
  // Without an answer the vehicle keeps the route it has.
  Journey own_route = env.journey();
  std::unique_lock lock(mutex_);
  if (phase_ == Phase::kCollecting) {
    routes_.waiting.push_back(Waiting{vehicle_id, std::move(env)});
    Settle(routes_);
    if (WaitForAnswer(lock)) return route_replies_.at(vehicle_id);
  } else {
    Settle(routes_);
  }
  return own_route;
}

Result<ControlledEnvs> RemoteControl::FetchEnvs() {
  std::unique_lock lock(mutex_);
  const int32_t step = world_->ctx->clock().InternalStep;
  logger_.Debug("RPC: [FetchControlledVehicleEnvs] Start at step={}, lastFetchStep={}", step,
                last_fetch_step_);
  if (step == last_fetch_step_) {
    return Error{"fetch controlled vehicle envs twice in the same step"};
  }
  if (step == last_route_fetch_step_) {
    return Error{"fetch route controlled vehicle envs twice in the same step"};
  }
  // Whatever this step brings, the program is here again.
  partner_gone_ = false;
  // A step whose prepare announced no groups (a city without persons skips
  // the persons' prepare) controls nobody.
  if (step != step_) StartStep(step, 0, 0);
  changed_.wait(lock, [this] { return phase_ != Phase::kCollecting; });
  if (phase_ == Phase::kAbandoned) {
    // Why is in the log: the controller was late, or the city is closing.
    return Error{fmt::format(
        "the controlled vehicles of step {} no longer wait for the controller; fetch again in "
        "the next step",
        step)};
  }
  ControlledEnvs envs;
  if (actions_.waiting.empty()) {
    logger_.Debug("RPC: [FetchControlledVehicleEnvs] No controlled vehicles, return empty response");
  }
  if (routes_.waiting.empty()) {
    logger_.Debug(
        "RPC: [FetchControlledVehicleEnvs] No route controlled vehicles, return empty response");
  }
  logger_.Debug("RPC: [FetchControlledVehicleEnvs] fetching controlled vehicle envs ...");
  // Copies: the journeys' checks read the environments again.
  envs.vehicle_envs.reserve(actions_.waiting.size());
  for (const Waiting& waiting : actions_.waiting) envs.vehicle_envs.push_back(waiting.env);
  envs.route_vehicle_envs.reserve(routes_.waiting.size());
  for (const Waiting& waiting : routes_.waiting) envs.route_vehicle_envs.push_back(waiting.env);
  logger_.Debug("RPC: [FetchControlledVehicleEnvs] setting lastFetchStep={}", step);
  // Set only for a fetch that delivers: one that found the step abandoned returned earlier and is
  // not counted as this step's fetch.
  last_fetch_step_ = step;
  last_route_fetch_step_ = step;
  if (phase_ == Phase::kReady) EnterPhase(Phase::kFetched);
  logger_.Debug("RPC: [FetchControlledVehicleEnvs] fetched controlled vehicle envs");
  return envs;
}

Result<void> RemoteControl::CheckJourney(const Waiting& vehicle, const Journey& journey) const {
  const int32_t id = vehicle.id;
  if ((journey.type() != city::routing::v2::JOURNEY_TYPE_DRIVING &&
       journey.type() != city::routing::v2::JOURNEY_TYPE_BY_TAXI) ||
      !journey.has_driving() || journey.driving().road_ids().empty()) {
    return Error{fmt::format("journey of vehicle {} is not a driving route", id)};
  }
  const map::RoadManager& roads = world_->roads();
  std::vector<const map::Road*> route;
  route.reserve(journey.driving().road_ids_size());
  for (int32_t road_id : journey.driving().road_ids()) {
    Result<map::Road*> road = roads.GetOrError(road_id);
    if (!road.ok()) {
      return Error{fmt::format("journey of vehicle {} names unknown road {}", id, road_id)};
    }
    route.push_back(*road);
  }
  // The vehicle's road: that of its lane, else the first of its remaining route.
  int32_t current_road = -1;
  const pb::VehicleEnv& env = vehicle.env;
  if (env.runtime().base().position().has_lane_position()) {
    Result<map::Lane*> lane =
        world_->lanes().GetOrError(env.runtime().base().position().lane_position().lane_id());
    // A lane that is not in a road leaves `current_road` at -1, and the first remaining road takes
    // its place below.
    if (lane.ok() && (*lane)->InRoad()) current_road = (*lane)->ParentRoad()->ID();
  }
  const auto& remaining = env.journey().driving().road_ids();
  if (current_road < 0 && !remaining.empty()) current_road = remaining[0];
  if (route.front()->ID() != current_road) {
    return Error{fmt::format("journey of vehicle {} starts on road {}, not on its road {}", id,
                             route.front()->ID(), current_road)};
  }
  // Checks each pair of neighbours: for roads 3, 5, 9 the pairs 3-5 and 5-9 each need a junction
  // with a driving lane group between them. A route of one road has no pair to check.
  for (size_t i = 0; i + 1 < route.size(); ++i) {
    const map::Junction* junction = route[i]->DrivingSuccessor();
    if (junction == nullptr || junction->DrivingLaneGroup(route[i], route[i + 1]) == nullptr) {
      return Error{fmt::format("journey of vehicle {}: road {} does not lead to road {}", id,
                               route[i]->ID(), route[i + 1]->ID())};
    }
  }
  if (!remaining.empty() && route.back()->ID() != remaining[remaining.size() - 1]) {
    return Error{fmt::format("journey of vehicle {} ends on road {}, not on its destination road {}",
                             id, route.back()->ID(), remaining[remaining.size() - 1])};
  }
  return {};
}

// Works in two halves. The records are converted without the lock, so that vehicles can go on
// reporting; then, under the lock and after the fetch, the answer is compared with the waiting
// lists. Nothing is stored before the last check has passed, so after a refusal the program can
// send a corrected answer while the timeout runs on.
Result<void> RemoteControl::SetActions(const pb::SetControlledVehicleActionsRequest& request) {
  {
    std::lock_guard lock(mutex_);
    if (actions_.size == 0 && routes_.size == 0) return {};
  }
  std::unordered_map<int32_t, DriveAction> actions;
  std::unordered_map<int32_t, pb::VehicleAction> action_records;
  std::vector<std::string> errors;
  for (const pb::VehicleAction& record : request.vehicle_actions()) {
    // A value that is not a number would spread into the vehicle's motion.
    if (!std::isfinite(record.acc()) || !std::isfinite(record.angle())) {
      errors.push_back(fmt::format("vehicle {}: acceleration {} or angle {} is not a finite number",
                                   record.id(), record.acc(), record.angle()));
      continue;
    }
    Result<DriveAction> action = NewActionFromPb(record, world_->lanes());
    if (!action.ok()) {
      errors.push_back(action.error());
      continue;
    }
    // A repeated id overwrites the earlier record, so the size compared below counts distinct ids:
    // two records for vehicle 7, with 7 and 8 waiting, give 1 against 2 and are refused.
    actions[record.id()] = *action;
    action_records[record.id()] = record;
  }
  if (!errors.empty()) return Error{fmt::format("invalid actions: {}", FormatErrors(errors))};
  std::unordered_map<int32_t, Journey> journeys;
  for (const pb::VehicleRouteAction& record : request.vehicle_journeys()) {
    journeys[record.id()] = record.journey();
  }

  std::unique_lock lock(mutex_);
  // The answers belong to a fetch of this step: wait for it.
  changed_.wait(lock,
                [this] { return phase_ != Phase::kCollecting && phase_ != Phase::kReady; });
  switch (phase_) {
    case Phase::kIdle:  // nobody asked after all
      return {};
    case Phase::kAbandoned:
      return Error{
          fmt::format("the controlled vehicles of step {} no longer wait for the controller", step_)};
    case Phase::kAnswered:
      return Error{fmt::format("actions of step {} were already set", step_)};
    default:
      break;
  }
  // Equal sizes, together with the search for missing ids below, make the two id sets the same; an
  // id nobody asked for is refused too.
  if (actions.size() != actions_.waiting.size()) {
    return Error{"actions count does not match controlled vehicles count"};
  }
  if (journeys.size() != routes_.waiting.size()) {
    return Error{"routes count does not match route controlled vehicles count"};
  }
  std::vector<int32_t> missing;
  for (const Waiting& waiting : actions_.waiting) {
    if (!actions.contains(waiting.id)) missing.push_back(waiting.id);
  }
  if (!missing.empty()) {
    return Error{fmt::format("no action for controlled vehicles {}", map::FormatIdList(missing))};
  }
  for (const Waiting& waiting : routes_.waiting) {
    if (!journeys.contains(waiting.id)) missing.push_back(waiting.id);
  }
  if (!missing.empty()) {
    return Error{
        fmt::format("no route for route controlled vehicles {}", map::FormatIdList(missing))};
  }
  for (const Waiting& waiting : routes_.waiting) {
    if (Result<void> checked = CheckJourney(waiting, journeys.at(waiting.id)); !checked.ok()) {
      errors.push_back(checked.error());
    }
  }
  if (!errors.empty()) return Error{fmt::format("invalid journeys: {}", FormatErrors(errors))};

  logger_.Debug("RPC: SetControlledVehicleActions");
  if (logger_.Enabled(LogLevel::kDebug)) {
    logger_.Debug("RPC: SetControlledVehicleActions: actions {}", FormatActions(action_records));
    logger_.Debug("RPC: SetControlledVehicleActions: routes {}", FormatJourneys(journeys));
  }
  // Stored before the phase changes, and under the same lock, so that a woken vehicle finds its
  // reply.
  action_replies_ = std::move(actions);
  route_replies_ = std::move(journeys);
  EnterPhase(Phase::kAnswered);
  return {};
}

}  // namespace veloria::person
