#ifndef VELORIA_MAP_SUBLINE_H_
#define VELORIA_MAP_SUBLINE_H_

// A public-transport subline: one direction of a bus or subway line, its
// stations (AOIs) in travel order, the roads driven between consecutive
// stations and its timetable. Read-only after start-up.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "city/map/v2/map.pb.h"

namespace veloria::map {

class Aoi;
class AoiManager;
class Road;
class RoadManager;

class Subline {
 public:
  // `record` must outlive the subline (the map input lives for the run).
  explicit Subline(const city::map::v2::PublicTransportSubline& record);
  Subline(const Subline&) = delete;
  Subline& operator=(const Subline&) = delete;

  // Start-up, before anything reads the subline: finds its stations and the
  // roads between them. The error names the subline: no stations, fewer road
  // lists than pairs of consecutive stations, an empty road list, an unknown
  // road or AOI.
  Result<void> Resolve(const RoadManager& roads, const AoiManager& aois);
  // Start-up, after `Resolve`: tells each station on which lane this
  // subline's vehicles stop there (station i: the rightmost non-walking lane
  // of the first road towards station i + 1; the last station: that of the
  // last road towards it).
  void InitAoiInfo() const;

  int32_t ID() const { return id_; }
  city::map::v2::SublineType Type() const { return base_->type(); }
  // Station AOI ids in travel order.
  const google::protobuf::RepeatedField<int32_t>& GetAoiIDs() const { return base_->aoi_ids(); }
  // Element i: the road ids from station i to station i + 1.
  const google::protobuf::RepeatedPtrField<city::map::v2::RoadIds>& GetConnectionRoadIds() const {
    return base_->station_connection_road_ids();
  }
  const city::map::v2::SublineSchedules& GetSublineSchedules() const { return base_->schedules(); }
  const city::map::v2::PublicTransportSubline& ToBasePb() const { return *base_; }

  // Resolved by `Resolve`: the stations, and for each pair of consecutive
  // stations the roads between them.
  const std::vector<Aoi*>& Stations() const { return stations_; }
  const std::vector<std::vector<Road*>>& ConnectionRoads() const { return connection_roads_; }

 private:
  const city::map::v2::PublicTransportSubline* base_;
  int32_t id_;
  std::vector<Aoi*> stations_;
  std::vector<std::vector<Road*>> connection_roads_;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_SUBLINE_H_
