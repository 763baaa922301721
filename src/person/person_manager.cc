#include "person/person_manager.h"

#include <algorithm>
#include <map>
#include <ranges>
#include <utility>

#include <fmt/format.h>
#include <tbb/task_group.h>

#include "base/log.h"
#include "base/parallel.h"
#include "base/parallel_parts.h"
#include "base/stream_copy.h"
#include "map/lane.h"
#include "map/lane_manager.h"
#include "map/road.h"

namespace veloria::person {
namespace {

namespace pb = city::person::v2;

// Persons per task of the step's loops: sleepers cost little and drivers
// much, and the drivers of a moment often sit together in the array (ids
// follow departure times), so the loops are cut fine for the pool to balance.
constexpr size_t kPersonsPerTask = 256;
// Chunks of the update order's parts: a thread done with its own part waits
// at most one chunk for the others, so these are smaller (a driver's step
// is about half a microsecond).
constexpr size_t kPersonsPerPartChunk = 64;
// The loops ask for the memory of the person this many places ahead: each
// person's state lies in its own lines, far from the last one's, and a step
// of one person is long enough for the lines of the next but one to arrive.
constexpr size_t kPrefetchAhead = 2;
// The prepare of the update order goes further ahead: its persons lie at
// random in memory, so no hardware prefetcher helps, and a driver's prepare
// is short beside a miss.
constexpr size_t kOrderPrefetchAhead = 6;

const Logger& ManagerLog() {
  static const Logger* logger = new Logger("person");
  return *logger;
}

// Runs `f` on every person of `persons` (by index) in parallel chunks.
template <typename F>
void ForEachIndex(size_t n, F&& f) {
  ParallelFor(std::views::iota(size_t{0}, n), std::forward<F>(f),
              ChunksOfAbout(n, kPersonsPerTask));
}

// Chunks of a loop over the person array that publishes with stream copies.
struct PublishingChunks {
  explicit PublishingChunks(size_t n) : n(n), config(ChunksOfAbout(n, kPersonsPerTask)) {}
  // Chunk numbers in use: [0, Count()).
  size_t Count() const { return ParallelChunkCount(n, config); }
  // Calls body(chunk number, begin, end) for every chunk, in parallel; each
  // chunk ends with the fence that makes its copies visible to the next
  // phase's threads.
  template <typename Body>
  void Run(Body&& body) const {
    ParallelForChunks(
        n,
        [&](size_t chunk, size_t begin, size_t end) {
          body(chunk, begin, end);
          StreamCopyFence();
        },
        config);
  }
  size_t n;
  ParallelConfig config;
};

}  // namespace

PersonManager::PersonManager(World world)
    : world_(world), remote_control_(std::make_unique<RemoteControl>(&world_)) {
  if (world_.ctx->runtime_config().C.enable_collision_avoidance) {
    collision_avoidance_ = std::make_unique<CollisionAvoidance>();
    world_.collision_avoidance = collision_avoidance_.get();
  }
}

PersonManager::~PersonManager() = default;

void PersonManager::Init(const std::vector<pb::Person>& records) {
  // A new day starts from the input again, on a freshly built network.
  {
    std::lock_guard lock(inserted_mutex_);
    data_.clear();
    persons_.clear();
    idle_until_.clear();
    walking_.clear();
    inserted_.clear();
    owned_.clear();
    next_person_id_ = 1;
    for (auto& group : groups_) group.clear();
    for (auto& group : awake_groups_) group.clear();
    order_index_.clear();
    order_key_.clear();
    order_cuts_.clear();
    next_key_.clear();
    in_order_.clear();
  }
  std::vector<std::unique_ptr<Person>> created(records.size());
  ParallelMapToArray(
      records, [this](const pb::Person& record) { return Person::Create(&world_, record); },
      created);
  std::lock_guard lock(inserted_mutex_);
  owned_.reserve(owned_.size() + created.size());
  persons_.reserve(persons_.size() + created.size());
  data_.reserve(data_.size() + created.size());
  int32_t max_id = 0;
  for (std::unique_ptr<Person>& person : created) {
    const int32_t id = person->ID();
    if (!data_.emplace(id, person.get()).second) {
      ManagerLog().Fatal("Person: same id between new person and existed person");
    }
    max_id = std::max(max_id, id);
    person->index_ = static_cast<uint32_t>(persons_.size());
    persons_.push_back(person.get());
    owned_.push_back(std::move(person));
  }
  idle_until_.assign(persons_.size(), -kInf);
  walking_.assign(persons_.size(), 1);
  next_person_id_ = std::max(next_person_id_, max_id + 1);
  for (auto& group : groups_) group.reserve(persons_.size());
  for (auto& group : awake_groups_) group.reserve(persons_.size());
}

void PersonManager::RequestSchedules(Person* person,
                                     std::vector<city::trip::v2::Schedule> schedules) {
  std::lock_guard lock(requests_mutex_);
  schedule_requests_.emplace_back(person, std::move(schedules));
}

void PersonManager::RequestPositionReset(Person* person, city::geo::v2::Position position) {
  std::lock_guard lock(requests_mutex_);
  reset_requests_.emplace_back(person, std::move(position));
}

bool PersonManager::Empty() const {
  if (!persons_.empty()) return false;
  std::lock_guard lock(inserted_mutex_);
  return inserted_.empty();
}

Person* PersonManager::Get(int32_t id) const {
  auto it = data_.find(id);
  return it == data_.end() ? nullptr : it->second;
}

Result<Person*> PersonManager::GetOrError(int32_t id) const {
  auto it = data_.find(id);
  if (it == data_.end()) return Error{fmt::format("no id {} in person data", id)};
  return it->second;
}

Result<int32_t> PersonManager::Add(pb::Person record) {
  std::lock_guard lock(inserted_mutex_);
  auto in_use = [this](int32_t id) {
    if (data_.contains(id)) return true;
    return std::any_of(inserted_.begin(), inserted_.end(),
                       [id](const std::unique_ptr<Person>& p) { return p->ID() == id; });
  };
  if (record.id() == 0) {
    record.set_id(next_person_id_);
  } else if (in_use(record.id())) {
    return Error{fmt::format("Person ID {} already exists!", record.id())};
  }
  if (Result<void> check = Person::CheckRecord(record, &world_); !check.ok()) {
    return Error{check.error()};
  }
  const int32_t id = record.id();
  next_person_id_ = std::max(next_person_id_, id + 1);
  inserted_.push_back(Person::Create(&world_, std::move(record)));
  return id;
}

void PersonManager::SetControlledVehicleIDs(std::vector<int32_t> action_ids,
                                            std::vector<int32_t> route_ids) {
  std::lock_guard lock(controlled_mutex_);
  controlled_ids_ = std::move(action_ids);
  route_controlled_ids_ = std::move(route_ids);
}

void PersonManager::PrepareNode() {
  {
    std::lock_guard lock(inserted_mutex_);
    for (std::unique_ptr<Person>& person : inserted_) {
      if (!data_.emplace(person->ID(), person.get()).second) {
        ManagerLog().Fatal("Person: same id between new person and existed person");
      }
      person->index_ = static_cast<uint32_t>(persons_.size());
      persons_.push_back(person.get());
      idle_until_.push_back(-kInf);
      walking_.push_back(1);
      owned_.push_back(std::move(person));
    }
    inserted_.clear();
  }
  {
    // In the order they came: a later request for a person wins.
    std::lock_guard lock(requests_mutex_);
    for (auto& [person, schedules] : schedule_requests_) {
      person->SetSchedules(std::move(schedules));
      idle_until_[person->index_] = -kInf;
    }
    for (auto& [person, position] : reset_requests_) {
      person->SetResetPosition(position);
      idle_until_[person->index_] = -kInf;
    }
    schedule_requests_.clear();
    reset_requests_.clear();
  }
  // Few persons walk at a time and a walker's part is two stores: the loop
  // stays on this thread.
  const double now = world_.now();
  for (size_t i = 0; i < persons_.size(); ++i) {
    if (walking_[i] != 0 && idle_until_[i] <= now) persons_[i]->PrepareNode();
  }
}

void PersonManager::Prepare() {
  {
    std::lock_guard lock(controlled_mutex_);
    controlled_set_.clear();
    controlled_set_.insert(controlled_ids_.begin(), controlled_ids_.end());
    route_controlled_set_.clear();
    route_controlled_set_.insert(route_controlled_ids_.begin(), route_controlled_ids_.end());
  }
  const bool any_controlled = !controlled_set_.empty() || !route_controlled_set_.empty();
  const size_t n = persons_.size();
  group_of_.resize(n);
  order_key_of_.resize(n);
  in_order_.resize(n, 0);
  map::LaneManager& lanes = world_.lanes();
  const map::Lane* first_lane = lanes.Lanes().data();
  const auto past_lanes = static_cast<uint32_t>(lanes.Lanes().size());
  const double now = world_.now();
  // Publishes an awake person and returns its group and its key in the
  // update's order: its lane's work rank while driving or walking, else
  // past the lanes.
  auto prepare_one = [&](Person* p) -> std::pair<PersonGroup, uint32_t> {
    p->Prepare();
    PersonGroup g = PersonGroup::kNormalPersons;
    switch (p->runtime.Status) {
      case pb::STATUS_CROWD:
        g = PersonGroup::kCrowds;
        break;
      case pb::STATUS_PASSENGER:
        g = PersonGroup::kNormalPassengers;
        break;
      case pb::STATUS_RAIL_TRANSIT:
        g = PersonGroup::kSubways;
        break;
      case pb::STATUS_DRIVING:
        if (any_controlled && !p->IsTaxi()) {
          if (controlled_set_.contains(p->ID())) {
            g = PersonGroup::kControlledVehicles;
          } else if (route_controlled_set_.contains(p->ID())) {
            const map::Lane* lane = p->runtime.Lane;
            if (lane != nullptr && lane->InRoad() && lane->ParentRoad() != p->vehicle.LastRoad) {
              g = PersonGroup::kRouteControlledVehicles;
            }
          }
        }
        break;
      default:
        break;
    }
    if (p->IsTaxi() && g != PersonGroup::kCrowds) g = PersonGroup::kTaxis;
    // Walkers join the order by their lanes too, so that the walkers of a
    // region are updated on its part's thread, with its lanes.
    const map::Lane* lane = p->runtime.Lane;
    const bool on_lane = p->runtime.Status == pb::STATUS_DRIVING ||
                         p->runtime.Status == pb::STATUS_WALKING;
    const uint32_t key = on_lane && lane != nullptr
                             ? lanes.WorkRank(static_cast<size_t>(lane - first_lane))
                             : past_lanes;
    return {g, key};
  };
  const auto normal = static_cast<uint8_t>(PersonGroup::kNormalPersons);
  // The ordinary persons of the last update first, by the parts that update
  // ran them in: each is prepared on the thread that updated it (and will
  // update it again, see `CutOrder`). Their next keys go beside the order.
  const std::vector<Person*>& order = awake_groups_[normal];
  next_key_.resize(order.size());
  // With one part (one thread) no line can change threads, and the order's
  // persons are prepared with everybody else, in the person array's order:
  // the persons lie in memory in about that order, which the processor's
  // prefetcher follows, while the update's order lies at random.
  const bool by_parts = order_cuts_.size() > 2;
  if (by_parts && !order.empty()) {
    ForEachPartChunk(order_cuts_, kPersonsPerPartChunk, [&](int, size_t begin, size_t end) {
      for (size_t j = begin; j < end; ++j) {
        if (j + kOrderPrefetchAhead < order.size()) {
          order[j + kOrderPrefetchAhead]->PrefetchForPrepare();
        }
        const uint32_t i = order_index_[j];
        next_key_[j] = kLeftOrder;
        if (idle_until_[i] > now) continue;  // asleep: keeps its group
        const auto [g, key] = prepare_one(order[j]);
        if (g == PersonGroup::kNormalPersons) {
          next_key_[j] = key;
        } else {
          group_of_[i] = static_cast<uint8_t>(g);
        }
      }
      StreamCopyFence();
    });
  }
  // Then every other awake person (every one, with one part), by index, in
  // chunks that also list their persons of the small groups and those
  // joining the order; the lists are joined in chunk order, so that the
  // groups are the same whatever the thread count.
  auto skipped = [&](size_t i) {
    return (by_parts && in_order_[i] != 0) || idle_until_[i] > now;
  };
  const PublishingChunks chunks(n);
  const size_t chunk_count = chunks.Count();
  chunk_lists_.resize(std::max(chunk_lists_.size(), chunk_count));
  chunks.Run([&](size_t chunk, size_t begin, size_t end) {
    ChunkLists& lists = chunk_lists_[chunk];
    for (auto& group : lists.groups) group.clear();
    for (auto& group : lists.awake) group.clear();
    lists.joining.clear();
    for (size_t i = begin; i < end; ++i) {
      const size_t ahead = i + kPrefetchAhead;
      if (ahead < n && !skipped(ahead)) persons_[ahead]->PrefetchForPrepare();
      // An idle person keeps the group it had.
      if (!skipped(i)) {
        const auto [g, key] = prepare_one(persons_[i]);
        group_of_[i] = static_cast<uint8_t>(g);
        order_key_of_[i] = key;
      }
      const uint8_t g = group_of_[i];
      const bool awake = idle_until_[i] <= now;
      if (g == normal) {
        if (awake && in_order_[i] == 0) lists.joining.push_back(static_cast<uint32_t>(i));
        continue;
      }
      lists.groups[g].push_back(persons_[i]);
      if (awake) lists.awake[g].push_back(persons_[i]);
    }
  });
  if (!by_parts) {
    for (size_t j = 0; j < order.size(); ++j) {
      const uint32_t i = order_index_[j];
      next_key_[j] = group_of_[i] == normal && idle_until_[i] <= now ? order_key_of_[i] : kLeftOrder;
    }
  }
  for (auto& group : groups_) group.clear();
  for (auto& group : awake_groups_) {
    if (&group != &order) group.clear();
  }
  joining_.clear();
  for (size_t c = 0; c < chunk_count; ++c) {
    const ChunkLists& lists = chunk_lists_[c];
    for (size_t g = 0; g < groups_.size(); ++g) {
      groups_[g].insert(groups_[g].end(), lists.groups[g].begin(), lists.groups[g].end());
      awake_groups_[g].insert(awake_groups_[g].end(), lists.awake[g].begin(),
                              lists.awake[g].end());
    }
    joining_.insert(joining_.end(), lists.joining.begin(), lists.joining.end());
  }
  BuildOrder(past_lanes);
  remote_control_->BeginStep(world_.ctx->clock().InternalStep,
                             group(PersonGroup::kControlledVehicles).size(),
                             group(PersonGroup::kRouteControlledVehicles).size());
  if (ManagerLog().Enabled(LogLevel::kDebug)) {
    ManagerLog().Debug("PersonManager: len(controlledVehicles)={}",
                       group(PersonGroup::kControlledVehicles).size());
    ManagerLog().Debug("PersonManager: prepare done");
  }
}

void PersonManager::BuildOrder(uint32_t past_lanes) {
  // Most persons stay on their lane from one step to the next, and those
  // keep their order; the few that moved to another lane or join are sorted
  // by key and merged in after the stayers of equal key (the movers by their
  // old place, the joining ones by index): the same order whatever the
  // thread count. Only the manager's arrays are read, no person's memory.
  std::vector<Person*>& order = awake_groups_[static_cast<int>(PersonGroup::kNormalPersons)];
  moved_.clear();
  size_t stayers = 0;
  for (size_t j = 0; j < order.size(); ++j) {
    const uint32_t key = next_key_[j];
    if (key == kLeftOrder) {
      in_order_[order_index_[j]] = 0;
    } else if (key == order_key_[j]) {
      ++stayers;
    } else {
      moved_.push_back({key, static_cast<uint32_t>(j), order_index_[j], order[j]});
    }
  }
  const auto tie_after_movers = static_cast<uint32_t>(order.size());
  for (const uint32_t i : joining_) {
    moved_.push_back({order_key_of_[i], tie_after_movers + i, i, persons_[i]});
    in_order_[i] = 1;
  }
  std::sort(moved_.begin(), moved_.end(), [](const Moved& a, const Moved& b) {
    return a.key != b.key ? a.key < b.key : a.tie < b.tie;
  });
  const size_t total = stayers + moved_.size();
  next_order_.resize(total);
  next_order_index_.resize(total);
  next_order_key_.resize(total);
  size_t at = 0, m = 0;
  auto place = [&](Person* p, uint32_t i, uint32_t key) {
    next_order_[at] = p;
    next_order_index_[at] = i;
    next_order_key_[at] = key;
    ++at;
  };
  for (size_t j = 0; j < order.size(); ++j) {
    const uint32_t key = next_key_[j];
    if (key != order_key_[j]) continue;  // left or moved (kLeftOrder is no key)
    while (m < moved_.size() && moved_[m].key < key) {
      place(moved_[m].person, moved_[m].index, moved_[m].key);
      ++m;
    }
    place(order[j], order_index_[j], key);
  }
  for (; m < moved_.size(); ++m) place(moved_[m].person, moved_[m].index, moved_[m].key);
  order.swap(next_order_);
  order_index_.swap(next_order_index_);
  order_key_.swap(next_order_key_);
  CutOrder(past_lanes);
}

void PersonManager::CutOrder(uint32_t past_lanes) {
  // One part per thread, of about equal counts, each cut moved back to the
  // start of its lane so that a lane's drivers share a part; the lanes'
  // loops are cut at the same ranks.
  const size_t total = order_key_.size();
  order_cuts_ = EvenCuts(total, LoopThreads());
  const size_t parts = order_cuts_.size() - 1;
  lane_cuts_.assign(parts + 1, 0);
  lane_cuts_[parts] = past_lanes;
  for (size_t k = 1; k < parts; ++k) {
    size_t c = order_cuts_[k];
    while (c > order_cuts_[k - 1] && c < total && order_key_[c - 1] == order_key_[c]) --c;
    order_cuts_[k] = c;
    lane_cuts_[k] = c < total ? order_key_[c] : past_lanes;
  }
  world_.lanes().SetPartCuts(lane_cuts_);
}

void PersonManager::Update(double dt) {
  auto update_one = [this, dt](const std::vector<Person*>& group, size_t i) {
    Person* p = group[i];
    // Three stages: a person's own lines, then (once they are there) what
    // it reads of its lane, then the lane ahead.
    if (i + 2 * kPrefetchAhead < group.size()) {
      group[i + 2 * kPrefetchAhead]->PrefetchForUpdate();
    }
    if (i + kPrefetchAhead < group.size()) group[i + kPrefetchAhead]->PrefetchLaneForUpdate();
    if (i + 1 < group.size()) group[i + 1]->PrefetchLaneAheadForUpdate();
    p->Update(nullptr, nullptr, dt);
    NoteUpdated(*p);
  };
  auto update_all = [&](const std::vector<Person*>& group) {
    ForEachIndex(group.size(), [&](size_t i) { update_one(group, i); });
  };
  // The ordinary persons by the parts of their order, so that each runs on
  // the thread that prepared it.
  auto update_order = [&] {
    const std::vector<Person*>& order =
        awake_groups_[static_cast<int>(PersonGroup::kNormalPersons)];
    if (order.empty()) return;
    ForEachPartChunk(order_cuts_, kPersonsPerPartChunk, [&](int, size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) update_one(order, i);
    });
  };
  // The walkers' velocities of the step, and the index of walkers and
  // vehicles that the vehicles' collision test reads, before anybody moves.
  if (collision_avoidance_ != nullptr) {
    const std::span<Person* const> movers[] = {
        awake_groups_[static_cast<int>(PersonGroup::kNormalPersons)],
        awake_groups_[static_cast<int>(PersonGroup::kTaxis)],
        group(PersonGroup::kControlledVehicles),
        group(PersonGroup::kRouteControlledVehicles),
    };
    collision_avoidance_->Run(movers, dt);
  }
  // Each group is a task; without parallelism they run one after the other
  // on this thread.
  const bool serial = NoParallel();
  tbb::task_group tasks;
  auto run = [&](auto work) {
    if (serial) {
      work();
    } else {
      tasks.run(std::move(work));
    }
  };
  run(update_order);
  for (PersonGroup g : {PersonGroup::kCrowds, PersonGroup::kSubways, PersonGroup::kTaxis}) {
    run([&, g] { update_all(awake_groups_[static_cast<int>(g)]); });
  }
  // The outside program answers each controlled vehicle of the step: every
  // vehicle of the two groups blocks on a thread of its own until it does.
  run([&] {
    remote_control_->UpdateGroups(group(PersonGroup::kControlledVehicles),
                                  group(PersonGroup::kRouteControlledVehicles), dt);
  });
  run([&] { update_all(awake_groups_[static_cast<int>(PersonGroup::kNormalPassengers)]); });
  tasks.wait();
  for (PersonGroup g : {PersonGroup::kControlledVehicles, PersonGroup::kRouteControlledVehicles}) {
    for (Person* p : group(g)) NoteUpdated(*p);
  }
}

void PersonManager::NoteUpdated(Person& p) {
  // Written only when changed (rarely: a driver stays awake and keeps not
  // walking), and known to be unchanged from the person's own notes: the
  // update runs the persons lane by lane, not in index order, so the
  // threads would otherwise keep writing into each other's lines of these
  // arrays, and each look at them would be a miss.
  const double idle_until = p.IdleUntil();
  const bool awake = idle_until == -kInf;
  if (!(awake && p.noted_awake_)) {
    idle_until_[p.index_] = idle_until;
    p.noted_awake_ = awake;
  }
  const bool walking = p.runtime.Status == pb::STATUS_WALKING;
  if (walking != p.noted_walking_) {
    walking_[p.index_] = walking ? 1 : 0;
    p.noted_walking_ = walking;
  }
}

std::string PersonManager::Log() const {
  return fmt::format("#persons: ({}|{})", persons_.size(), group(PersonGroup::kCrowds).size());
}

std::vector<Person*> PersonManager::Members(PersonGroup g) const {
  std::vector<Person*> members;
  // Persons added since the last prepare have no group yet.
  for (size_t i = 0; i < std::min(persons_.size(), group_of_.size()); ++i) {
    if (group_of_[i] == static_cast<uint8_t>(g)) members.push_back(persons_[i]);
  }
  return members;
}

microstatistics::v1::VehicleMicroStatistics PersonManager::DumpVehicleMicroStatistics() const {
  microstatistics::v1::VehicleMicroStatistics dump;
  const std::vector<Person*> group = Members(PersonGroup::kNormalPersons);
  dump.mutable_vehicles()->Reserve(static_cast<int>(group.size()));
  for (const Person* p : group) {
    microstatistics::v1::Vehicle* vehicle = dump.add_vehicles();
    vehicle->set_id(p->ID());
    const VehicleStatistic& s = p->snapshot.Statistic;
    microstatistics::v1::Statistic* out = vehicle->mutable_statistic();
    out->set_v(s.V);
    out->set_a(s.A);
    out->set_headway(s.Headway);
    out->set_distance(s.Distance);
    out->set_time(s.Time);
    out->set_x(s.X);
    out->set_y(s.Y);
    out->set_direction(s.Direction);
  }
  return dump;
}

std::string PersonManager::DaySummary() const {
  std::map<int, int64_t> by_status;
  int64_t stuck = 0, standing = 0, moving = 0;
  // Walkers: those waiting (at a closed crossing, or held up in a crowd),
  // and how long the walkers have been on their way.
  int64_t walkers_waiting = 0;
  std::vector<double> walked_for;
  // The snapshot of the day's last step: on that step every drive still
  // under way is ended, so only the state it started from tells who was
  // still on the road, and why.
  for (const Person* p : persons_) {
    const PersonState& s = p->snapshot;
    ++by_status[s.Status];
    if (s.Status == pb::STATUS_WALKING) {
      if (s.V <= 0) ++walkers_waiting;
      walked_for.push_back(world_.now() - p->pedestrian.TripStartTime);
    }
    if (s.Status != pb::STATUS_DRIVING) continue;
    if (s.IsStuck) {
      ++stuck;
    } else if (s.V <= 0) {
      ++standing;
    } else {
      ++moving;
    }
  }
  std::string out = fmt::format("persons at the end of the day: {}", persons_.size());
  for (const auto& [status, count] : by_status) {
    fmt::format_to(std::back_inserter(out), ", {} {}",
                   pb::Status_Name(static_cast<pb::Status>(status)), count);
    if (status == pb::STATUS_DRIVING) {
      fmt::format_to(std::back_inserter(out),
                     " (stuck at a closed lane {}, standing {}, moving {})", stuck, standing,
                     moving);
    }
    if (status == pb::STATUS_WALKING) {
      std::sort(walked_for.begin(), walked_for.end());
      fmt::format_to(std::back_inserter(out),
                     " (waiting {}, moving {}; on their way for a median of {:.0f} s, at most "
                     "{:.0f} s)",
                     walkers_waiting, walked_for.size() - walkers_waiting,
                     walked_for[walked_for.size() / 2], walked_for.back());
    }
  }
  return out;
}

}  // namespace veloria::person
