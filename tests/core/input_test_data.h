#ifndef VELORIA_TESTS_CORE_INPUT_TEST_DATA_H_
#define VELORIA_TESTS_CORE_INPUT_TEST_DATA_H_

// A small map and population for the input-loading tests: driving lanes 1
// and 2, walking lanes 3 and 4, a rail lane 5, AOIs 10 and 11. Values such
// as 21.0 are whole numbers on purpose: some servers store them as integers.

#include <google/protobuf/text_format.h>

#include <string>

#include "base/panic.h"
#include "city/map/v2/map.pb.h"
#include "city/person/v2/person.pb.h"
#include "city/routing/v2/routing.pb.h"

namespace veloria::testing {

template <typename T>
T ParseText(const std::string& text) {
  T message;
  if (!google::protobuf::TextFormat::ParseFromString(text, &message)) Panic("bad test record: " + text);
  return message;
}

inline city::map::v2::Map SmallMap() {
  return ParseText<city::map::v2::Map>(R"(
    header { name: "small" north: 10 south: -10 east: 20.0 west: -20 projection: "+proj=tmerc" taz_x_step: 0 }
    lanes { id: 1 type: LANE_TYPE_DRIVING max_speed: 21.0 length: 100 parent_id: 100
            successors { id: 2 } left_lane_ids: [] right_lane_ids: [2] }
    lanes { id: 2 type: LANE_TYPE_DRIVING max_speed: 16.5 length: 100 parent_id: 100 }
    lanes { id: 3 type: LANE_TYPE_WALKING max_speed: 1.5 length: 100 parent_id: 100 aoi_ids: [10] }
    lanes { id: 4 type: LANE_TYPE_WALKING length: 80 parent_id: 200 }
    lanes { id: 5 type: LANE_TYPE_RAIL_TRANSIT length: 500 parent_id: 300 }
    roads { id: 100 name: "Main" lane_ids: [1, 2, 3]
            next_road_lane_plans { next_road_lanes { road_id: 101 lane_id_a: 1 lane_id_b: 2 } } }
    junctions { id: 200 lane_ids: [4] }
    aois { id: 10 type: AOI_TYPE_OTHER positions { x: 0 y: 0 } positions { x: 1 y: 0 } positions { x: 0 y: 1 }
           walking_positions { lane_id: 3 s: 50 } area: 0.5 urban_land_use: "R1" poi_ids: [1000] }
    aois { id: 11 driving_positions { lane_id: 1 s: 10 } }
    pois { id: 1000 name: "cafe" category: "food" aoi_id: 10 capacity: 0 functions: ["eat", "drink"] }
    sublines { id: 7 name: "line 7" aoi_ids: [10, 11] station_connection_road_ids { road_ids: [100] } }
  )");
}

// A valid person: home in AOI 10, drives to AOI 11, walks to walking lane 3.
inline city::person::v2::Person GoodPerson(int id) {
  auto person = ParseText<city::person::v2::Person>(R"(
    home { aoi_position { aoi_id: 10 } }
    vehicle_attribute { length: 5 width: 2 max_speed: 41.0 max_acceleration: 3 max_braking_acceleration: -10
                        usual_acceleration: 2 usual_braking_acceleration: -4.5 min_gap: 1 headway: 1.5
                        lane_max_speed_recognition_deviation: 1 model: "normal" }
    pedestrian_attribute { speed: 1.34 }
    labels { key: "auto" value: "" }
    output_when_sleep: false
    schedules { trips { mode: TRIP_MODE_DRIVE_ONLY end { aoi_position { aoi_id: 11 } } departure_time: 28800 }
                trips { mode: TRIP_MODE_WALK_ONLY end { lane_position { lane_id: 3 s: 20.0 } } wait_time: 0 }
                loop_count: 1 }
  )");
  person.set_id(id);
  return person;
}

inline city::person::v2::Persons SmallPopulation(int count) {
  city::person::v2::Persons persons;
  for (int id = 1; id <= count; ++id) *persons.add_persons() = GoodPerson(id);
  return persons;
}

inline city::routing::v2::RoadStatuses SmallRoadStatuses() {
  return ParseText<city::routing::v2::RoadStatuses>(R"(
    road_statuses { id: 1 speed: [10.0, 12.5, 3] }
    road_statuses { id: 2 speed: [] }
  )");
}

}  // namespace veloria::testing

#endif  // VELORIA_TESTS_CORE_INPUT_TEST_DATA_H_
