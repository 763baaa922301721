// The rows the persons give to the per-step tables, from their snapshots.

#include <mutex>
#include <optional>

#include "base/parallel.h"
#include "core/options.h"
#include "map/aoi.h"
#include "map/lane.h"
#include "map/subline.h"
#include "map/subline_manager.h"
#include "person/person_manager.h"

namespace veloria::person {
namespace {

namespace pb = city::person::v2;

// Persons per task of the vehicle rows.
constexpr size_t kVehicleOutputChunk = 8192;

std::optional<std::string> OptionalActivity(const std::string& activity) {
  if (activity.empty()) return std::nullopt;
  return activity;
}

struct RangeCheck {
  const core::RuntimeConfig* config;
  // The common rows check the range only when one is configured.
  bool Common(const geometry::Point& p) const {
    // With no range configured the first test is true and the second is not evaluated, so each
    // point passes; with one configured, the point must lie inside it.
    return !config->MicroscopicRange || config->InMicroscopicRange(p);
  }
  // The simple rows exist only inside the range.
  bool Simple(const geometry::Point& p) const { return config->InMicroscopicRange(p); }
};

// The Aoi wins when a snapshot has both: Aoi 500 with Lane 12 gives 500, Lane 12 alone gives 12,
// and neither gives -1.
int32_t LaneOrAoiID(const PersonState& s) {
  if (s.Aoi != nullptr) return s.Aoi->ID();
  return s.Lane != nullptr ? s.Lane->ID() : -1;
}

// A vehicle or train row from the snapshot.
SimpleVehicleRow SimpleVehicleRowOf(const Person& p, const core::ITaskContext& ctx,
                                    int32_t parent_id, std::string model) {
  const PersonState& s = p.snapshot;
  SimpleVehicleRow row;
  row.id = p.ID();
  row.parent_id = parent_id;
  row.direction = s.Direction;
  std::tie(row.lng, row.lat) = ctx.projector().XY2LngLat(s.XYZ.X, s.XYZ.Y);
  row.model = std::move(model);
  row.z = s.XYZ.Z;
  row.pitch = s.Pitch;
  row.v = s.V;
  row.num_passengers = s.NumPassengers;
  return row;
}

}  // namespace

// Splits the person array into chunks, lets each task collect its rows and speed sum privately,
// and appends them to the shared result under one lock per chunk. Tasks finish in no fixed order,
// so the order of the rows can differ from run to run.
CommonVehicleRows PersonManager::ToCommonVehicleOutput(map::StatRow& stat) const {
  const core::ITaskContext& ctx = *world_.ctx;
  const RangeCheck range{&ctx.runtime_config()};
  CommonVehicleRows rows;
  double speed_sum = 0;
  std::mutex mutex;
  const size_t n = persons_.size();
  // Rounds up, so a partly filled last chunk still gets a task: 20000 persons give (20000 + 8191)
  // / 8192 = 3 chunks, the last covering 16384 to 19999. No persons give 8191 / 8192 = 0 chunks.
  const size_t chunks = (n + kVehicleOutputChunk - 1) / kVehicleOutputChunk;
  tbb::task_group tasks;
  for (size_t c = 0; c < chunks; ++c) {
    // `c` is captured by value because the loop changes it while tasks run. The rest is captured
    // by reference, so `tasks.wait()` must come before the results are read or the method returns.
    tasks.run([&, c] {
      CommonVehicleRows part;
      double part_speed = 0;
      const size_t end = std::min(n, (c + 1) * kVehicleOutputChunk);
      for (size_t i = c * kVehicleOutputChunk; i < end; ++i) {
        const Person& p = *persons_[i];
        const PersonState& s = p.snapshot;
        part_speed += s.V;
        if (s.Status != pb::STATUS_DRIVING) continue;
        const bool in_range = range.Common(s.XYZ);
        // A driver with this label gets a special row even outside the range. Inside the range it
        // gives a row in both lists, and an unlabelled driver outside it gives none.
        auto label = p.Base().labels().find("repair_type");
        const bool special = label != p.Base().labels().end();
        if (!in_range && !special) continue;
        CommonVehicleRow row;
        row.id = p.ID();
        row.parent_id = s.Lane != nullptr ? s.Lane->ID() : -1;
        row.direction = s.Direction;
        std::tie(row.lng, row.lat) = ctx.projector().XY2LngLat(s.XYZ.X, s.XYZ.Y);
        row.activity = OptionalActivity(s.Activity);
        row.is_stuck = s.IsStuck;
        if (special) {
          SpecialVehicleRow sp;
          // Assigns only the base part of the special row. This has to be a copy, because `row`
          // may still be moved into the ordinary rows below.
          static_cast<CommonVehicleRow&>(sp) = row;
          sp.type = label->second;
          part.special.push_back(std::move(sp));
        }
        if (in_range) part.vehicles.push_back(std::move(row));
      }
      std::lock_guard lock(mutex);
      speed_sum += part_speed;
      rows.vehicles.insert(rows.vehicles.end(), std::make_move_iterator(part.vehicles.begin()),
                           std::make_move_iterator(part.vehicles.end()));
      rows.special.insert(rows.special.end(), std::make_move_iterator(part.special.begin()),
                          std::make_move_iterator(part.special.end()));
    });
  }
  tasks.wait();
  stat.num_vehicle = static_cast<int32_t>(n);
  // With no persons the divisor becomes 1, so the average is 0 instead of a division of zero by
  // zero.
  stat.vehicle_average_speed = speed_sum / static_cast<double>(std::max<size_t>(n, 1));
  return rows;
}

// Each person is counted by whether it has a lane before the filters run, so the two counts add up
// to the whole population, while the rows hold only walkers and crowd members that pass the range
// check.
std::vector<CommonPersonRow> PersonManager::ToCommonPersonOutput(map::StatRow& stat) const {
  const core::ITaskContext& ctx = *world_.ctx;
  const RangeCheck range{&ctx.runtime_config()};
  std::atomic<int32_t> on_lane{0};
  std::atomic<int32_t> off_lane{0};
  std::vector<CommonPersonRow> rows = ParallelMapFilter(
      persons_, [&](const Person* p) -> std::optional<CommonPersonRow> {
        const PersonState& s = p->snapshot;
        (s.Lane != nullptr ? on_lane : off_lane).fetch_add(1, std::memory_order_relaxed);
        int32_t parent;
        // A walker is placed by its lane and a crowd member by its Aoi. A missing one gives parent
        // -1 but still a row; persons in other statuses leave here without one.
        if (s.Status == pb::STATUS_WALKING) {
          parent = s.Lane != nullptr ? s.Lane->ID() : -1;
        } else if (s.Status == pb::STATUS_CROWD) {
          parent = s.Aoi != nullptr ? s.Aoi->ID() : -1;
        } else {
          return std::nullopt;
        }
        if (!range.Common(s.XYZ)) return std::nullopt;
        CommonPersonRow row;
        row.id = p->ID();
        row.parent_id = parent;
        row.direction = s.Direction;
        std::tie(row.lng, row.lat) = ctx.projector().XY2LngLat(s.XYZ.X, s.XYZ.Y);
        row.activity = OptionalActivity(s.Activity);
        return row;
      });
  stat.num_person_out_of_aoi = on_lane.load();
  stat.num_person_in_aoi = off_lane.load();
  return rows;
}

std::vector<SimpleVehicleRow> PersonManager::ToSimpleVehicleOutput() const {
  const core::ITaskContext& ctx = *world_.ctx;
  const RangeCheck range{&ctx.runtime_config()};
  return ParallelMapFilter(persons_, [&](const Person* p) -> std::optional<SimpleVehicleRow> {
    const PersonState& s = p->snapshot;
    const bool driving = s.Status == pb::STATUS_DRIVING;
    // A sleeper is shown only on a lane that is not a walking lane, and only if its record asks
    // for it. The null test must precede `IsWalkLane`, since a sleeper may have no lane.
    const bool parked_shown = s.Status == pb::STATUS_SLEEP && s.Lane != nullptr &&
                              !s.Lane->IsWalkLane() && p->Base().output_when_sleep();
    if (!driving && !parked_shown) return std::nullopt;
    // `parked_shown` already implies a lane, but `driving` does not. This test drops a driver
    // without a lane, which the `s.Lane->ID()` below relies on.
    if (s.Lane == nullptr || !range.Simple(s.XYZ)) return std::nullopt;
    return SimpleVehicleRowOf(*p, ctx, s.Lane->ID(), p->VehicleModel());
  });
}

std::vector<SimpleVehicleRow> PersonManager::ToSimpleSubwayOutput() const {
  const core::ITaskContext& ctx = *world_.ctx;
  const RangeCheck range{&ctx.runtime_config()};
  return ParallelMapFilter(persons_, [&](const Person* p) -> std::optional<SimpleVehicleRow> {
    const PersonState& s = p->snapshot;
    // A train in this status runs; a train in its depot sleeps.
    if (s.Status != pb::STATUS_RAIL_TRANSIT || !range.Simple(s.XYZ)) return std::nullopt;
    const auto& attr = p->VehicleAttr();
    return SimpleVehicleRowOf(*p, ctx, LaneOrAoiID(s),
                              attr.has_model() ? attr.model() : std::string());
  });
}

std::vector<SimplePersonRow> PersonManager::ToSimplePersonOutput() const {
  const core::ITaskContext& ctx = *world_.ctx;
  const RangeCheck range{&ctx.runtime_config()};
  const core::PassengerOptions& options = core::GetOptions().passenger;
  return ParallelMapFilter(persons_, [&](const Person* p) -> std::optional<SimplePersonRow> {
    const PersonState& s = p->snapshot;
    if (!range.Simple(s.XYZ)) return std::nullopt;
    // The parent first: most persons (asleep, driving) have no row, and
    // projecting them would be wasted.
    int32_t parent_id = -1;
    switch (s.Status) {
      case pb::STATUS_WALKING:
        parent_id = s.Lane != nullptr ? s.Lane->ID() : -1;
        break;
      case pb::STATUS_WAIT_TAXI:
        if (p->passenger.AssignedTaxi == nullptr) return std::nullopt;
        parent_id = LaneOrAoiID(s);
        break;
      case pb::STATUS_WAIT_BUS:
      case pb::STATUS_CROWD: {
        // Crowd members are shown only with a line left over from a wait.
        const int32_t line = p->passenger.CarrierSublineID;
        // A negative id means no line, and it ends the row for waiting persons as well as for
        // crowd members.
        if (line < 0) return std::nullopt;
        // A line that is not found counts as not being a subway, so the bus option decides. With
        // the subway option on and the bus option off, a person with a subway line is shown and
        // one whose line is not found is not.
        const map::Subline* subline = p->world()->sublines().Get(line);
        const bool subway =
            subline != nullptr && subline->Type() == city::map::v2::SUBLINE_TYPE_SUBWAY;
        if (!(subway ? options.show_waiting_subway_passengers
                     : options.show_waiting_bus_passengers)) {
          return std::nullopt;
        }
        parent_id = LaneOrAoiID(s);
        break;
      }
      default:
        return std::nullopt;
    }
    SimplePersonRow row;
    row.id = p->ID();
    row.parent_id = parent_id;
    row.direction = s.Direction;
    std::tie(row.lng, row.lat) = ctx.projector().XY2LngLat(s.XYZ.X, s.XYZ.Y);
    row.z = s.XYZ.Z;
    row.v = s.V;
    row.model = p->PedestrianModel();
    return row;
  });
}

}  // namespace veloria::person
