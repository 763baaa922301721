#ifndef VELORIA_MAP_OUTPUT_ROWS_H_
#define VELORIA_MAP_OUTPUT_ROWS_H_

// The rows the road network hands to the per-step state outputs: one record
// per table row, filled from the state published by the last prepare.

#include <cstdint>
#include <vector>

namespace veloria::map {

// A junction lane's signal. The common table uses id and state; the simple
// one also the position of the lane's middle point.
struct TrafficLightRow {
  int32_t id = 0;
  int32_t state = 0;
  double lng = 0;
  double lat = 0;
};

struct BadTrafficLightsRow {
  std::vector<int32_t> junction_ids;
};

struct CommonRoadRow {
  int32_t id = 0;
  int32_t level = 0;
  int32_t num_vehicles = 0;
  int32_t num_pedestrians = 0;
};

struct RestrictedRoadsRow {
  std::vector<int32_t> road_ids;
};

struct SimpleRoadRow {
  int32_t id = 0;
  int32_t level = 0;
  double v = 0;
  int32_t in_vehicle_cnt = 0;
  int32_t out_vehicle_cnt = 0;
  int32_t cnt = 0;
};

struct CommonAoiRow {
  int32_t id = 0;
  int32_t num_agent = 0;
  double density = 0;  // persons per square kilometre
};

struct SimpleAoiRow {
  int32_t id = 0;
  int32_t cnt = 0;
};

// The statistics row of one step; each output task fills only its fields.
struct StatRow {
  int32_t num_vehicle = 0;
  int32_t num_person_out_of_aoi = 0;
  int32_t num_person_in_aoi = 0;
  double vehicle_average_speed = 0;
  double mean_level = 0;
  std::vector<int64_t> level_cnts = std::vector<int64_t>(6, 0);  // index = level - 1
  int64_t num_bad_traffic_light = 0;
};

}  // namespace veloria::map

#endif  // VELORIA_MAP_OUTPUT_ROWS_H_
