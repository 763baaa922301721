/*
 * Turns the station and road ids of a subline's record into pointers, then tells the stations on
 * which lane its vehicles stop. `Resolve` has to succeed before `InitAoiInfo`, which relies on the
 * vectors it fills and on the checks it makes. The record is kept by pointer, not copied.
 */
#include "map/subline.h"

#include <fmt/format.h>

#include "map/aoi.h"
#include "map/aoi_manager.h"
#include "map/lane.h"
#include "map/road.h"
#include "map/road_manager.h"

namespace veloria::map {

Subline::Subline(const city::map::v2::PublicTransportSubline& record)
    : base_(&record), id_(record.id()) {}

Result<void> Subline::Resolve(const RoadManager& roads, const AoiManager& aois) {
  const int stations = base_->aoi_ids_size();
  if (stations == 0) return Error{fmt::format("subline {} has no stations", id_)};
  stations_.clear();
  for (int32_t aoi_id : base_->aoi_ids()) {
    Result<Aoi*> aoi = aois.GetOrError(aoi_id);
    if (!aoi) return Error{fmt::format("subline {}: {}", id_, aoi.error())};
    stations_.push_back(*aoi);
  }
  // Four stations need three road lists. A single station gives zero pairs, so it needs no list,
  // and `InitAoiInfo` then records nothing.
  const int pairs = stations - 1;
  if (base_->station_connection_road_ids_size() < pairs) {
    return Error{fmt::format("subline {} has {} stations but only {} lists of connection roads", id_,
                             stations, base_->station_connection_road_ids_size())};
  }
  // Lists beyond the last pair of stations lead nowhere and are not read.
  connection_roads_.assign(static_cast<size_t>(pairs), {});
  for (int i = 0; i < pairs; ++i) {
    const city::map::v2::RoadIds& list = base_->station_connection_road_ids(i);
    if (list.road_ids_size() == 0) {
      return Error{fmt::format("subline {} has no road from station {} (aoi {}) to station {} (aoi {})",
                               id_, i, base_->aoi_ids(i), i + 1, base_->aoi_ids(i + 1))};
    }
    for (int32_t road_id : list.road_ids()) {
      Result<Road*> road = roads.GetOrError(road_id);
      if (!road) return Error{fmt::format("subline {}: {}", id_, road.error())};
      connection_roads_[static_cast<size_t>(i)].push_back(*road);
    }
  }
  return {};
}

// Const for the subline, yet it changes the AOIs. The manager runs it for several sublines in
// parallel, so a station they share can be called from different threads.
void Subline::InitAoiInfo() const {
  const size_t pairs = connection_roads_.size();
  for (size_t i = 0; i < pairs; ++i) {
    const std::vector<Road*>& roads = connection_roads_[i];
    // `front` and `back` rely on `Resolve` having refused empty road lists.
    stations_[i]->UpdateSublineLaneID(id_, roads.front()->RightestNonWalkingLane()->ID());
    // The last station has no onward road. With stations 0, 1 and 2, pair 0 sets station 0, and
    // pair 1 sets station 1 from its first road and station 2 from its last.
    if (i + 1 == pairs) {
      stations_[i + 1]->UpdateSublineLaneID(id_, roads.back()->RightestNonWalkingLane()->ID());
    }
  }
}

}  // namespace veloria::map
